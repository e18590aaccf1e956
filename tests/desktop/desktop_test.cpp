// The desktop kit in a real X session: a tray panel shows the icon, a click opens the menu, the
// quit item ends the process; with a StatusNotifier host the indicator serves the same menu on
// the session bus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/desktop/desktop_session.h"
#include "tests/location/geoclue_world.h"
#include "tests/server/http_exchange.h"
#include "tests/support/devservice.h"
#include "tests/support/missing_tool.h"
#include "tests/support/process.h"
#include "tests/support/running_agent.h"
#include "tests/support/temp_home.h"

namespace kestralon::test {
namespace {

using namespace std::chrono_literals;

const std::string kKitDemo = KIT_DEMO;
const std::string kFakeWatcher = FAKE_WATCHER;
const std::string kShots = SHOT_DIR;

// The icon's cyan emblem.
constexpr int kCyan[] = {0x1f, 0xe0, 0xf0};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The toolkit's lines on standard error: its messages carry a domain and a level ("Gdk-CRITICAL",
// "dbind-WARNING", "Gtk-Message") or the program's name in parentheses.
std::string complaints(const std::string& err) {
  std::string found;
  std::stringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (has(line, "CRITICAL") || has(line, "WARNING") || has(line, "-Message") ||
        has(line, "-DEBUG") || has(line, "**")) {
      found += line + "\n";
    }
  }
  return found;
}

#define SKIP_WITHOUT(...)                                                               \
  if (auto missing = DesktopSession::missingProgram({__VA_ARGS__}); !missing.empty()) { \
    KESTRALON_MISSING_TOOL(missing);                                                    \
  }

// The open menu: the program's largest visible window (a tooltip is smaller).
std::optional<Geometry> openMenu(const DesktopSession& desk,
                                 const std::string& windowClass = "kit_demo") {
  std::optional<Geometry> menu;
  eventually(
      [&] {
        auto found = desk.tool("xdotool", {"search", "--onlyvisible", "--class", windowClass});
        std::stringstream windows(found.out);
        for (std::string window; std::getline(windows, window);) {
          auto shape = desk.geometry(window);
          if (shape && shape->height > 100 && (!menu || shape->height > menu->height)) menu = shape;
        }
        return menu.has_value();
      },
      10s);
  return menu;
}

void clickAt(const DesktopSession& desk, int x, int y) {
  desk.tool("xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

TEST(DesktopKit, TrayIconOpensTheMenuAndTheQuitItemEndsTheProcess) {
  SKIP_WITHOUT("Xvfb", "trayer", "xdotool", "import", "convert", "setpriv");
  DesktopSession desk;
  ASSERT_TRUE(desk.start());
  ASSERT_TRUE(desk.startTray());
  // No session bus: no StatusNotifier host, so the kit shows an X11 tray icon.
  auto& demo = desk.launch(kKitDemo, {});
  ASSERT_TRUE(eventually([&] { return has(demo.out(), "ready\n"); })) << demo.err();
  EXPECT_TRUE(has(demo.out(), "kit: desktop\n"));

  std::optional<std::string> iconWindow;
  ASSERT_TRUE(eventually([&] {
    iconWindow = desk.findWindow({"--name", "^Kestralon$"});
    return iconWindow.has_value();
  }));
  auto icon = desk.geometry(*iconWindow);
  ASSERT_TRUE(icon);
  auto trayShot = kShots + "/desktop-tray.png";
  ASSERT_TRUE(eventually([&] {
    return desk.screenshot(trayShot) &&
           DesktopSession::countColour(trayShot, *icon, kCyan[0], kCyan[1], kCyan[2]) > 10;
  })) << "the icon's emblem is not on screen: "
      << trayShot;

  // A click on the icon opens the menu; the keyboard chooses the checkbox above the last separator.
  int iconX = icon->x + icon->width / 2;
  int iconY = icon->y + icon->height / 2;
  clickAt(desk, iconX, iconY);
  ASSERT_TRUE(openMenu(desk));
  desk.tool("xdotool", {"key", "Up", "Up", "Return"});
  ASSERT_TRUE(eventually([&] { return has(demo.out(), "clicked: autostart on\n"); })) << demo.out();

  // Opened again, the menu shows every title and the check mark.
  clickAt(desk, iconX, iconY);
  auto menu = openMenu(desk);
  ASSERT_TRUE(menu);
  // Eight rows at the least: six entries and two separators.
  EXPECT_GE(menu->height, 6 * 20 + 2 * 5);
  auto menuShot = kShots + "/desktop-menu.png";
  ASSERT_TRUE(desk.screenshot(menuShot));
  EXPECT_GT(DesktopSession::countColour(menuShot, *icon, kCyan[0], kCyan[1], kCyan[2]), 10);
  // Dark text on the light menu: the titles are drawn.
  EXPECT_GT(DesktopSession::countColour(menuShot, *menu, 0x2e, 0x34, 0x36), 200) << menuShot;

  // The quit item is the last row.
  clickAt(desk, menu->x + 40, menu->y + menu->height - 16);
  EXPECT_EQ(demo.wait(10s), 0) << demo.err();
  EXPECT_TRUE(has(demo.out(), "exit\n"));
  EXPECT_EQ(countOf(demo.out(), "clicked:"), 1) << demo.out();
  EXPECT_EQ(complaints(demo.err()), "");
}

// gdbus's text form of a value: the first match of a pattern's group.
std::string capture(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : "";
}

TEST(DesktopKit, IndicatorServesIconTitleAndMenuToItsHost) {
  SKIP_WITHOUT("Xvfb", "dbus-daemon", "gdbus", "setpriv");
  DesktopSession desk;
  ASSERT_TRUE(desk.start());
  ASSERT_TRUE(desk.startBus());
  auto& watcher = desk.launch(kFakeWatcher, {});
  ASSERT_TRUE(eventually([&] { return has(watcher.out(), "watching\n"); })) << watcher.err();
  auto& demo = desk.launch(kKitDemo, {});
  ASSERT_TRUE(eventually([&] { return has(demo.out(), "ready\n"); })) << demo.err();
  ASSERT_TRUE(eventually([&] { return has(watcher.out(), "item: "); }))
      << watcher.out() << watcher.err() << demo.out() << demo.err();
  auto item = capture(watcher.out(), "item: (\\S+) (\\S+)");
  auto path = capture(watcher.out(), "item: \\S+ (\\S+)");
  auto call = [&](const std::string& object, const std::vector<std::string>& method) {
    std::vector<std::string> args = {"call",          "--session", "--dest",  item,
                                     "--object-path", object,      "--method"};
    args.insert(args.end(), method.begin(), method.end());
    return desk.tool("gdbus", args).out;
  };

  std::string properties;
  // The title is sent once the host has taken the item.
  ASSERT_TRUE(eventually([&] {
    properties =
        call(path, {"org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"});
    return has(properties, "'Title': <'Kestralon · sin conectar'>");
  })) << properties;
  auto themePath = capture(properties, "'IconThemePath': <'([^']*)'>");
  auto iconName = capture(properties, "'IconName': <'([^']*)'>");
  ASSERT_FALSE(iconName.empty()) << properties;
  // The icon is a PNG file of its own in a private folder of the runtime directory.
  EXPECT_EQ(std::filesystem::path(themePath).parent_path(), desk.runtimeDir());
  struct stat folder {};
  ASSERT_EQ(::stat(themePath.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  auto iconFile = themePath + "/" + iconName + ".png";
  EXPECT_EQ(readFile(iconFile).substr(0, 8), "\x89PNG\r\n\x1a\n");

  auto menuPath = capture(properties, "'Menu': <objectpath '([^']*)'>");
  auto layout = call(menuPath, {"com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  // Every entry in order, with its state.
  std::vector<std::string> rows = {
      "{'enabled': <false>, 'label': <'Kestralon · sin conectar'>}",
      "{'enabled': <false>, 'label': <'Entra con tu cuenta para activar home office'>}",
      "'type': <'separator'>",
      "{'label': <'Conectar esta computadora…'>}",
      "{'label': <'Abrir Kestralon'>}",
      "{'toggle-state': <0>, 'toggle-type': <'checkmark'>, 'label': <'Iniciar con la Mac'>}",
      "'type': <'separator'>",
      "{'label': <'Salir'>}",
  };
  std::size_t at = 0;
  for (const auto& row : rows) {
    auto found = layout.find(row, at);
    ASSERT_NE(found, std::string::npos) << row << " missing in order from " << layout;
    at = found + row.size();
  }

  auto checkbox = capture(layout, "\\((\\d+), \\{[^}]*'label': <'Iniciar con la Mac'>");
  call(menuPath, {"com.canonical.dbusmenu.Event", "--", checkbox, "clicked", "<int32 0>", "0"});
  ASSERT_TRUE(eventually([&] { return has(demo.out(), "clicked: autostart on\n"); })) << demo.out();
  EXPECT_TRUE(has(
      call(menuPath, {"com.canonical.dbusmenu.GetLayout", "--", checkbox, "0", "['toggle-state']"}),
      "'toggle-state': <1>"));

  auto quit = capture(layout, "\\((\\d+), \\{'label': <'Salir'>");
  call(menuPath, {"com.canonical.dbusmenu.Event", "--", quit, "clicked", "<int32 0>", "0"});
  EXPECT_EQ(demo.wait(10s), 0) << demo.err();
  EXPECT_TRUE(has(demo.out(), "exit\n"));
  EXPECT_EQ(countOf(demo.out(), "clicked:"), 1) << demo.out();
  EXPECT_EQ(complaints(demo.err()), "");
}

struct KitChoice {
  const char* name;
  bool display;       // DISPLAY names the running Xvfb
  const char* other;  // else DISPLAY is this (empty: unset)
  bool module;        // the demo's bundle holds the kit module
  const char* kit;
  bool toolkitMapped;  // a display that does not answer still loads the module once
};

void PrintTo(const KitChoice& choice, std::ostream* out) {
  *out << choice.name;
}

class KitChoiceTest : public testing::TestWithParam<KitChoice> {};

TEST_P(KitChoiceTest, PicksTheDesktopKitOnlyWithADisplayAndTheModule) {
  SKIP_WITHOUT("Xvfb", "setpriv");
  const auto& choice = GetParam();
  DesktopSession desk;
  ASSERT_TRUE(desk.start());
  auto program = kKitDemo;
  if (!choice.module) {
    // A bundle without Contents/Frameworks.
    auto bare = desk.runtimeDir() + "/Bare.app/Contents/MacOS";
    std::filesystem::create_directories(bare);
    std::filesystem::copy_file(kKitDemo, bare + "/kit_demo");
    program = bare + "/kit_demo";
  }
  std::map<std::string, std::string> env;
  if (!choice.display) env["DISPLAY"] = choice.other;
  auto& demo = desk.launch(program, {}, env);
  ASSERT_TRUE(eventually([&] { return has(demo.out(), "ready\n"); })) << demo.err();
  EXPECT_TRUE(has(demo.out(), std::string("kit: ") + choice.kit + "\n")) << demo.out();
  // Without a display the toolkit is never mapped.
  auto maps = readFile("/proc/" + std::to_string(demo.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(has(maps, "libgtk-3"), choice.toolkitMapped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KitChoiceTest,
    testing::Values(KitChoice{"DisplayAndModule", true, "", true, "desktop", true},
                    KitChoice{"NoDisplay", false, "", true, "headless", false},
                    KitChoice{"DisplayWithoutServer", false, ":9999", true, "headless", true},
                    KitChoice{"NoModule", true, "", false, "headless", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestralon::test

namespace kestralon::test {
namespace {

// The agent itself on the desktop, signed in against the development service.
TEST(DesktopAgent, ShowsItsIconAndMenuAndQuitsWithoutTellingTheService) {
  SKIP_WITHOUT("Xvfb", "trayer", "xdotool", "import", "convert", "setpriv");
  DevService service(std::vector<DevAccount>{{"demo@example.com", "clave", "Demo", "Norte"}});
  httplib::Client client("127.0.0.1", service.port());
  auto answer = client.Post("/agent/login", R"({"email":"demo@example.com","password":"clave"})",
                            "application/json");
  ASSERT_TRUE(answer && answer->status == 200);
  auto token = nlohmann::json::parse(answer->body)["token"].get<std::string>();
  writeFile(std::string(std::getenv("HOME")) + "/Library/Application Support/Kestralon/sesion",
            token + "\nDemo\nNorte");

  DesktopSession desk;
  ASSERT_TRUE(desk.start());
  ASSERT_TRUE(desk.startTray());
  auto& agent = desk.launch(installedAgent(), {}, {{"KESTRALON_API", service.url()}});
  std::optional<std::string> iconWindow;
  ASSERT_TRUE(eventually(
      [&] {
        iconWindow = desk.findWindow({"--name", "^Kestralon$"});
        return iconWindow.has_value();
      },
      20s))
      << agent.err();
  // Signed in: the first report goes out at once.
  ASSERT_TRUE(eventually([&] { return !service.beacons().empty(); }, 20s));

  auto icon = desk.geometry(*iconWindow);
  ASSERT_TRUE(icon);
  clickAt(desk, icon->x + icon->width / 2, icon->y + icon->height / 2);
  auto menu = openMenu(desk, "Kestralon");
  ASSERT_TRUE(menu);
  EXPECT_GE(menu->height, 6 * 20 + 2 * 5);
  auto shot = kShots + "/desktop-agent-menu.png";
  ASSERT_TRUE(desk.screenshot(shot));

  clickAt(desk, menu->x + 40, menu->y + menu->height - 16);
  EXPECT_EQ(agent.wait(10s), 0) << agent.err();
  EXPECT_TRUE(service.logouts().empty());
  // Nothing of the toolkit on start, click or quit, under a plain XEmbed tray too.
  EXPECT_EQ(complaints(agent.err()), "");
}

// A report with a fix from the geoclue daemon: the open menu says the position came from the
// computer. The picture stays beside the others (desktop-agent-geoclue-menu.png).
TEST(DesktopAgent, AfterAReportWithAGeoclueFixTheMenuNamesTheComputersLocation) {
  SKIP_WITHOUT("Xvfb", "trayer", "xdotool", "import", "convert", "setpriv");
  if (::geteuid() != 0) GTEST_SKIP() << "the geoclue daemon's configuration is mounted as root";
  ASSERT_TRUE(GeoclueWorld::installed()) << "geoclue-2.0 is not installed (scripts/deps)";
  GeoclueWorld world(true, true);
  ASSERT_EQ(world.why(), "");
  DevService service(std::vector<DevAccount>{{"demo@example.com", "clave", "Demo", "Norte"}});
  DesktopSession desk;
  ASSERT_TRUE(desk.start());
  ASSERT_TRUE(desk.startTray());
  // Signed in through the page once the menu runs, so the report that follows is the one of a
  // running agent.
  auto env = desk.env();
  env["KESTRALON_API"] = service.url();
  RunningAgent running(env);
  auto page = running.pagePath();
  ASSERT_FALSE(page.empty()) << running.describe();
  auto reply = exchange(47653, postRequest(page, "application/x-www-form-urlencoded",
                                           "email=demo%40example.com&password=clave"));
  ASSERT_EQ(reply.status, 200);
  auto& agent = running.process();
  ASSERT_TRUE(eventually([&] { return !service.beacons().empty(); }, 30s)) << agent.err();
  auto report = nlohmann::json::parse(service.beacons()[0].body);
  ASSERT_TRUE(report.contains("location"))
      << report.dump()
      << readFile(std::string(std::getenv("HOME")) +
                  "/Library/Application Support/Kestralon/agente.log")
      << world.daemonLog();
  EXPECT_EQ(report["location"]["source"], "corelocation");

  std::optional<std::string> iconWindow;
  ASSERT_TRUE(eventually(
      [&] {
        iconWindow = desk.findWindow({"--name", "^Kestralon$"});
        return iconWindow.has_value();
      },
      20s))
      << agent.err();
  auto icon = desk.geometry(*iconWindow);
  ASSERT_TRUE(icon);
  clickAt(desk, icon->x + icon->width / 2, icon->y + icon->height / 2);
  auto menu = openMenu(desk, "Kestralon");
  ASSERT_TRUE(menu);
  ASSERT_TRUE(desk.screenshot(kShots + "/desktop-agent-geoclue-menu.png"));
  clickAt(desk, menu->x + 40, menu->y + menu->height - 16);
  EXPECT_EQ(agent.wait(10s), 0) << agent.err();
  EXPECT_EQ(complaints(agent.err()), "");
}

}  // namespace
}  // namespace kestralon::test
