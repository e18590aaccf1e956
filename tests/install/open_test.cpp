// The open, launchctl and sw_vers stand-ins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStandins = KESTRALON_STANDINS_DIR;
const std::string kToken = "http://127.0.0.1:47653/0123456789abcdef0123456789abcdef";

unsigned modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::map<std::string, std::string> reportOf(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string key, value;
  while (in >> key && std::getline(in >> std::ws, value)) values[key] = value;
  return values;
}

// Runs open -n on a bundle whose program reports, through /proc, its session, where its standard
// streams point and whether the marker is still open.
TEST(Open, StartsTheBundleDetachedWithNothingInherited) {
  const auto root = std::string(std::getenv("TMPDIR"));
  // The bundle path holds spaces, an ampersand, both kinds of quote and non-ASCII letters, so open
  // must pass the path through whole rather than splitting or re-parsing it.
  const auto bundle = root + "/Mis apps & \"más\" 'ñ'/Kestralon.app";
  const auto report = root + "/informe";
  // The launching shell holds this file open on descriptor 7. If open lets that descriptor through
  // to the program, the program's descriptor listing shows a link naming the file.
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
  // The shell opens the marker, then execs open in the same process, so open starts with
  // descriptor 7 already inherited. The lone "sh" becomes $0 of the -c script.
  auto run = test::runProcess(
      "/bin/sh", {"-c", "exec 7<\"$MARKER\"; exec \"$OPEN\" -n \"$BUNDLE\"", "sh"},
      {{"MARKER", marker}, {"OPEN", kStandins + "/open"}, {"BUNDLE", bundle}, {"REPORT", report}},
      10s);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // The program is detached and may still be running when open returns, so the test polls. The
  // script writes to a temporary name and renames it, so the report appears only when complete.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(report); }));
  auto values = reportOf(report);
  // Field 6 of /proc/<pid>/stat is the session id, which equals the pid only for a session leader,
  // that is a program started in a session of its own.
  EXPECT_EQ(values["sid"], values["pid"]);
  EXPECT_EQ(values["stdin"], "/dev/null");
  EXPECT_EQ(values["stdout"], "/dev/null");
  EXPECT_EQ(values["stderr"], "/dev/null");
  // grep -c counts descriptor links naming the marker, so 0 means descriptor 7 was closed before
  // the program started.
  EXPECT_EQ(values["marker"], "0");
}

TEST(Open, RefusesABundleWithoutItsProgram) {
  // TMPDIR holds no program at the bundle's program path, so open must fail with status 1.
  auto run = test::runProcess(kStandins + "/open", {"-n", std::getenv("TMPDIR")});
  EXPECT_EQ(run.exitStatus, 1);
}

class OpenAddress : public testing::Test {
 protected:
  // The recording xdg-open writes its arguments to xdg-open.args beside itself ($0). When its
  // first argument is a file, it also copies that file to .page and its octal mode to .mode.
  void SetUp() override {
    // Records its arguments, and the content and mode of a file it is given.
    test::writeScript(bin_ + "/xdg-open",
                      "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                      "if [ -f \"$1\" ]; then cat \"$1\" > \"$0.page\"; stat -c %a \"$1\" > "
                      "\"$0.mode\"; fi\n");
  }

  // emplace never replaces a key the caller gave, so PATH (bin_ first) and the empty DISPLAY and
  // WAYLAND_DISPLAY apply only where the test left them out. setsid -w waits for open and returns
  // its status.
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
  // Holds the recording xdg-open and the files it writes.
  std::string bin_ = std::string(std::getenv("TMPDIR")) + "/bin";
};

// For each kind of desktop, the token address must reach xdg-open only as the path of a page that
// redirects to it twice: by a meta refresh and by location.replace.
TEST_F(OpenAddress, GivesTheBrowserAPrivatePageInPlaceOfTheToken) {
  const std::string dataDir = home_ + "/Library/Application Support/Kestralon";
  for (const auto& desktop :
       {std::pair{"DISPLAY", ":0"}, std::pair{"WAYLAND_DISPLAY", "wayland-0"}}) {
    auto run = open(kToken, {{desktop.first, desktop.second}});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(recorded("args"), dataDir + "/abrir.html\n") << desktop.first;
    // Only the page carries the token's path, never the browser's arguments.
    EXPECT_EQ(recorded("args").find("0123456789abcdef"), std::string::npos);
    auto page = recorded("page");
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + kToken + "\">"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("location.replace(\"" + kToken + "\")"), std::string::npos) << page;
    EXPECT_EQ(recorded("mode"), "600\n");
    // On the second pass the folder already exists, so this also checks that its mode stays 0700
    // when it is reused.
    EXPECT_EQ(modeOf(dataDir), 0700u);
  }
}

TEST_F(OpenAddress, WithoutHomeThePageGoesToTheTemporaryFolder) {
  const std::string tmp = std::getenv("TMPDIR");
  auto run = open(kToken, {{"DISPLAY", ":0"}, {"HOME", ""}});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // With HOME set empty, the page goes to a Kestralon folder under TMPDIR.
  EXPECT_EQ(recorded("args"), tmp + "/Kestralon/abrir.html\n");
}

TEST_F(OpenAddress, HandsOtherAddressesOverAsTheyAre) {
  // These include the same host and port with an empty path, and another port; none matches the
  // token form, so each goes to xdg-open unchanged.
  for (const std::string address :
       {"https://kestralon.app", "http://127.0.0.1:47653/", "http://127.0.0.1:8080/abc"}) {
    auto run = open(address, {{"DISPLAY", ":0"}});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(recorded("args"), address + "\n");
  }
  // No page was written, so no data folder was created under HOME.
  EXPECT_FALSE(fs::exists(home_ + "/Library"));
}

TEST_F(OpenAddress, WithoutDesktopOrTerminalFailsQuietly) {
  // The first entry has no desktop and, under setsid, no terminal. The second has a desktop, but
  // its PATH lacks bin_, so xdg-open cannot be found. Both must fail without output.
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

TEST_F(OpenAddress, WithoutDesktopNamesTheAddressOnTheTerminal) {
  // script gives the command a terminal of its own and copies what is written to it.
  auto run =
      test::runProcess("/usr/bin/script", {"-qec", kStandins + "/open " + kToken, "/dev/null"},
                       {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, 10s);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.out.find("Abre esta dirección en tu navegador: " + kToken), std::string::npos)
      << run.out;
}

TEST(Launchctl, UnloadHasNothingToDoAndSucceeds) {
  // Any arguments, including none, must succeed silently.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"unload", std::string(std::getenv("HOME")) + "/Library/LaunchAgents/x.plist"},
           {"load", "x"},
           {}}) {
    auto run = test::runProcess(kStandins + "/launchctl", args);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out + run.err, "");
  }
}

// The expected version comes from VERSION_ID in /etc/os-release, with one pair of quotes removed,
// or from /etc/debian_version when that key is absent.
TEST(SwVers, PrintsTheDistributionVersion) {
  std::string expected;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    // substr(11) drops the 11 characters of "VERSION_ID=". A later matching line overwrites an
    // earlier one.
    if (line.starts_with("VERSION_ID=")) expected = line.substr(11);
  }
  // For example, VERSION_ID="12" leaves "\"12\"" here, and this step trims it to "12".
  if (expected.size() >= 2 && expected.front() == '"')
    expected = expected.substr(1, expected.size() - 2);
  if (expected.empty()) {
    expected = test::readFile("/etc/debian_version");
    // Drops the file's single trailing newline so the value compares with the output minus its own
    // "\n".
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  }
  auto run = test::runProcess(kStandins + "/sw_vers", {"-productVersion"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, expected + "\n");
  // Flags other than -productVersion are refused with status 1.
  EXPECT_EQ(test::runProcess(kStandins + "/sw_vers", {"-buildVersion"}).exitStatus, 1);
}

}  // namespace
}  // namespace kestralon
