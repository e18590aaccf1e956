// Where the agent runs from, and where it belongs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/darwin/autostart.h"
#include "agent/darwin/install.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;

TEST(BundlePath, FindsTheBundleOfTheStartedExecutable) {
  // root is canonical, so the expected paths compare equal to the link-resolved paths that
  // bundlePathFrom gives.
  const std::string root = fs::canonical(std::getenv("TMPDIR")).string();
  auto place = [&](const std::string& path) {
    test::writeFile(root + "/" + path, "#!/bin/sh\n");
    return root + "/" + path;
  };
  auto plain = place("dl/Kestralon.app/Contents/MacOS/Kestralon");
  place("dl/Outer.app/Contents/MacOS/Inner.app/Contents/MacOS/Kestralon");
  place("dl/Mi carpeta & \"Ñandú\"/Kestralon.app/Contents/MacOS/Kestralon");
  place("bin/tool");
  fs::create_directories(root + "/links");
  fs::create_symlink(plain, root + "/links/exe");
  fs::create_symlink(root + "/dl/Kestralon.app", root + "/links/App.app");
  // The link points at a path that is never created, so resolving it fails.
  fs::create_symlink(root + "/nowhere", root + "/links/dangling");

  struct Case {
    std::string executable;
    std::string startDir;
    std::string expected;
  };
  // Relative executables resolve against startDir, links resolve to the real bundle, and for a
  // bundle inside a bundle the outer .app is returned. A dangling link, a program outside any
  // bundle, a missing bundle or an empty path give an empty string.
  const Case cases[] = {
      {plain, "", root + "/dl/Kestralon.app"},
      {"./Kestralon.app/Contents/MacOS/Kestralon", root + "/dl", root + "/dl/Kestralon.app"},
      {"Kestralon.app/Contents/MacOS/Kestralon", root + "/dl", root + "/dl/Kestralon.app"},
      {"../dl/Kestralon.app/Contents/MacOS/Kestralon", root + "/bin", root + "/dl/Kestralon.app"},
      {root + "/dl/Outer.app/Contents/MacOS/Inner.app/Contents/MacOS/Kestralon", "",
       root + "/dl/Outer.app"},
      {root + "/dl/Mi carpeta & \"Ñandú\"/Kestralon.app/Contents/MacOS/Kestralon", "",
       root + "/dl/Mi carpeta & \"Ñandú\"/Kestralon.app"},
      {root + "/links/exe", "", root + "/dl/Kestralon.app"},
      {root + "/links/App.app/Contents/MacOS/Kestralon", "", root + "/dl/Kestralon.app"},
      {"./links/exe", root, root + "/dl/Kestralon.app"},
      {root + "/links/dangling", "", ""},
      {root + "/bin/tool", "", ""},
      {root + "/dl/Missing.app/Contents/MacOS/Kestralon", "", ""},
      {"", root, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bundlePathFrom(c.executable, c.startDir), c.expected)
        << c.executable << " from " << c.startDir;
  }
}

TEST(BundlePath, IsEmptyForThisTestProgram) {
  // The test program does not sit inside a .app bundle, so no bundle is found.
  EXPECT_EQ(bundlePath(), "");
}

TEST(SystemApplications, IsDecidedByTheLeadingFolderAlone) {
  // Only a path beginning with exactly /Applications/ counts. Different case, a doubled leading
  // slash, no trailing slash, a home Applications folder or a relative path all fail.
  const std::pair<std::string, bool> cases[] = {
      {"/Applications/Kestralon.app", true},
      {"/Applications/Utilidades/Kestralon.app", true},
      {"/Applications/", true},
      {"/Applications", false},
      {"/applications/Kestralon.app", false},
      {"//Applications/Kestralon.app", false},
      {"/Users/ana/Applications/Kestralon.app", false},
      {"Applications/Kestralon.app", false},
      {"", false},
  };
  for (const auto& [path, inside] : cases) EXPECT_EQ(inSystemApplications(path), inside) << path;
}

TEST(InstalledPlaces, FollowHomeAndAreEmptyWithoutAUsableOne) {
  struct Case {
    const char* home;  // nullptr: unset
    std::string app;
    std::string plist;
  };
  // HOME must be absolute and not just the root. A trailing slash is dropped and doubled slashes
  // collapse, while unset, empty, relative, / and // give empty paths.
  const Case cases[] = {
      {"/home/ana", "/home/ana/Applications/Kestralon.app",
       "/home/ana/Library/LaunchAgents/app.kestralon.agent.plist"},
      {"/home/ana/", "/home/ana/Applications/Kestralon.app",
       "/home/ana/Library/LaunchAgents/app.kestralon.agent.plist"},
      {"/home//ana & co", "/home/ana & co/Applications/Kestralon.app",
       "/home/ana & co/Library/LaunchAgents/app.kestralon.agent.plist"},
      {nullptr, "", ""},
      {"", "", ""},
      {"home/ana", "", ""},
      {"/", "", ""},
      {"//", "", ""},
  };
  for (const auto& c : cases) {
    if (c.home == nullptr) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", c.home, 1);
    }
    EXPECT_EQ(installedApp(), c.app) << (c.home ? c.home : "(unset)");
    EXPECT_EQ(plistPath(), c.plist) << (c.home ? c.home : "(unset)");
  }
}

TEST(InstallIfNeeded, WithoutAHomeGoesOnAndWritesNothing) {
  const std::string tmp = std::getenv("TMPDIR");
  ::unsetenv("HOME");
  // Without HOME, nothing is installed, nothing is written into TMPDIR, and enabling start at
  // login fails.
  EXPECT_FALSE(installIfNeeded());
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_FALSE(autostartEnabled());
  EXPECT_FALSE(setAutostart(true).ok());
}

}  // namespace
}  // namespace kestralon
