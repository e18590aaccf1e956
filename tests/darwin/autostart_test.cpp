// The launch agent file: written byte for byte, removed after unloading.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/darwin/autostart.h"
#include "agent/platform/linux/xdg_launch_agents.h"
#include "tests/support/commands.h"
#include "tests/support/desktop_entry.h"
#include "tests/support/launch_agent_text.h"
#include "tests/support/result_check.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;

// Returns the permission and special bits of path, or 0 when stat fails, so a missing file never
// matches an expected mode.
unsigned modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class Autostart : public testing::Test {
 protected:
  void SetUp() override {
    // umask 022 makes new files 0644 and new folders 0755, as the mode checks below expect.
    // TearDown restores the previous mask for later tests.
    previousMask_ = ::umask(022);
    fs::create_directories(fakes_);
    test::writeRecordingCommand(fakes_, "launchctl");
  }
  void TearDown() override { ::umask(previousMask_); }

  std::string home_ = std::getenv("HOME");
  std::string fakes_ = std::string(std::getenv("TMPDIR")) + "/fakes";
  // Only the fakes folder is searched, so launchctl calls are recorded rather than run.
  test::SearchFirst commands_{{fakes_}};
  mode_t previousMask_ = 0;
};

TEST_F(Autostart, OnWritesTheSameBytesEveryTime) {
  const auto expected =
      test::launchAgentText(home_ + "/Applications/Kestralon.app/Contents/MacOS/Kestralon");
  ASSERT_EQ(plistPath(), home_ + "/Library/LaunchAgents/app.kestralon.agent.plist");
  EXPECT_FALSE(autostartEnabled());
  EXPECT_TRUE(test::succeeded(setAutostart(true)));
  EXPECT_EQ(test::readFile(plistPath()), expected);
  EXPECT_EQ(modeOf(plistPath()), 0644u);
  EXPECT_EQ(modeOf(home_ + "/Library/LaunchAgents"), 0755u);
  EXPECT_EQ(modeOf(home_ + "/Library"), 0755u);
  EXPECT_TRUE(autostartEnabled());

  // Enabling a second time leaves the same bytes, and neither call runs launchctl.
  EXPECT_TRUE(test::succeeded(setAutostart(true)));
  EXPECT_EQ(test::readFile(plistPath()), expected);
  EXPECT_EQ(test::recordedCalls(fakes_, "launchctl"), "");
}

TEST_F(Autostart, OnRewritesAnExistingFileWholly) {
  test::writeFile(plistPath(), std::string(4096, 'x'));
  ::chmod(plistPath().c_str(), 0600);
  EXPECT_TRUE(test::succeeded(setAutostart(true)));
  EXPECT_EQ(test::readFile(plistPath()),
            test::launchAgentText(home_ + "/Applications/Kestralon.app/Contents/MacOS/Kestralon"));
  // The rewrite keeps the existing file's mode 0600 rather than the 0644 that a newly created file
  // gets under umask 022.
  EXPECT_EQ(modeOf(plistPath()), 0600u);
}

TEST_F(Autostart, EscapesTheHomeFolderForXml) {
  // Only &, < and > become entities in the program path; double quotes, apostrophes and non-ASCII
  // letters are written unchanged.
  const std::string home = home_ + "/Ana & Bea <casa> \"Ñ\" 'q'";
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_TRUE(test::succeeded(setAutostart(true)));
  EXPECT_EQ(test::readFile(plistPath()),
            test::launchAgentText(home_ + "/Ana &amp; Bea &lt;casa&gt; \"Ñ\" 'q'/Applications/"
                                          "Kestralon.app/Contents/MacOS/Kestralon"));
}

TEST_F(Autostart, OffUnloadsThenRemovesTheFile) {
  ASSERT_TRUE(test::succeeded(setAutostart(true)));
  EXPECT_TRUE(test::succeeded(setAutostart(false)));
  EXPECT_FALSE(fs::exists(plistPath()));
  EXPECT_FALSE(autostartEnabled());
  // Disabling runs launchctl unload once with the plist path, and the file is gone afterwards.
  EXPECT_EQ(test::recordedCalls(fakes_, "launchctl"), "unload " + plistPath() + "\n");
}

TEST_F(Autostart, OffWithoutAFileStillUnloadsAndReportsTheMissingFile) {
  // The unload still runs, and the error is "remove", the path and the ENOENT message.
  EXPECT_TRUE(test::failedWith(setAutostart(false),
                               "remove " + plistPath() + ": " + std::strerror(ENOENT)));
  EXPECT_EQ(test::recordedCalls(fakes_, "launchctl"), "unload " + plistPath() + "\n");
}

TEST_F(Autostart, FollowsTheFileAlone) {
  test::writeFile(plistPath(), "escrito a mano");
  // Any file at the plist path counts as enabled, whatever it contains.
  EXPECT_TRUE(autostartEnabled());
  fs::remove(plistPath());
  EXPECT_FALSE(autostartEnabled());
}

TEST_F(Autostart, AFileWhereTheFolderShouldBeFailsTheWrite) {
  // A file standing where the LaunchAgents folder belongs makes the write fail with ENOTDIR, and
  // that file is left unchanged.
  test::writeFile(home_ + "/Library/LaunchAgents", "mío");
  auto written = setAutostart(true);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find(std::strerror(ENOTDIR)), std::string::npos) << written.error();
  EXPECT_EQ(test::readFile(home_ + "/Library/LaunchAgents"), "mío");
}

// The desktop's own start at login follows the file: written with it, removed with it, and only
// the file decides whether start at login is on.
TEST_F(Autostart, TheAutostartEntryFollowsTheFile) {
  auto config = std::string(std::getenv("TMPDIR")) + "/otra config";
  // The test runs twice: first with the default ~/.config, then with XDG_CONFIG_HOME set to a
  // folder with a space in its name.
  for (bool configHomeSet : {false, true}) {
    if (configHomeSet) ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    auto entry =
        (configHomeSet ? config : home_ + "/.config") + "/autostart/app.kestralon.agent.desktop";
    SCOPED_TRACE(entry);
    ASSERT_EQ(platform::autostartEntryPath(), entry);
    EXPECT_TRUE(test::succeeded(setAutostart(true)));
    EXPECT_EQ(
        test::execArguments(entry),
        std::vector<std::string>{home_ + "/Applications/Kestralon.app/Contents/MacOS/Kestralon"});
    EXPECT_TRUE(test::succeeded(setAutostart(false)));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(autostartEnabled());
    EXPECT_TRUE(test::succeeded(setAutostart(true)));
    EXPECT_TRUE(fs::exists(entry));
    // An entry without its file is not start at login.
    fs::remove(plistPath());
    EXPECT_FALSE(autostartEnabled());
    EXPECT_FALSE(setAutostart(false).ok());
    EXPECT_FALSE(fs::exists(entry));
  }
}

TEST_F(Autostart, AFailedWriteLeavesNoEntry) {
  test::writeFile(home_ + "/Library/LaunchAgents", "mío");
  EXPECT_FALSE(setAutostart(true).ok());
  // A failed plist write leaves no desktop entry behind.
  EXPECT_FALSE(fs::exists(platform::autostartEntryPath()));
}

}  // namespace
}  // namespace kestralon
