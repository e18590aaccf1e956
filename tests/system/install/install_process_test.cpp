// Real agent processes installing themselves in a temporary HOME.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/agent_port.h"
#include "tests/support/desktop_entry.h"
#include "tests/support/launch_agent_text.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::countOf;

// Gathers the entry names of a folder in the order the directory iterator gives, which has no set
// order; the tests compare it only with a one-name list, so order never matters there, and a
// missing folder makes the iterator throw.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class Installation : public testing::Test {
 protected:
  // Processes are ended by a match on root_, the parent of HOME, so agents started under the other
  // homes these tests make below root_ are ended too.
  void TearDown() override { test::endProcessesWith(root_); }

  std::string home() const { return std::getenv("HOME"); }
  std::string installed() const { return home() + "/Applications/Kestralon.app"; }
  std::string installedExe() const { return installed() + "/Contents/MacOS/Kestralon"; }
  std::string plist() const { return home() + "/Library/LaunchAgents/app.kestralon.agent.plist"; }
  std::string log() const {
    return test::readFile(home() + "/Library/Application Support/Kestralon/agente.log");
  }
  // Each agent start writes this line once, so the count tells how many processes have started in
  // this HOME: 1 for a lone agent, 2 once a downloaded copy has started the installed one.
  int starts() const { return countOf(log(), " Kestralon 0.2.10 inicia\n"); }

  std::string downloadsCopy() const {
    auto bundle = home() + "/Downloads/Kestralon.app";
    test::copyTree(KESTRALON_BUNDLE_DIR, bundle);
    return bundle;
  }

  // An agent runs from the installed copy once the log holds the given number of starts.
  bool installedCopyRuns(int startLines) const {
    // Both must hold at once, within 20 s: exactly startLines starts in the log and a process
    // whose command line holds the installed executable.
    return test::eventually(
        [&] { return starts() == startLines && !test::processesWith(installedExe()).empty(); },
        20s);
  }

  // The agent went on past installation instead of ending: it takes the instance port, which
  // only a running agent holds, and still runs.
  static bool goesOn(test::Child& agent) {
    // Polling stops early if the agent exits, and an exited agent fails even when another process
    // holds the port, because running() is checked again afterwards.
    bool listening = test::eventually([&] { return test::agentPortAccepts() || !agent.running(); });
    return listening && agent.running();
  }

  // Every process started here, the ones started by `open -n` too, has this in its command line.
  std::string root_ = fs::path(std::getenv("HOME")).parent_path().string();
};

// The downloaded copy must end with status 0 within 30 s. The installed tree must equal the
// source, with no other entry left in Applications, and the log must show two starts and no
// installation error.
TEST_F(Installation, FromADownloadFolderCopiesStartsTheCopyAndEnds) {
  auto source = downloadsCopy();
  auto run = test::runProcess(source + "/Contents/MacOS/Kestralon", {}, {}, 30s);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(test::listTree(installed()), test::listTree(source));
  EXPECT_EQ(namesIn(home() + "/Applications"), std::vector<std::string>{"Kestralon.app"});
  EXPECT_EQ(test::readFile(plist()), test::launchAgentText(installedExe()));
  EXPECT_TRUE(installedCopyRuns(2)) << log();
  EXPECT_EQ(log().find("instalar:"), std::string::npos) << log();
}

// The desktop starts the installed copy at login and lists it among the applications, from a home
// whose path both the command line and the entry format must escape.
TEST_F(Installation, FromADownloadFolderTheDesktopStartsAndListsTheInstalledCopy) {
  // The second run sets XDG_CONFIG_HOME, which moves the autostart entry out of HOME/.config. The
  // quote, $HOME and & in the home name must survive both the Exec line and the command line.
  const auto config = root_ + "/config de Ana";
  for (bool configHomeSet : {false, true}) {
    // The " (2)" suffix gives the second run a fresh home, so its installation starts from
    // nothing.
    auto awkward = root_ + "/Ana \"la jefa\" $HOME & Bea" + (configHomeSet ? " (2)" : "");
    SCOPED_TRACE(awkward);
    fs::create_directories(awkward);
    ::setenv("HOME", awkward.c_str(), 1);
    if (configHomeSet) ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    auto source = downloadsCopy();
    auto run = test::runProcess(source + "/Contents/MacOS/Kestralon", {}, {}, 30s);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(installedCopyRuns(2)) << log();

    auto autostart =
        (configHomeSet ? config : home() + "/.config") + "/autostart/app.kestralon.agent.desktop";
    auto applications = home() + "/.local/share/applications/app.kestralon.agent.desktop";
    EXPECT_EQ(test::execArguments(autostart), std::vector<std::string>{installedExe()});
    EXPECT_EQ(test::execArguments(applications), std::vector<std::string>{installedExe()});
    EXPECT_EQ(test::entryValue(applications, "Icon"), installed() + "/Contents/Resources/icon.png");
    EXPECT_TRUE(fs::exists(installed() + "/Contents/Resources/icon.png"));
    // Ended here so the next run's installed copy is the only agent that installedCopyRuns counts.
    test::endProcessesWith(root_);
  }
}

// Read as a regular expression, "(a+b).[c]" matches "abXc", and the dot in "Kestralon.app" matches
// "KestralonXapp". The decoy's path therefore matches the installed path only as a pattern, and
// the bystander must outlive the replacement.
TEST_F(Installation, ARunningInstalledCopyIsEndedAndReplaced) {
  // Regular-expression and XML characters, quotes, spaces and accents in the home folder.
  const std::string home = root_ + "/Ana María & \"Jo\" 'Q' <x> (a+b).[c]";
  ::setenv("HOME", home.c_str(), 1);
  test::Child running(test::installedAgent(), {});
  ASSERT_TRUE(test::eventually([&] { return starts() == 1; })) << running.err();
  // Its command line matches the installed executable's path read as a pattern, but is not it.
  const std::string decoy =
      root_ +
      "/Ana María & \"Jo\" 'Q' <x> abXc/Applications/KestralonXapp/Contents/MacOS/Kestralon";
  test::copyTree("/bin/sleep", decoy);
  test::Child bystander(decoy, {"60"});

  auto source = downloadsCopy();
  // Started from a terminal inside the download folder.
  auto run = test::runProcess("/bin/sh",
                              {"-c", "cd \"$1\" && exec ./Kestralon.app/Contents/MacOS/Kestralon",
                               "sh", home + "/Downloads"},
                              {}, 30s);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // The old installed instance must be gone within 10 s of the download copy ending.
  EXPECT_EQ(running.wait(10s), -1);
  EXPECT_FALSE(running.running());
  EXPECT_TRUE(bystander.running());
  // There are three starts: the old installed copy, the downloaded copy and the new installed
  // copy. Its pid must not be the old one's.
  EXPECT_TRUE(installedCopyRuns(3)) << log();
  auto agents = test::processesWith(installedExe());
  EXPECT_EQ(std::count(agents.begin(), agents.end(), running.pid()), 0);
  EXPECT_EQ(test::listTree(installed()), test::listTree(source));
  // In the launch agent text, & and < > become XML entities, while quotes, apostrophes and
  // brackets stay as they are.
  EXPECT_EQ(
      test::readFile(plist()),
      test::launchAgentText(root_ + "/Ana María &amp; \"Jo\" 'Q' &lt;x&gt; (a+b).[c]/Applications/"
                                    "Kestralon.app/Contents/MacOS/Kestralon"));
}

// A bare executable outside a bundle is not copied, so no Applications folder appears. The launch
// agent is still written, naming the installed path.
TEST_F(Installation, StartsThatNeedNoCopyGoOnAndRewriteTheLaunchAgent) {
  const auto bare = home() + "/bin/Kestralon";
  test::copyTree(KESTRALON_BUNDLE_DIR "/Contents/MacOS/Kestralon", bare);
  {
    test::Child agent(bare, {});
    EXPECT_TRUE(test::eventually([&] { return fs::exists(plist()); })) << agent.err();
    EXPECT_TRUE(goesOn(agent)) << log();
  }
  EXPECT_EQ(test::readFile(plist()), test::launchAgentText(installedExe()));
  EXPECT_FALSE(fs::exists(home() + "/Applications"));

  auto exe = test::installedAgent();
  // The marker file and the tree snapshot show that starting the installed copy, directly or
  // through a symlink, never copies over it.
  test::writeFile(installed() + "/Contents/Resources/marca", "sigue");
  const auto before = test::listTree(installed());
  fs::create_symlink(exe, home() + "/bin/kestralon");
  for (const auto& program : {exe, home() + "/bin/kestralon"}) {
    // The plist is removed before each start, so finding it again proves that this start rewrote
    // it.
    fs::remove(plist());
    test::Child agent(program, {});
    EXPECT_TRUE(test::eventually([&] { return fs::exists(plist()); })) << program;
    EXPECT_TRUE(goesOn(agent)) << program << "\n" << log();
    EXPECT_EQ(test::readFile(plist()), test::launchAgentText(installedExe())) << program;
  }
  EXPECT_EQ(test::listTree(installed()), before);
  EXPECT_EQ(namesIn(home() + "/Applications"), std::vector<std::string>{"Kestralon.app"});
  EXPECT_EQ(log().find("instalar:"), std::string::npos) << log();
}

// With HOME reached through a link, home() and installedExe() now go through the link. The agent
// run from that path must count as the installed copy, with nothing copied.
TEST_F(Installation, AHomeReachedThroughALinkIsStillTheInstalledCopy) {
  test::installedAgent();
  const auto before = test::listTree(installed());
  const auto linked = root_ + "/enlace";
  fs::create_symlink(home(), linked);
  ::setenv("HOME", linked.c_str(), 1);
  test::Child agent(installedExe(), {});
  EXPECT_TRUE(test::eventually([&] { return fs::exists(plist()); }));
  EXPECT_TRUE(goesOn(agent)) << log();
  EXPECT_EQ(test::readFile(plist()), test::launchAgentText(installedExe()));
  EXPECT_EQ(test::listTree(installed()), before);
}

// A fake ditto in the bundle writes part of a copy and exits with status 7. The old copy must stay
// exactly as before, and nothing may be left in Applications beside it.
TEST_F(Installation, AFailedCopyLogsAndLeavesTheOldCopyWhole) {
  test::installedAgent();
  test::writeFile(installed() + "/Contents/Resources/marca", "sigue");
  const auto before = test::listTree(installed());
  auto source = downloadsCopy();
  // Fails half-way, with part of the copy written.
  test::writeScript(source + "/Contents/Resources/bin/ditto",
                    "mkdir -p \"$2/Contents\"\necho parcial > \"$2/Contents/x\"\nexit 7\n");
  test::Child agent(source + "/Contents/MacOS/Kestralon", {});
  EXPECT_TRUE(test::eventually([&] {
    return log().find(" instalar: exit status 7\n") != std::string::npos;
  })) << log();
  EXPECT_TRUE(goesOn(agent)) << log();
  EXPECT_EQ(test::listTree(installed()), before);
  EXPECT_EQ(namesIn(home() + "/Applications"), std::vector<std::string>{"Kestralon.app"});
  EXPECT_FALSE(fs::exists(plist()));
  // A single start means the failed installation started no installed copy.
  EXPECT_EQ(starts(), 1);
}

// A regular file named Applications must fail the copy with "Not a directory" and be left with its
// own content, and no launch agent may be written.
TEST_F(Installation, AFileWhereTheApplicationsFolderShouldBeIsLeftAlone) {
  test::writeFile(home() + "/Applications", "mío");
  auto source = downloadsCopy();
  test::Child agent(source + "/Contents/MacOS/Kestralon", {});
  EXPECT_TRUE(test::eventually([&] { return log().find(" instalar: ") != std::string::npos; }));
  EXPECT_NE(log().find("Not a directory\n"), std::string::npos) << log();
  EXPECT_TRUE(goesOn(agent)) << log();
  EXPECT_EQ(test::readFile(home() + "/Applications"), "mío");
  EXPECT_FALSE(fs::exists(plist()));
}

// With no usable HOME, the log falls back to TMPDIR/Kestralon. The last check shows that no
// /Applications was created or removed as a fallback target.
TEST_F(Installation, WithoutAHomeNothingIsInstalled) {
  const std::string tmp = std::getenv("TMPDIR");
  const bool systemFolder = fs::exists("/Applications");
  auto exe = downloadsCopy() + "/Contents/MacOS/Kestralon";
  // HOME unset, then empty.
  const std::pair<std::string, std::vector<std::string>> starts[] = {
      {exe, {}},
      {"/usr/bin/env", {"HOME=", exe}},
  };
  for (const auto& [program, args] : starts) {
    // The log folder is cleared before each start, so the awaited line comes from that start
    // alone.
    fs::remove_all(tmp + "/Kestralon");
    test::Child agent(program, args, {{"HOME", ""}});
    EXPECT_TRUE(test::eventually([&] {
      return test::readFile(tmp + "/Kestralon/agente.log")
                 .find(" instalar: no home folder in HOME\n") != std::string::npos;
    })) << program;
    EXPECT_TRUE(goesOn(agent));
  }
  EXPECT_FALSE(fs::exists(tmp + "/Applications"));
  EXPECT_FALSE(fs::exists(home() + "/Applications"));
  EXPECT_EQ(fs::exists("/Applications"), systemFolder);
}

}  // namespace
}  // namespace kestralon
