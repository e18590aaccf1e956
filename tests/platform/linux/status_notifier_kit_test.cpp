// The StatusNotifier kit in the test process, on a session bus of the test's own with a watcher;
// the test reads and clicks the menu over the bus from a connection of its own, as a panel does.
#include "agent/platform/linux/status_notifier_kit.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "tests/support/desktop_session.h"
#include "tests/support/missing_tool.h"
#include "tests/support/process.h"

namespace kestralon::platform {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::DesktopSession;
using test::eventually;

const std::string kFakeWatcher = FAKE_WATCHER;

// One menu entry as a panel reads it from GetLayout.
struct Shown {
  std::uint32_t id = 0;
  std::map<std::string, std::string> properties;  // printed values
};

class StatusNotifierKitTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!DesktopSession::missingProgram({"Xvfb", "dbus-daemon", "setpriv"}).empty()) return;
    desk_ = new DesktopSession;
    if (!desk_->start() || !desk_->startBus()) return;
    watcher_ = &desk_->launch(kFakeWatcher, {});
    eventually([] { return watcher_->out().find("watching\n") != std::string::npos; });
  }
  static void TearDownTestSuite() {
    delete desk_;
    desk_ = nullptr;
  }
  void SetUp() override {
    if (auto missing = DesktopSession::missingProgram({"Xvfb", "dbus-daemon", "setpriv"});
        !missing.empty()) {
      KESTRALON_MISSING_TOOL(missing);
    }
    ASSERT_TRUE(desk_ != nullptr && !desk_->busAddress().empty())
        << "the session bus did not start";
    // After the test's own home, which points the bus elsewhere.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", desk_->busAddress().c_str(), 1);
    kit_.reset(static_cast<StatusNotifierKit*>(kestralon_status_notifier_kit(&menuItemIds, false)));
    ASSERT_TRUE(kit_);
    client_ = g_dbus_connection_new_for_address_sync(
        desk_->busAddress().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    kit_.reset();
    if (client_ != nullptr) g_object_unref(client_);
  }

  static void runKit(const std::function<void()>& scenario,
                     std::function<void()> onExit = nullptr) {
    std::promise<void> done;
    auto finished = done.get_future();
    kit_->run(
        [&] {
          scenario();
          kit_->quit();
          done.set_value();
        },
        std::move(onExit));
    finished.wait();
  }

  // A method of the item's name; the reply, or null with the error's text in *error.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
                 std::string* error = nullptr) {
    GError* failed = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(client_, kit_->busName().c_str(), path, interface, method, args,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failed);
    if (failed != nullptr) {
      if (error != nullptr) *error = failed->message;
      g_error_free(failed);
    }
    return reply;
  }

  std::vector<Shown> layout(std::string* error = nullptr) {
    std::vector<Shown> shown;
    GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), error);
    if (reply == nullptr) return shown;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Shown one;
      gint32 id = 0;
      GVariantIter* properties = nullptr;
      g_variant_get(child, "(ia{sv}av)", &id, &properties, nullptr);
      one.id = static_cast<std::uint32_t>(id);
      const gchar* name = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_loop(properties, "{&sv}", &name, &value)) {
        gchar* printed = g_variant_print(value, FALSE);
        one.properties[name] = printed;
        g_free(printed);
      }
      g_variant_iter_free(properties);
      shown.push_back(one);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return shown;
  }

  // Sends a click as a panel does; false when the kit refused it.
  bool click(std::uint32_t id) {
    GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(is@vu)", static_cast<gint32>(id), "clicked",
                                         g_variant_new_variant(g_variant_new_int32(0)), 0u));
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  std::string itemProperty(const char* name) {
    GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (reply == nullptr) return "";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    gchar* printed = g_variant_print(value, FALSE);
    std::string text = printed;
    g_free(printed);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  static inline DesktopSession* desk_ = nullptr;
  static inline Child* watcher_ = nullptr;
  static inline std::unique_ptr<StatusNotifierKit> kit_;
  GDBusConnection* client_ = nullptr;
};

TEST_F(StatusNotifierKitTest, ThePanelReadsTheRecordsAsLastUpdated) {
  std::vector<Shown> before, shown;
  std::uint32_t first = 0;
  runKit([&] {
    MenuItem* header = kit_->addItem("Kestralon", "");
    first = header->id;
    // Not attached yet: the panel finds an empty menu.
    before = layout();
    kit_->createMenu();
    kit_->createMenu();
    header->disabled = true;
    kit_->updateItem(header);
    kit_->addSeparator();
    MenuItem* connect = kit_->addItem("Conectar esta computadora…", "Entra con tu cuenta");
    MenuItem* check = kit_->addCheckboxItem("Iniciar con la Mac", "", true);
    // A record changed but not sent keeps the entry as it was.
    connect->title = "no enviado";
    header->title = "Kestralon · ana_p";
    kit_->updateItem(header);
    check->checked = false;
    kit_->updateItem(check);
    shown = layout();
  });
  EXPECT_TRUE(before.empty());
  ASSERT_EQ(shown.size(), 4u);
  std::vector<Shown> expected = {
      // An underscore is shown as it is, not taken as an access key.
      {first, {{"label", "'Kestralon · ana__p'"}, {"enabled", "false"}}},
      {first + 1, {{"type", "'separator'"}}},
      {first + 2,
       {{"label", "'Conectar esta computadora…'"}, {"accessible-desc", "'Entra con tu cuenta'"}}},
      {first + 3,
       {{"label", "'Iniciar con la Mac'"}, {"toggle-type", "'checkmark'"}, {"toggle-state", "0"}}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shown[i].id, expected[i].id);
    // The library leaves out properties at their default (enabled, a label-less type).
    EXPECT_EQ(shown[i].properties, expected[i].properties);
  }
  EXPECT_EQ(menuItemIds.load(), first + 3);
}

TEST_F(StatusNotifierKitTest, TheItemShowsTheIconPixelsAndTheTooltip) {
  // A 1 × 1 opaque red PNG.
  static const unsigned char kRed[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
      0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  std::string none, red, kept, title, tooltip, menu, isMenu;
  runKit([&] {
    none = itemProperty("IconPixmap");
    kit_->setIcon(kRed, sizeof kRed, false);
    red = itemProperty("IconPixmap");
    // Bytes that do not decode leave the icon as it was.
    kit_->setIcon(kRed, 20, false);
    kept = itemProperty("IconPixmap");
    kit_->setTooltip("Kestralon · sin conectar");
    title = itemProperty("Title");
    tooltip = itemProperty("ToolTip");
    menu = itemProperty("Menu");
    isMenu = itemProperty("ItemIsMenu");
  });
  EXPECT_EQ(none, "[]");
  EXPECT_EQ(red, "[(1, 1, [0xff, 0xff, 0x00, 0x00])]");
  EXPECT_EQ(kept, red);
  EXPECT_EQ(title, "'Kestralon · sin conectar'");
  EXPECT_EQ(tooltip, "('', [], 'Kestralon · sin conectar', '')");
  EXPECT_EQ(menu, "'/MenuBar'");
  EXPECT_EQ(isMenu, "true");
}

// Texts come from the saved session and the service; bytes that are not UTF-8 cannot go on the
// bus as they are, and must not leave the item without a title or the entry without a label.
TEST_F(StatusNotifierKitTest, TextsThatAreNotUtf8AreShownRepaired) {
  std::string title, tooltip;
  std::vector<Shown> shown;
  runKit([&] {
    kit_->createMenu();
    kit_->addItem("Kestralon \xb7 ana\xff", "\xc3");
    kit_->setTooltip("Kestralon \xb7 ana\xff");
    title = itemProperty("Title");
    tooltip = itemProperty("ToolTip");
    shown = layout();
  });
  EXPECT_EQ(title, "'Kestralon \uFFFD ana\uFFFD'");
  EXPECT_EQ(tooltip, "('', [], 'Kestralon \uFFFD ana\uFFFD', '')");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].properties["label"], "'Kestralon \uFFFD ana\uFFFD'");
  EXPECT_EQ(shown[0].properties["accessible-desc"], "'\uFFFD'");
}

TEST_F(StatusNotifierKitTest, ClicksRunHandlersOnTheMainThreadOneAtATimeAndNotForDisabledEntries) {
  auto mainThread = std::this_thread::get_id();
  std::atomic<int> inside{0};
  std::atomic<int> overlapped{0};
  std::vector<std::string> order;
  std::vector<std::string> marks;
  bool onMain = true;
  bool unknownRefused = false;
  runKit([&] {
    kit_->createMenu();
    auto handler = [&](std::string name) {
      return [&, name] {
        if (++inside > 1) ++overlapped;
        onMain = onMain && std::this_thread::get_id() == mainThread;
        std::this_thread::sleep_for(20ms);
        order.push_back(name);
        --inside;
      };
    };
    MenuItem* first = kit_->addItem("uno", "");
    kit_->setClickHandler(first, handler("uno"));
    MenuItem* second = kit_->addItem("dos", "");
    kit_->setClickHandler(second, handler("dos"));
    MenuItem* off = kit_->addItem("apagado", "");
    kit_->setClickHandler(off, handler("apagado"));
    off->disabled = true;
    kit_->updateItem(off);
    MenuItem* check = kit_->addCheckboxItem("marca", "", false);
    kit_->setClickHandler(check, [&] {
      order.push_back("marca");
      check->checked = !check->checked;
      kit_->updateItem(check);
    });
    MenuItem* ignores = kit_->addCheckboxItem("ignora", "", false);
    kit_->setClickHandler(ignores, [&] { order.push_back("ignora"); });
    // Clicks from several panels' threads at once.
    std::thread a([&] { click(first->id); });
    std::thread b([&] { click(second->id); });
    a.join();
    b.join();
    click(off->id);
    unknownRefused = !click(9999999);
    click(check->id);
    click(ignores->id);
    eventually([&] { return kit_->mainQueue().sync([] {}) && order.size() >= 4; });
    for (const auto& entry : layout())
      if (entry.id == check->id || entry.id == ignores->id)
        marks.push_back(entry.properties.at("toggle-state"));
  });
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
            (std::vector<std::string>{"marca", "ignora"}));
  EXPECT_EQ(overlapped.load(), 0);
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(unknownRefused);
  // Only the handler's update sets a mark.
  EXPECT_EQ(marks, (std::vector<std::string>{"1", "0"}));
}

// Any program on the session bus may send clicks: a flood of them on one entry (one EventGroup
// of a thousand, or single Events sent while the handler is busy) must not run the handler, which
// may start a browser, once for each.
TEST_F(StatusNotifierKitTest, AFloodOfClicksOnOneEntryRunsItsHandlerOnce) {
  std::atomic<int> site{0}, other{0}, marker{0};
  int later = 0;
  std::string groupError;
  runKit([&] {
    kit_->createMenu();
    MenuItem* open = kit_->addItem("Abrir Kestralon", "");
    kit_->setClickHandler(open, [&] {
      ++site;
      // As slow as starting a program.
      std::this_thread::sleep_for(5ms);
    });
    MenuItem* second = kit_->addItem("otro", "");
    kit_->setClickHandler(second, [&] { ++other; });
    MenuItem* last = kit_->addItem("marca", "");
    kit_->setClickHandler(last, [&] { ++marker; });

    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    for (int i = 0; i < 1000; ++i) {
      g_variant_builder_add(&events, "(is@vu)", static_cast<gint32>(open->id), "clicked",
                            g_variant_new_variant(g_variant_new_int32(0)), 0u);
    }
    GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "EventGroup",
                           g_variant_new("(a(isvu))", &events), &groupError);
    if (reply != nullptr) g_variant_unref(reply);
    // Single clicks, sent without waiting, while the first handler still runs.
    for (int i = 0; i < 200; ++i) {
      g_dbus_connection_call(
          client_, kit_->busName().c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
          g_variant_new("(is@vu)", static_cast<gint32>(open->id), "clicked",
                        g_variant_new_variant(g_variant_new_int32(0)), 0u),
          nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }
    g_dbus_connection_flush_sync(client_, nullptr, nullptr);
    // Another entry is another choice.
    click(second->id);
    click(last->id);
    eventually([&] { return marker.load() > 0; });
    // A click well after the flood is a new choice.
    std::this_thread::sleep_for(1500ms);
    int before = site;
    click(open->id);
    eventually([&] { return site.load() > before; });
    later = site - before;
  });
  EXPECT_EQ(groupError, "");
  EXPECT_EQ(site.load() - later, 1);
  EXPECT_EQ(later, 1);
  EXPECT_EQ(other.load(), 1);
}

TEST_F(StatusNotifierKitTest, QuitEndsTheLoopOnceAndTheExitCallbackRunsOnTheMainThread) {
  auto mainThread = std::this_thread::get_id();
  int exits = 0;
  bool exitOnMain = false;
  std::vector<int> done;
  runKit(
      [&] {
        // The main queue runs work on the loop in order, and sync waits for it.
        for (int i = 0; i < 20; ++i) kit_->mainQueue().async([&, i] { done.push_back(i); });
        kit_->mainQueue().sync([] {});
        kit_->quit();
      },
      [&] {
        ++exits;
        exitOnMain = std::this_thread::get_id() == mainThread;
      });
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(exitOnMain);
  EXPECT_EQ(done.size(), 20u);
  EXPECT_FALSE(kit_->mainQueue().serviced());
}

// Any program on the bus may take the watcher's name and give it up again, over and over, and
// refuse each registration: each appearance asks once, and only the latest keeps trying, so the
// item's calls do not grow twentyfold with the appearances.
TEST_F(StatusNotifierKitTest, AWatcherNameTakenAgainAndAgainGetsOneRegistrationChain) {
  constexpr int kAppearances = 100;
  std::atomic<int> registrations{0};
  runKit([&] {
    watcher_->kill();
    watcher_->wait();
    static const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable refuses = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           GDBusMethodInvocation* invocation, void* count) {
          ++*static_cast<std::atomic<int>*>(count);
          g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Refused", "no");
        },
        nullptr,
        nullptr,
        {}};
    unsigned object =
        g_dbus_connection_register_object(client_, "/StatusNotifierWatcher", node->interfaces[0],
                                          &refuses, &registrations, nullptr, nullptr);
    auto bus = [&](const char* method, GVariant* args) {
      GVariant* reply = g_dbus_connection_call_sync(
          client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
          args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    };
    for (int i = 0; i < kAppearances; ++i) {
      bus("RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
      bus("ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
    }
    // Long enough for every retry the kit would make.
    std::this_thread::sleep_for(7s);
    g_dbus_connection_unregister_object(client_, object);
    g_dbus_node_info_unref(node);
  });
  EXPECT_GE(registrations.load(), 1);
  // One for each appearance, and a few retries for the last.
  EXPECT_LE(registrations.load(), kAppearances + 25);
}

// A watcher that refuses the item leaves a retry waiting; a kit ended meanwhile must not be
// reached by it when the loop of a kit made after it runs (AddressSanitizer sees the access).
TEST_F(StatusNotifierKitTest, RetriesOfAnEndedKitDoNotReachIt) {
  std::atomic<int> registrations{0};
  GDBusNodeInfo* node = nullptr;
  unsigned object = 0;
  runKit([&] {
    watcher_->kill();
    watcher_->wait();
    node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable refuses = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           GDBusMethodInvocation* invocation, void* count) {
          ++*static_cast<std::atomic<int>*>(count);
          g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Refused", "no");
        },
        nullptr,
        nullptr,
        {}};
    object =
        g_dbus_connection_register_object(client_, "/StatusNotifierWatcher", node->interfaces[0],
                                          &refuses, &registrations, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    eventually([&] { return registrations.load() > 0; });
  });
  kit_.reset(static_cast<StatusNotifierKit*>(kestralon_status_notifier_kit(&menuItemIds, false)));
  ASSERT_TRUE(kit_);
  int before = 0;
  runKit([&] {
    before = registrations;
    // The ended kit's retries were due within a quarter of a second.
    std::this_thread::sleep_for(1s);
  });
  g_dbus_connection_unregister_object(client_, object);
  g_dbus_node_info_unref(node);
  EXPECT_GT(before, 0);
}

// Last: the watcher it restarts answers the next kit only once it owns its name again.
TEST_F(StatusNotifierKitTest, ARestartedWatcherLearnsOfTheItemAgain) {
  std::string name;
  bool again = false;
  runKit([&] {
    name = kit_->busName();
    watcher_->kill();
    watcher_->wait();
    watcher_ = &desk_->launch(kFakeWatcher, {});
    again = eventually([&] { return watcher_->out().find("item: " + name) != std::string::npos; });
  });
  EXPECT_TRUE(again) << watcher_->out() << watcher_->err();
  EXPECT_EQ(name.rfind("org.kde.StatusNotifierItem-", 0), 0u) << name;
}

TEST(StatusNotifierKitChoice, NoKitWithoutAKnownBus) {
  // The test's home points the bus nowhere, and its runtime folder holds none.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string kept = runtime != nullptr ? runtime : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", std::getenv("TMPDIR"), 1);
  EXPECT_EQ(kestralon_status_notifier_kit(&menuItemIds, false), nullptr);
  if (kept.empty()) {
    ::unsetenv("XDG_RUNTIME_DIR");
  } else {
    ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
  }
}

}  // namespace
}  // namespace kestralon::platform
