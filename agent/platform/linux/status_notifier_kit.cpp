#include "agent/platform/linux/status_notifier_kit.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/base/files.h"
#include "agent/platform/linux/session_bus.h"

namespace kestralon::platform {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemId = "Kestralon";
// A panel closes its menu on a click, so another click on the same entry this soon after its
// handler is a repeat (a double click, or a program flooding the menu over the bus), not a choice.
constexpr auto kRepeatClick = std::chrono::milliseconds(500);

constexpr const char* kItemXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="Activate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="Scroll"><arg name="delta" type="i"/><arg name="orientation" type="s"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GVariant* noPixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

GVariant* pixmaps(const std::optional<Pixmap>& icon) {
  if (!icon) return noPixmaps();
  GVariant* data =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon->argb.data(), icon->argb.size(), 1);
  GVariant* one = g_variant_new("(ii@ay)", icon->width, icon->height, data);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// The bus carries UTF-8 only: a getter given other bytes returns nothing, which ends the
// process, and a menu property is dropped. Stray bytes show as U+FFFD instead.
std::string valid(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* repaired = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string made = repaired;
  g_free(repaired);
  return made;
}

// Menu labels mark an access key with an underscore; a title shows its underscores as they are.
std::string label(const std::string& title) {
  std::string escaped;
  for (char c : valid(title)) {
    if (c == '_') escaped += '_';
    escaped += c;
  }
  return escaped;
}

// Asks for the item's well-known name; the unique name of the connection when it is taken.
std::string itemName(GDBusConnection* bus) {
  std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  guint32 answer = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  // 1: made its owner; 4: already its owner (a kit made earlier in this process).
  return answer == 1 || answer == 4 ? name : g_dbus_connection_get_unique_name(bus);
}

bool ownerOf(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

}  // namespace

StatusNotifierKit::StatusNotifierKit(GDBusConnection* bus, std::atomic<std::uint32_t>& ids,
                                     bool exitProcess)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), ids_(ids), exitProcess_(exitProcess) {
  root_ = dbusmenu_menuitem_new_with_id(0);
}

StatusNotifierKit::~StatusNotifierKit() {
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
  if (server_ != nullptr) g_object_unref(server_);
  g_object_unref(root_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  g_object_unref(bus_);
}

void StatusNotifierKit::onMain(const std::function<void()>& operation) {
  queue_.wait(operation);
}

void StatusNotifierKit::run(std::function<void()> onReady, std::function<void()> onExit) {
  queue_.loopStarts();
  loop_ = g_main_loop_new(nullptr, FALSE);
  showStatusItem();
  queue_.async([onReady = std::move(onReady)] {
    std::thread([onReady] {
      if (onReady) onReady();
    }).detach();
  });
  running_ = true;
  if (!quitting_) g_main_loop_run(loop_);
  running_ = false;
  queue_.loopEnded();
  if (onExit) onExit();
  if (!exitProcess_) return;
  // Workers may still run: the process ends at once, without static destructors.
  endProcess(0);
}

void StatusNotifierKit::showStatusItem() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      &StatusNotifierKit::called, &StatusNotifierKit::property, nullptr, {}};
  object_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
  server_ = dbusmenu_server_new(kMenuPath);
  if (menuAttached_) dbusmenu_server_set_root(server_, root_);
  busName_ = itemName(bus_);
  statusItem_ = true;
  // Called now when a watcher is there, and again whenever one takes the name: a restarted
  // panel learns of the item anew.
  watch_ = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          &StatusNotifierKit::watcherAppeared,
                                          &StatusNotifierKit::watcherVanished, this, nullptr);
}

void StatusNotifierKit::watcherAppeared(GDBusConnection*, const char*, const char* owner,
                                        void* kit) {
  auto& self = *static_cast<StatusNotifierKit*>(kit);
  self.watcherOwner_ = owner;
  ++self.appearance_;
  self.registerItem(0);
}

void StatusNotifierKit::watcherVanished(GDBusConnection*, const char*, void* kit) {
  auto& self = *static_cast<StatusNotifierKit*>(kit);
  self.watcherOwner_.clear();
  ++self.appearance_;
}

void StatusNotifierKit::registerItem(int attempt) {
  struct Attempt {
    StatusNotifierKit* kit;
    std::weak_ptr<bool> alive;
    unsigned appearance;
    int number;
  };
  auto* made = new Attempt{this, alive_, appearance_, attempt};
  g_dbus_connection_call(
      bus_, watcherOwner_.c_str(), "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
      g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* bus, GAsyncResult* result, gpointer data) {
        auto* tried = static_cast<Attempt*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (reply != nullptr) g_variant_unref(reply);
        // A watcher that has just taken its name may not serve its object yet: try again
        // shortly, a few times, while the name has not changed hands since. A name taken
        // again and again must not start a chain of retries each time.
        if (error != nullptr && tried->number < 20 && !tried->alive.expired() &&
            tried->appearance == tried->kit->appearance_) {
          g_timeout_add(
              250,
              [](gpointer again) {
                auto* next = static_cast<Attempt*>(again);
                if (!next->alive.expired() && next->appearance == next->kit->appearance_)
                  next->kit->registerItem(next->number + 1);
                delete next;
                return G_SOURCE_REMOVE;
              },
              tried);
          tried = nullptr;
        }
        if (error != nullptr) g_error_free(error);
        delete tried;
      },
      made);
}

void StatusNotifierKit::called(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant*, GDBusMethodInvocation* invocation, void*) {
  // The item is a menu: hosts open it themselves, and a click on the icon asks for nothing else.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierKit::property(GDBusConnection*, const char*, const char*, const char*,
                                      const char* name, GError**, void* kit) {
  auto& self = *static_cast<StatusNotifierKit*>(kit);
  std::string_view is(name);
  if (is == "Category") return g_variant_new_string("ApplicationStatus");
  if (is == "Id") return g_variant_new_string(kItemId);
  // Hosts show the title as the item's tooltip when they read no ToolTip.
  if (is == "Title") return g_variant_new_string(self.tooltip_.c_str());
  if (is == "Status") return g_variant_new_string("Active");
  if (is == "WindowId") return g_variant_new_int32(0);
  if (is == "IconPixmap") return pixmaps(self.icon_);
  if (is == "OverlayIconPixmap" || is == "AttentionIconPixmap") return noPixmaps();
  if (is == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), self.tooltip_.c_str(), "");
  }
  if (is == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (is == "Menu") return g_variant_new_object_path(kMenuPath);
  return g_variant_new_string("");
}

void StatusNotifierKit::announce(const char* signal) {
  if (!statusItem_) return;
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
}

void StatusNotifierKit::setIcon(const unsigned char* bytes, std::size_t count, bool) {
  // Hosts here never recolour an item's pixels, so the template flag has nothing to change.
  onMain([&] {
    // An image that does not decode leaves the icon as it was.
    auto decoded = decodePng(bytes, count);
    if (!decoded) return;
    icon_ = std::move(decoded);
    announce("NewIcon");
  });
}

void StatusNotifierKit::setTooltip(const std::string& text) {
  onMain([&] {
    tooltip_ = valid(text);
    announce("NewTitle");
    announce("NewToolTip");
  });
}

void StatusNotifierKit::createMenu() {
  onMain([&] {
    if (menuAttached_) return;
    menuAttached_ = true;
    if (server_ != nullptr) dbusmenu_server_set_root(server_, root_);
  });
}

MenuItem* StatusNotifierKit::append(const std::string& title, const std::string& tooltip,
                                    bool checkable, bool checked) {
  MenuItem* made = nullptr;
  onMain([&] {
    auto item = std::make_unique<MenuItem>();
    item->id = ++ids_;
    item->title = title;
    item->tooltip = tooltip;
    item->checkable = checkable;
    item->checked = checked;
    auto entry = std::make_unique<Entry>();
    entry->id = item->id;
    entry->item = item.get();
    entry->kit = this;
    entry->node = dbusmenu_menuitem_new_with_id(static_cast<gint>(item->id));
    if (checkable) {
      dbusmenu_menuitem_property_set(entry->node, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                     DBUSMENU_MENUITEM_TOGGLE_CHECK);
    }
    sync(*entry);
    g_signal_connect(entry->node, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(&StatusNotifierKit::activated), entry.get());
    dbusmenu_menuitem_child_append(root_, entry->node);
    made = item.get();
    items_.push_back(std::move(item));
    entries_.push_back(std::move(entry));
  });
  return made;
}

MenuItem* StatusNotifierKit::addItem(const std::string& title, const std::string& tooltip) {
  return append(title, tooltip, false, false);
}

MenuItem* StatusNotifierKit::addCheckboxItem(const std::string& title, const std::string& tooltip,
                                             bool checked) {
  return append(title, tooltip, true, checked);
}

void StatusNotifierKit::setClickHandler(MenuItem* item, ClickHandler handler) {
  onMain([&] { item->clicked = std::move(handler); });
}

void StatusNotifierKit::updateItem(MenuItem* item) {
  onMain([&] {
    for (const auto& entry : entries_)
      if (entry->id == item->id) sync(*entry);
  });
}

void StatusNotifierKit::sync(const Entry& entry) {
  const MenuItem& item = *entry.item;
  // The library sends only what changed, gathered into one ItemsPropertiesUpdated.
  dbusmenu_menuitem_property_set(entry.node, DBUSMENU_MENUITEM_PROP_LABEL,
                                 label(item.title).c_str());
  // The menu protocol has no tooltip of its own; the description is what hosts read out.
  if (item.tooltip.empty()) {
    dbusmenu_menuitem_property_remove(entry.node, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC);
  } else {
    dbusmenu_menuitem_property_set(entry.node, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC,
                                   valid(item.tooltip).c_str());
  }
  dbusmenu_menuitem_property_set_bool(entry.node, DBUSMENU_MENUITEM_PROP_ENABLED, !item.disabled);
  if (item.checkable) {
    dbusmenu_menuitem_property_set_int(entry.node, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       item.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                    : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
}

void StatusNotifierKit::activated(DbusmenuMenuitem*, unsigned, void* data) {
  auto& entry = *static_cast<Entry*>(data);
  // A host may send a click for an entry it showed greyed; it cannot be chosen.
  if (entry.item->disabled) return;
  // Measured from the handler's return: clicks queued while it ran are repeats too.
  auto now = std::chrono::steady_clock::now();
  if (entry.handled != std::chrono::steady_clock::time_point{} &&
      now - entry.handled < kRepeatClick) {
    return;
  }
  // A copy: the handler may replace itself.
  auto handler = entry.item->clicked;
  if (!handler) return;
  handler();
  entry.handled = std::chrono::steady_clock::now();
}

void StatusNotifierKit::addSeparator() {
  onMain([&] {
    auto entry = std::make_unique<Entry>();
    entry->id = ++ids_;
    entry->kit = this;
    entry->node = dbusmenu_menuitem_new_with_id(static_cast<gint>(entry->id));
    dbusmenu_menuitem_property_set(entry->node, DBUSMENU_MENUITEM_PROP_TYPE,
                                   DBUSMENU_CLIENT_TYPES_SEPARATOR);
    dbusmenu_menuitem_child_append(root_, entry->node);
    entries_.push_back(std::move(entry));
  });
}

void StatusNotifierKit::quit() {
  // Later calls return at once, also once the loop has ended and nothing would run them.
  if (quitting_.exchange(true)) return;
  onMain([&] {
    if (running_) g_main_loop_quit(loop_);
  });
}

std::string StatusNotifierKit::busName() {
  std::string name;
  onMain([&] { name = busName_; });
  return name;
}

}  // namespace kestralon::platform

extern "C" kestralon::platform::StatusBarKit* kestralon_status_notifier_kit(
    std::atomic<std::uint32_t>* ids, bool exitProcess) {
  // Without a known bus, asking for one could launch a bus daemon that outlives the agent.
  if (!kestralon::platform::sessionBusKnown()) return nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  kestralon::platform::StatusBarKit* kit = nullptr;
  if (kestralon::platform::ownerOf(bus, kestralon::platform::kWatcher)) {
    kit = new kestralon::platform::StatusNotifierKit(bus, *ids, exitProcess);
  }
  g_object_unref(bus);
  return kit;
}
