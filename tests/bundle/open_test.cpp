// The open, launchctl and sw_vers stand-ins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStandins = KESTRALON_STANDINS_DIR;
// The tests search for this address's path part in xdg-open's arguments and in a command line to
// show that it never appears there.
const std::string kToken = "http://127.0.0.1:47653/0123456789abcdef0123456789abcdef";

// Keeps the setuid, setgid and sticky bits along with the permissions. It returns 0 when stat
// fails, so a missing path never matches an expected mode.
unsigned modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Each line is "key value": the first word becomes the key and the rest of the line, spaces
// included, the value, so paths with spaces survive.
std::map<std::string, std::string> reportOf(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string key, value;
  while (in >> key && std::getline(in >> std::ws, value)) values[key] = value;
  return values;
}

// The report is written to a .tmp file and renamed, so the test never reads it half written. Field
// 6 of /proc/$$/stat is the session id, and the marker count tells whether the file opened on fd 7
// reached the program.
TEST(Open, StartsTheBundleDetachedWithNothingInherited) {
  const auto root = std::string(std::getenv("TMPDIR"));
  const auto bundle = root + "/Mis apps & \"más\" 'ñ'/Kestralon.app";
  const auto report = root + "/informe";
  const auto marker = root + "/heredado";
  test::writeFile(marker, "");
  // Says which session it leads, where its standard streams go and whether the marker is open.
  test::writeScript(bundle + "/Contents/MacOS/Kestralon",
                    "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                    "in=$(readlink /proc/$$/fd/0)\n"
                    "out=$(readlink /proc/$$/fd/1)\n"
                    "err=$(readlink /proc/$$/fd/2)\n"
                    "marker=$(ls -l /proc/$$/fd/ | grep -c heredado)\n"
                    "printf 'pid %s\\nsid %s\\nstdin %s\\nstdout %s\\nstderr %s\\nmarker %s\\n' "
                    "$$ \"$sid\" \"$in\" \"$out\" \"$err\" \"$marker\" > \"$REPORT.tmp\"\n"
                    "mv \"$REPORT.tmp\" \"$REPORT\"\n");
  // The shell opens the marker on descriptor 7 and then execs open, so open inherits it; the
  // bundle's program must not.
  auto run = test::runProcess(
      "/bin/sh", {"-c", "exec 7<\"$MARKER\"; exec \"$OPEN\" -n \"$BUNDLE\"", "sh"},
      {{"MARKER", marker}, {"OPEN", kStandins + "/open"}, {"BUNDLE", bundle}, {"REPORT", report}},
      10s);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // open -n returns before the program writes its report, so the test waits for the file.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(report); }));
  auto values = reportOf(report);
  // A session id equal to the pid means the program leads a session of its own.
  EXPECT_EQ(values["sid"], values["pid"]);
  EXPECT_EQ(values["stdin"], "/dev/null");
  EXPECT_EQ(values["stdout"], "/dev/null");
  EXPECT_EQ(values["stderr"], "/dev/null");
  EXPECT_EQ(values["marker"], "0");
}

// TMPDIR has no Contents/MacOS/Kestralon inside it.
TEST(Open, RefusesABundleWithoutItsProgram) {
  auto run = test::runProcess(kStandins + "/open", {"-n", std::getenv("TMPDIR")});
  EXPECT_EQ(run.exitStatus, 1);
}

class OpenAddress : public testing::Test {
 protected:
  // $0 is the script's own path, so its records land beside it as xdg-open.args, .page and .mode
  // in bin_.
  void SetUp() override {
    // Records its arguments, and the content and mode of a file it is given.
    test::writeScript(bin_ + "/xdg-open",
                      "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                      "if [ -f \"$1\" ]; then cat \"$1\" > \"$0.page\"; stat -c %a \"$1\" > "
                      "\"$0.mode\"; fi\n");
  }

  // emplace leaves keys the caller already set, so a test's PATH, DISPLAY or HOME wins. Both
  // display variables default to empty, leaving no desktop unless a test names one.
  test::ProcessResult open(const std::string& address, std::map<std::string, std::string> env) {
    env.emplace("PATH", bin_ + ":/usr/bin:/bin");
    env.emplace("DISPLAY", "");
    env.emplace("WAYLAND_DISPLAY", "");
    // setsid: no controlling terminal, whatever the test runner has.
    return test::runProcess("/usr/bin/setsid", {"-w", kStandins + "/open", address}, env, 10s);
  }

  std::string recorded(const std::string& what) {
    return test::readFile(bin_ + "/xdg-open." + what);
  }

  std::string home_ = std::getenv("HOME");
  std::string bin_ = std::string(std::getenv("TMPDIR")) + "/bin";
};

// Both an X11 and a Wayland desktop must hand xdg-open a page file in place of the token. The page
// carries the token in a meta refresh and in location.replace, is mode 600, and sits in a 0700
// folder.
TEST_F(OpenAddress, GivesTheBrowserAPrivatePageInPlaceOfTheToken) {
  const std::string dataDir = home_ + "/Library/Application Support/Kestralon";
  for (const auto& desktop :
       {std::pair{"DISPLAY", ":0"}, std::pair{"WAYLAND_DISPLAY", "wayland-0"}}) {
    auto run = open(kToken, {{desktop.first, desktop.second}});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(recorded("args"), dataDir + "/abrir.html\n") << desktop.first;
    EXPECT_EQ(recorded("args").find("0123456789abcdef"), std::string::npos);
    auto page = recorded("page");
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + kToken + "\">"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("location.replace(\"" + kToken + "\")"), std::string::npos) << page;
    EXPECT_EQ(recorded("mode"), "600\n");
    EXPECT_EQ(modeOf(dataDir), 0700u);
  }
}

// With HOME empty, the page goes under TMPDIR/Kestralon.
TEST_F(OpenAddress, WithoutHomeThePageGoesToTheTemporaryFolder) {
  const std::string tmp = std::getenv("TMPDIR");
  auto run = open(kToken, {{"DISPLAY", ":0"}, {"HOME", ""}});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(recorded("args"), tmp + "/Kestralon/abrir.html\n");
}

// A different host, a path-less address and another port are passed through unchanged, and no data
// folder is created for them.
TEST_F(OpenAddress, HandsOtherAddressesOverAsTheyAre) {
  for (const std::string address :
       {"https://kestralon.app", "http://127.0.0.1:47653/", "http://127.0.0.1:8080/abc"}) {
    auto run = open(address, {{"DISPLAY", ":0"}});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(recorded("args"), address + "\n");
  }
  EXPECT_FALSE(fs::exists(home_ + "/Library"));
}

// The second environment has a desktop but a PATH holding no xdg-open. Under setsid there is no
// terminal either, so both runs fail without output and without calling any xdg-open.
TEST_F(OpenAddress, WithoutDesktopOrTerminalFailsQuietly) {
  const std::map<std::string, std::string> environments[] = {
      {}, {{"DISPLAY", ":0"}, {"PATH", std::getenv("TMPDIR")}},  // a desktop, but no xdg-open
  };
  for (const auto& env : environments) {
    auto run = open(kToken, env);
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(bin_ + "/xdg-open.args"));
  }
}

// -q keeps script quiet, -e returns the command's exit status, -c names the command, and the
// typescript goes to /dev/null.
TEST_F(OpenAddress, WithoutDesktopNamesTheAddressOnTheTerminal) {
  // script gives the command a terminal of its own and copies what is written to it.
  auto run =
      test::runProcess("/usr/bin/script", {"-qec", kStandins + "/open " + kToken, "/dev/null"},
                       {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, 10s);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.out.find("Abre esta dirección en tu navegador: " + kToken), std::string::npos)
      << run.out;
}

// Once the program has stopped at its terminal write, its command line is read from /proc. The
// address must already be gone from it by then.
TEST(Open, TheAddressLeavesItsCommandLineAtOnce) {
  // In a terminal of its own that stops a background job when it writes there (tostop), the
  // stand-in stops at its terminal line, and its command line is read while it waits. (The shell
  // sleeps instead of waiting: a wait would end at the stop, and the terminal with it.)
  const std::string pidFile = std::string(std::getenv("TMPDIR")) + "/pid";
  test::Child terminal(
      "/usr/bin/script",
      {"-qec", "set -m; stty tostop; \"$OPEN\" \"$ADDRESS\" & echo $! > \"$PIDFILE\"; sleep 30",
       "/dev/null"},
      {{"OPEN", kStandins + "/open"},
       {"ADDRESS", kToken},
       {"PIDFILE", pidFile},
       {"DISPLAY", ""},
       {"WAYLAND_DISPLAY", ""},
       {"SHELL", "/bin/sh"}});
  std::string pid;
  ASSERT_TRUE(test::eventually([&] {
    pid = test::readFile(pidFile);
    // The trailing newline shows that echo finished writing the pid.
    return !pid.empty() && pid.back() == '\n';
  })) << terminal.err();
  pid.pop_back();
  auto stopped = [&] {
    auto stat = test::readFile("/proc/" + pid + "/stat");
    // The state letter comes two characters after the last ')', since the command name in
    // parentheses may itself hold spaces or parentheses.
    auto end = stat.rfind(')');
    return end != std::string::npos && stat.substr(end + 2, 1) == "T";
  };
  ASSERT_TRUE(test::eventually(stopped)) << test::readFile("/proc/" + pid + "/stat");
  auto commandLine = test::readFile("/proc/" + pid + "/cmdline");
  EXPECT_NE(commandLine.find("open"), std::string::npos);
  EXPECT_EQ(commandLine.find("0123456789abcdef"), std::string::npos) << commandLine;
  ::kill(std::stoi(pid), SIGKILL);
  terminal.kill();
}

// Without a home, the forwarding page goes to a folder private to the user. The shared /tmp is
// replaced, for the stand-in only, by a folder of the test's.
class OpenWithoutHome : public testing::Test {
 protected:
  // unshare -m needs root. shared_ gets 01777 so it behaves like the shared /tmp it replaces.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a mount namespace of its own";
    test::writeScript(shared_ + "/bin/xdg-open",
                      "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                      "if [ -f \"$1\" ]; then stat -c %a \"$1\" > \"$0.mode\"; fi\n");
    ::chmod(shared_.c_str(), 01777);
  }

  // HOME and TMPDIR are empty, which forces the fallback. The PATH entry /tmp/bin is shared_/bin
  // inside the namespace, where the recording xdg-open lives.
  test::ProcessResult open(const std::string& runtime) {
    return test::runProcess(
        "/usr/bin/unshare",
        {"-m", "/bin/sh", "-c",
         "mount --bind \"$SHARED\" /tmp && exec setsid -w \"$OPEN\" \"$ADDRESS\"", "sh"},
        {{"SHARED", shared_},
         {"OPEN", kStandins + "/open"},
         {"ADDRESS", kToken},
         {"HOME", ""},
         {"TMPDIR", ""},
         {"XDG_RUNTIME_DIR", runtime},
         {"DISPLAY", ":0"},
         {"PATH", "/tmp/bin:/usr/bin:/bin"}},
        10s);
  }
  // Inside the stand-in's namespace, /tmp is this folder.
  std::string inside(const std::string& path) { return shared_ + path.substr(4); }
  // The folder is created, given mode, then given owner; ASSERT_EQ in a void helper only ends the
  // helper.
  void folder(const std::string& path, unsigned mode, uid_t owner = ::geteuid()) {
    fs::create_directories(inside(path));
    ::chmod(inside(path).c_str(), mode);
    ASSERT_EQ(::chown(inside(path).c_str(), owner, owner), 0);
  }
  std::string given() { return test::readFile(shared_ + "/bin/xdg-open.args"); }

  std::string shared_ = std::string(std::getenv("TMPDIR")) + "/shared";
};

// A uid other than the test's, which runs as root.
constexpr uid_t kNobody = 65534;
// Both the outer and the nested Kestralon folders are expected at 0700 afterwards.
const std::string kFallbackPage = "/tmp/Kestralon/tmp/Kestralon/abrir.html\n";

// Only the 0700 folder owned by the test's user is used. A readable folder, another user's folder,
// a link to the good folder and an empty value all fall back.
TEST_F(OpenWithoutHome, UsesTheRuntimeFolderOnlyWhenItIsTheUsersAlone) {
  folder("/tmp/run", 0700);
  folder("/tmp/open", 0755);
  folder("/tmp/theirs", 0700, kNobody);
  // The link points at an acceptable folder, so its refusal shows the check looks at the link
  // itself.
  fs::create_directory_symlink(inside("/tmp/run"), inside("/tmp/link"));
  struct Case {
    std::string runtime, page;
  };
  const Case cases[] = {
      {"/tmp/run", "/tmp/run/Kestralon/abrir.html\n"},
      {"/tmp/open", kFallbackPage},
      {"/tmp/theirs", kFallbackPage},
      {"/tmp/link", kFallbackPage},
      {"", kFallbackPage},
  };
  for (const auto& c : cases) {
    // The records are removed so that each case's arguments come from its own run.
    fs::remove(shared_ + "/bin/xdg-open.args");
    auto run = open(c.runtime);
    EXPECT_EQ(run.exitStatus, 0) << c.runtime << run.err;
    EXPECT_EQ(given(), c.page) << c.runtime;
    EXPECT_EQ(test::readFile(shared_ + "/bin/xdg-open.mode"), "600\n");
  }
  EXPECT_EQ(modeOf(inside("/tmp/Kestralon")), 0700u);
  EXPECT_EQ(modeOf(inside("/tmp/Kestralon/tmp")), 0700u);
}

// Each case plants /tmp/Kestralon as another user's folder, a folder others may write, or a link
// to a folder of ours. The run must fail, call no xdg-open, and leave the planted folder empty.
TEST_F(OpenWithoutHome, NeverWritesIntoADataFolderOfAnotherUser) {
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"another user's folder", [&] { folder("/tmp/Kestralon", 0777, kNobody); }},
      {"a folder others may write", [&] { folder("/tmp/Kestralon", 0777); }},
      {"a link to a folder of ours",
       [&] {
         folder("/tmp/mine", 0700);
         fs::create_directory_symlink(inside("/tmp/mine"), inside("/tmp/Kestralon"));
       }},
  };
  for (const auto& c : cases) {
    // The previous case's plant is removed first, so each case starts from nothing.
    fs::remove_all(inside("/tmp/Kestralon"));
    c.plant();
    auto run = open("");
    // No page and no terminal: nothing is shown, and nothing is written there.
    EXPECT_NE(run.exitStatus, 0) << c.name;
    EXPECT_EQ(given(), "") << c.name;
    EXPECT_EQ(test::listTree(inside("/tmp/Kestralon")).size(), 0u) << c.name;
  }
}

// Any arguments, none included, end with status 0 and no output.
TEST(Launchctl, UnloadHasNothingToDoAndSucceeds) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"unload", std::string(std::getenv("HOME")) + "/Library/LaunchAgents/x.plist"},
           {"load", "x"},
           {}}) {
    auto run = test::runProcess(kStandins + "/launchctl", args);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out + run.err, "");
  }
}

// The expected version is VERSION_ID from /etc/os-release with its quotes removed, or
// /etc/debian_version when that is absent. -buildVersion is refused with 1.
TEST(SwVers, PrintsTheDistributionVersion) {
  std::string expected;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    // 11 is the length of "VERSION_ID=".
    if (line.starts_with("VERSION_ID=")) expected = line.substr(11);
  }
  // A quoted value such as "\"12\"" becomes 12.
  if (expected.size() >= 2 && expected.front() == '"')
    expected = expected.substr(1, expected.size() - 2);
  if (expected.empty()) {
    expected = test::readFile("/etc/debian_version");
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  }
  auto run = test::runProcess(kStandins + "/sw_vers", {"-productVersion"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, expected + "\n");
  EXPECT_EQ(test::runProcess(kStandins + "/sw_vers", {"-buildVersion"}).exitStatus, 1);
}

}  // namespace
}  // namespace kestralon
