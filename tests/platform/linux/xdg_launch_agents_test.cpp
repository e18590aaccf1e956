// The desktop entries of start at login and of the applications menu, read by GLib.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent/platform/linux/xdg_launch_agents.h"
#include "tests/support/desktop_entry.h"
#include "tests/support/process.h"
#include "tests/support/result_check.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::XdgLaunchAgents;

// Reads HOME on every call, so a test that changes HOME sees the new value; HOME must be set,
// since a null getenv result cannot build a std::string.
std::string home() {
  return std::getenv("HOME");
}

// For each folder name, the test checks several things: the application is listed, and the entry's
// Exec, TryExec and Icon keys keep the odd path whole. It then launches the entry and waits until
// the script records the path it was run as.
TEST(DesktopEntry, AwkwardFoldersStartTheRightExecutable) {
  const char* names[] = {
      "con espacios",     "comilla\"doble",     "comilla'simple", "dólar$HOME",
      "y&también",        "cien%por%cien",      "%u campo",       "barra\\invertida",
      "acento`grave",     "a;b|c<d>e*f?g#h",    "(paréntesis)~",  "tab\tulador",
      "línea\nsiguiente", " empieza en blanco",
  };
  auto marker = std::string(std::getenv("TMPDIR")) + "/started";
  for (const std::string name : names) {
    SCOPED_TRACE(name);
    auto executable = home() + "/" + name + "/Kestralon.app/Contents/MacOS/Kestralon";
    fs::create_directories(fs::path(executable).parent_path());
    // The script writes its own $0 to the marker, so the marker holds the exact path the launcher
    // ran; printf '%s' keeps percent signs and newlines in that path unchanged.
    test::writeScript(executable, "printf '%s' \"$0\" > '" + marker + "'\n");
    // Removing the marker first keeps a result from the previous folder name from passing this
    // iteration's check.
    fs::remove(marker);

    ASSERT_TRUE(test::succeeded(XdgLaunchAgents().listApplication(executable)));
    auto entry = platform::applicationsEntryPath();
    // A "%" in the path goes through env, since GLib would look for the program by its escaped
    // name.
    auto expected = name.find('%') == std::string::npos
                        ? std::vector<std::string>{executable}
                        : std::vector<std::string>{"env", executable};
    // The Exec line, split into arguments, must give back the whole executable path as one
    // argument despite spaces, quotes, tabs and newlines.
    EXPECT_EQ(test::execArguments(entry), expected);
    EXPECT_EQ(test::entryValue(entry, "TryExec"), executable);
    // The icon lies in the same bundle as the executable: Contents/Resources/icon.png beside
    // Contents/MacOS.
    EXPECT_EQ(test::entryValue(entry, "Icon"),
              home() + "/" + name + "/Kestralon.app/Contents/Resources/icon.png");
    ASSERT_EQ(test::launchEntry(entry), "");
    // Launching does not wait for the program, so the marker is polled for up to ten seconds and
    // whatever it holds is printed on failure.
    EXPECT_TRUE(test::eventually([&] { return test::readFile(marker) == executable; }, 10s))
        << test::readFile(marker);
  }
}

// registered writes the autostart entry; the expected text fixes the key order, and only Exec puts
// the path in double quotes.
TEST(DesktopEntry, NamesTheAgentAsAnApplication) {
  auto executable = home() + "/Applications/Kestralon.app/Contents/MacOS/Kestralon";
  ASSERT_TRUE(test::succeeded(XdgLaunchAgents().registered(executable)));
  auto entry = platform::autostartEntryPath();
  EXPECT_EQ(test::readFile(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Kestralon\n"
            "Exec=\"" +
                executable +
                "\"\n"
                "TryExec=" +
                executable +
                "\n"
                "Icon=" +
                home() +
                "/Applications/Kestralon.app/Contents/Resources/icon.png\n"
                "Terminal=false\n"
                "Categories=Utility;\n");
}

TEST(DesktopEntry, FoldersFollowTheBaseDirectoryVariables) {
  struct Case {
    const char* configHome;  // null: unset
    const char* dataHome;
    std::string autostart;
    std::string applications;
  };
  auto root = home();
  // The cases are unset, empty, absolute and relative; the empty and relative cases both fall back
  // to HOME/.config and HOME/.local/share.
  const Case cases[] = {
      {nullptr, nullptr, root + "/.config/autostart", root + "/.local/share/applications"},
      {"", "", root + "/.config/autostart", root + "/.local/share/applications"},
      {"/otra/config", "/otros/datos", "/otra/config/autostart", "/otros/datos/applications"},
      // Relative values are not valid and count as unset.
      {"config", "datos", root + "/.config/autostart", root + "/.local/share/applications"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configHome ? c.configHome : "(unset)");
    for (auto [name, value] :
         {std::pair{"XDG_CONFIG_HOME", c.configHome}, std::pair{"XDG_DATA_HOME", c.dataHome}}) {
      // The environment carries over between cases, so each case sets or unsets both variables and
      // never inherits a value from the case before.
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // For example, XDG_CONFIG_HOME=/otra/config gives
    // /otra/config/autostart/app.kestralon.agent.desktop.
    EXPECT_EQ(platform::autostartEntryPath(), c.autostart + "/app.kestralon.agent.desktop");
    EXPECT_EQ(platform::applicationsEntryPath(), c.applications + "/app.kestralon.agent.desktop");
  }
}

// HOME set to the root folder counts as no home: the autostart path is empty, and both registered
// and listApplication return a failed result.
TEST(DesktopEntry, WithoutAHomeNothingIsWritten) {
  ::setenv("HOME", "/", 1);
  EXPECT_EQ(platform::autostartEntryPath(), "");
  EXPECT_FALSE(XdgLaunchAgents().registered("/x/Contents/MacOS/Kestralon").ok());
  EXPECT_FALSE(XdgLaunchAgents().listApplication("/x/Contents/MacOS/Kestralon").ok());
}

}  // namespace
}  // namespace kestralon
