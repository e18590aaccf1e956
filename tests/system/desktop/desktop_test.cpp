// The desktop kit in a real X session: a tray panel shows the icon, a click opens the menu, the
// quit item ends the process; with a StatusNotifier host the indicator serves the same menu on
// the session bus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/server/http_exchange.h"
#include "tests/support/desktop_session.h"
#include "tests/support/devservice.h"
#include "tests/support/geoclue_world.h"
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
  EXPECT_TRUE(has(demo.out(), "kit: gtk\n"));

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

// A panel-like client over the bus: gdbus calls on the item's name, and a gdbus monitor of what
// the item announces.
class Panel {
 public:
  Panel(DesktopSession& desk, std::string item, std::string path)
      : desk_(desk), item_(std::move(item)), path_(std::move(path)) {
    // Line by line: its output goes to a file.
    monitor_ = &desk_.launch(
        DesktopSession::findProgram("stdbuf"),
        {"-oL", DesktopSession::findProgram("gdbus"), "monitor", "--session", "--dest", item_});
    // The monitor is listening once it prints its first line.
    eventually([&] { return !monitor_->out().empty(); });
  }

  std::string call(const std::string& object, const std::vector<std::string>& method) const {
    std::vector<std::string> args = {"call",          "--session", "--dest",  item_,
                                     "--object-path", object,      "--method"};
    args.insert(args.end(), method.begin(), method.end());
    auto result = desk_.tool("gdbus", args);
    return result.out + result.err;
  }
  std::string properties() const {
    return call(path_, {"org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"});
  }
  std::string menuPath() const { return capture(properties(), "'Menu': <objectpath '([^']*)'>"); }
  std::string layout() const {
    return call(menuPath(), {"com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  }
  std::string click(std::uint32_t id) const {
    return call(menuPath(), {"com.canonical.dbusmenu.Event", "--", std::to_string(id), "clicked",
                             "<int32 0>", "0"});
  }
  // Signals the item sent so far.
  std::string announced() const { return monitor_->out(); }

 private:
  DesktopSession& desk_;
  std::string item_;
  std::string path_;
  Child* monitor_ = nullptr;
};

// The menu's rows, in order, as GetLayout prints them: "(ID, {PROPERTIES}, @av [])" each.
std::vector<std::string> rowsOf(const std::string& layout) {
  std::vector<std::string> rows;
  std::regex row(R"(<\((\d+), (\{[^}]*\}|@a\{sv\} \{\}), @av \[\]\)>)");
  for (auto it = std::sregex_iterator(layout.begin(), layout.end(), row);
       it != std::sregex_iterator(); ++it) {
    rows.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  return rows;
}

bool sameRows(const std::vector<std::string>& shown, const std::vector<std::string>& expected) {
  if (shown.size() != expected.size()) return false;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // Each expected property, in any order, and no others.
    auto id = expected[i].substr(0, expected[i].find(' '));
    if (shown[i].substr(0, shown[i].find(' ')) != id) return false;
    std::regex property(R"('[^']+': <[^>]*>)");
    std::vector<std::string> a, b;
    for (auto it = std::sregex_iterator(shown[i].begin(), shown[i].end(), property);
         it != std::sregex_iterator(); ++it)
      a.push_back(it->str());
    for (auto it = std::sregex_iterator(expected[i].begin(), expected[i].end(), property);
         it != std::sregex_iterator(); ++it)
      b.push_back(it->str());
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const auto& row : rows) text += row + "\n";
  return text;
}

TEST(DesktopKit, StatusNotifierItemServesIconTitleAndMenuToItsHost) {
  SKIP_WITHOUT("Xvfb", "dbus-daemon", "gdbus", "setpriv");
  DesktopSession desk;
  ASSERT_TRUE(desk.start());
  ASSERT_TRUE(desk.startBus());
  auto& watcher = desk.launch(kFakeWatcher, {});
  ASSERT_TRUE(eventually([&] { return has(watcher.out(), "watching\n"); })) << watcher.err();
  auto& demo = desk.launch(kKitDemo, {});
  ASSERT_TRUE(eventually([&] { return has(demo.out(), "ready\n"); })) << demo.err();
  EXPECT_TRUE(has(demo.out(), "kit: statusnotifier\n")) << demo.out();
  ASSERT_TRUE(eventually([&] { return has(watcher.out(), "item: "); }))
      << watcher.out() << watcher.err() << demo.out() << demo.err();
  Panel panel(desk, capture(watcher.out(), "item: (\\S+) (\\S+)"),
              capture(watcher.out(), "item: \\S+ (\\S+)"));

  std::string properties;
  ASSERT_TRUE(eventually([&] {
    properties = panel.properties();
    return has(properties, "'Title': <'Kestralon · sin conectar'>");
  })) << properties;
  EXPECT_TRUE(has(properties, "'ToolTip': <('', @a(iiay) [], 'Kestralon · sin conectar', '')>"))
      << properties;
  // The icon travels as pixels: 44 × 44, four bytes each.
  // The icon travels as pixels: 44 × 44, four bytes each (no regex: the text is long).
  auto start = properties.find("'IconPixmap': <[(44, 44, [");
  ASSERT_NE(start, std::string::npos) << properties.substr(0, 400);
  auto end = properties.find("])]>", start);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(countOf(properties.substr(start, end - start), "0x"), 44 * 44 * 4);
  properties = properties.substr(0, start) + properties.substr(end);
  // The toolkit is not in the process, nor any GL driver.
  auto maps = readFile("/proc/" + std::to_string(demo.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"libgtk-3", "libgdk-3", "libLLVM", "libGL", "_dri.so", "libEGL"}) {
    EXPECT_FALSE(has(maps, library)) << library;
  }

  std::vector<std::string> expected = {
      "1 {'enabled': <false>, 'label': <'Kestralon · sin conectar'>}",
      "2 {'enabled': <false>, 'label': <'Entra con tu cuenta para activar home office'>}",
      "3 {'type': <'separator'>}",
      "4 {'label': <'Conectar esta computadora…'>, 'accessible-desc': <'Entra con tu cuenta de "
      "Kestralon'>}",
      "5 {'label': <'Abrir Kestralon'>}",
      "6 {'label': <'Iniciar con la Mac'>, 'toggle-type': <'checkmark'>, 'toggle-state': <0>}",
      "7 {'type': <'separator'>}",
      "8 {'label': <'Salir'>, 'accessible-desc': <'Cierra Kestralon hasta que vuelvas a encender "
      "la computadora'>}",
  };
  auto rows = rowsOf(panel.layout());
  EXPECT_TRUE(sameRows(rows, expected)) << joined(rows);

  // Each entry clicked: the disabled ones and the separators do nothing.
  for (std::uint32_t id : {1u, 2u, 3u, 4u, 5u, 6u}) panel.click(id);
  ASSERT_TRUE(eventually([&] { return has(demo.out(), "clicked: autostart on\n"); })) << demo.out();
  EXPECT_TRUE(has(demo.out(), "clicked: connect\nclicked: site\nclicked: autostart on\n"))
      << demo.out();
  // The mark's change reaches the panel as a property update.
  ASSERT_TRUE(eventually([&] { return has(panel.announced(), "ItemsPropertiesUpdated"); }))
      << panel.announced();
  EXPECT_TRUE(has(panel.announced(), "(6, {'toggle-state': <1>})")) << panel.announced();
  EXPECT_TRUE(has(panel.layout(), "'toggle-state': <1>"));

  panel.click(8);
  EXPECT_EQ(demo.wait(10s), 0) << demo.err();
  EXPECT_TRUE(has(demo.out(), "exit\n"));
  EXPECT_EQ(countOf(demo.out(), "clicked:"), 3) << demo.out();
  EXPECT_EQ(complaints(demo.err()), "");
}

// The status-notifier-watcher of Debian's status-notifier-item utilities, as a panel runs it.
TEST(DesktopKit, TheRealWatcherListsTheItemAndAgainAfterItRestarts) {
  SKIP_WITHOUT("dbus-daemon", "gdbus", "setpriv", "status-notifier-watcher", "Xvfb");
  DesktopSession desk;
  ASSERT_TRUE(desk.start());
  ASSERT_TRUE(desk.startBus());
  auto registered = [&] {
    return desk
        .tool("gdbus",
              {"call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
               "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
               "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"})
        .out;
  };
  auto* watcher = &desk.launch(DesktopSession::findProgram("status-notifier-watcher"), {});
  ASSERT_TRUE(eventually([&] { return has(registered(), "<@as") || has(registered(), "<["); }))
      << watcher->err();
  auto& demo = desk.launch(kKitDemo, {});
  ASSERT_TRUE(eventually([&] { return has(demo.out(), "ready\n"); })) << demo.err();
  EXPECT_TRUE(has(demo.out(), "kit: statusnotifier\n")) << demo.out();
  auto name = "org.kde.StatusNotifierItem-" + std::to_string(demo.pid()) + "-1";
  EXPECT_TRUE(eventually([&] { return has(registered(), name); })) << registered();

  watcher->kill(15);
  watcher->wait();
  EXPECT_FALSE(has(registered(), name));
  watcher = &desk.launch(DesktopSession::findProgram("status-notifier-watcher"), {});
  EXPECT_TRUE(eventually([&] { return has(registered(), name); }, 20s))
      << registered() << watcher->err() << demo.err();
  EXPECT_TRUE(demo.running());
}

struct KitChoice {
  const char* name;
  bool display;       // DISPLAY names the running Xvfb
  const char* other;  // else DISPLAY is this (empty: unset)
  bool bus;           // a session bus is known
  bool watcher;       // a StatusNotifier watcher is on it
  bool module;        // the demo's bundle holds the kit modules
  const char* kit;
  bool toolkitMapped;  // a display that does not answer still loads the module once
};

void PrintTo(const KitChoice& choice, std::ostream* out) {
  *out << choice.name;
}

class KitChoiceTest : public testing::TestWithParam<KitChoice> {};

TEST_P(KitChoiceTest, PicksTheBusKitForAWatcherTheToolkitForADisplayElseHeadless) {
  SKIP_WITHOUT("Xvfb", "setpriv", "dbus-daemon");
  const auto& choice = GetParam();
  DesktopSession desk;
  ASSERT_TRUE(desk.start());
  if (choice.bus) {
    ASSERT_TRUE(desk.startBus());
  }
  if (choice.watcher) {
    auto& watcher = desk.launch(kFakeWatcher, {});
    ASSERT_TRUE(eventually([&] { return has(watcher.out(), "watching\n"); })) << watcher.err();
  }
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
  // The toolkit is mapped only where it draws the status item.
  auto maps = readFile("/proc/" + std::to_string(demo.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(has(maps, "libgtk-3"), choice.toolkitMapped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KitChoiceTest,
    testing::Values(
        KitChoice{"WatcherAndDisplay", true, "", true, true, true, "statusnotifier", false},
        KitChoice{"WatcherWithoutDisplay", false, "", true, true, true, "statusnotifier", false},
        KitChoice{"BusWithoutWatcher", true, "", true, false, true, "gtk", true},
        KitChoice{"DisplayWithoutBus", true, "", false, false, true, "gtk", true},
        KitChoice{"NoDisplayNoWatcher", false, "", true, false, true, "headless", false},
        KitChoice{"NoDisplay", false, "", false, false, true, "headless", false},
        KitChoice{"DisplayWithoutServer", false, ":9999", false, false, true, "headless", true},
        KitChoice{"NoModule", true, "", true, true, false, "headless", false}),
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

// The agent itself on a desktop whose panel hosts StatusNotifier items, with the real watcher: the
// menu a panel reads, each click, and each change the agent makes to it.
TEST(DesktopAgent, ServesItsMenuOnTheBusAndKeepsItCurrent) {
  SKIP_WITHOUT("Xvfb", "dbus-daemon", "gdbus", "setpriv", "status-notifier-watcher");
  DevService service(std::vector<DevAccount>{{"demo@example.com", "clave", "Demo", "Norte"}});
  httplib::Client client("127.0.0.1", service.port());
  auto answer = client.Post("/agent/login", R"({"email":"demo@example.com","password":"clave"})",
                            "application/json");
  ASSERT_TRUE(answer && answer->status == 200);
  auto token = nlohmann::json::parse(answer->body)["token"].get<std::string>();
  std::string home = std::getenv("HOME");
  writeFile(home + "/Library/Application Support/Kestralon/sesion", token + "\nDemo\nNorte");
  auto launchAgent = home + "/Library/LaunchAgents/app.kestralon.agent.plist";

  DesktopSession desk;
  ASSERT_TRUE(desk.start());
  ASSERT_TRUE(desk.startBus());
  auto& watcher = desk.launch(DesktopSession::findProgram("status-notifier-watcher"), {});
  auto& agent = desk.launch(installedAgent(), {}, {{"KESTRALON_API", service.url()}});
  auto name = "org.kde.StatusNotifierItem-" + std::to_string(agent.pid()) + "-1";
  ASSERT_TRUE(eventually(
      [&] {
        return has(
            desk.tool("gdbus", {"call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                                "--object-path", "/StatusNotifierWatcher", "--method",
                                "org.freedesktop.DBus.Properties.Get",
                                "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"})
                .out,
            name);
      },
      20s))
      << agent.err() << watcher.err();
  Panel panel(desk, name, "/StatusNotifierItem");

  // Signed in: the first report goes out at once and the status line gives its time.
  ASSERT_TRUE(eventually([&] { return !service.beacons().empty(); }, 20s));
  std::vector<std::string> rows;
  ASSERT_TRUE(eventually(
      [&] {
        rows = rowsOf(panel.layout());
        return rows.size() == 8 && has(rows[1], "Última señal");
      },
      20s))
      << joined(rows);
  auto statusLine = capture(rows[1], "'label': <'([^']*)'>");
  EXPECT_TRUE(std::regex_match(
      statusLine, std::regex("Última señal [0-2][0-9]:[0-5][0-9] · ubicación (aproximada \\(por "
                             "internet\\)|de la computadora)( · jornada home office abierta)?")))
      << statusLine;
  bool checked = std::filesystem::exists(launchAgent);
  std::string mark = checked ? "1" : "0";
  std::vector<std::string> signedIn = {
      "1 {'enabled': <false>, 'label': <'Kestralon · Demo'>}",
      "2 {'enabled': <false>, 'label': <'" + statusLine + "'>}",
      "3 {'type': <'separator'>}",
      "4 {'label': <'Cerrar sesión en esta computadora'>, 'accessible-desc': <'Entra con tu "
      "cuenta de Kestralon'>}",
      "5 {'label': <'Abrir Kestralon'>}",
      "6 {'label': <'Iniciar con la Mac'>, 'toggle-type': <'checkmark'>, 'toggle-state': <" + mark +
          ">}",
      "7 {'type': <'separator'>}",
      "8 {'label': <'Salir'>, 'accessible-desc': <'Cierra Kestralon hasta que vuelvas a encender "
      "la computadora'>}",
  };
  EXPECT_TRUE(sameRows(rows, signedIn)) << joined(rows);
  auto properties = panel.properties();
  EXPECT_TRUE(has(properties, "'Title': <'Kestralon · Demo'>")) << properties;
  EXPECT_TRUE(has(properties, "'IconPixmap': <[(44, 44, [byte 0x")) << properties;

  // The checkbox: the launch agent file follows it, and so does the mark.
  panel.click(6);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(launchAgent) != checked; }));
  ASSERT_TRUE(eventually([&] {
    return has(panel.announced(), std::string("(6, {'toggle-state': <") + (checked ? "0" : "1"));
  })) << panel.announced();

  // The connect item while signed in signs out; the panel is told of the new texts.
  panel.click(4);
  ASSERT_TRUE(eventually([&] { return service.logouts().size() == 1; }, 20s));
  std::vector<std::string> signedOut = {
      "1 {'enabled': <false>, 'label': <'Kestralon · sin conectar'>}",
      "2 {'enabled': <false>, 'label': <'Entra con tu cuenta para activar home office'>}",
      "3 {'type': <'separator'>}",
      "4 {'label': <'Conectar esta computadora…'>, 'accessible-desc': <'Entra con tu cuenta de "
      "Kestralon'>}",
      "5 {'label': <'Abrir Kestralon'>}",
      std::string("6 {'label': <'Iniciar con la Mac'>, 'toggle-type': <'checkmark'>, "
                  "'toggle-state': <") +
          (checked ? "0" : "1") + ">}",
      "7 {'type': <'separator'>}",
      "8 {'label': <'Salir'>, 'accessible-desc': <'Cierra Kestralon hasta que vuelvas a encender "
      "la computadora'>}",
  };
  ASSERT_TRUE(eventually([&] {
    rows = rowsOf(panel.layout());
    return sameRows(rows, signedOut);
  })) << joined(rows);
  EXPECT_TRUE(eventually([&] {
    return has(panel.announced(), "'label': <'Kestralon · sin conectar'>") &&
           has(panel.announced(), "NewTitle");
  })) << panel.announced();
  EXPECT_TRUE(has(panel.properties(), "'Title': <'Kestralon · sin conectar'>"));

  panel.click(8);
  EXPECT_EQ(agent.wait(10s), 0) << agent.err();
  EXPECT_EQ(service.logouts().size(), 1u);
}

}  // namespace
}  // namespace kestralon::test
