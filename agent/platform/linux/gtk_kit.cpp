#include "agent/platform/linux/gtk_kit.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "agent/base/files.h"
#include "agent/platform/linux/session_bus.h"

namespace kestralon::platform {
namespace {

constexpr const char* kIndicatorId = "Kestralon";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// How long a host may take to show the item before the log says it has none.
constexpr unsigned kHostWaitSeconds = 5;

DiagnosticWriter moduleDiagnostics = nullptr;

// The session bus when a StatusNotifier watcher owns its name there, so an indicator is shown;
// null otherwise. The caller keeps the reference: dropping the last one while the indicator
// gets the same shared connection on a worker of its own leaves the indicator without one.
GDBusConnection* statusNotifierBus() {
  // Without a known bus, asking for one could launch a bus daemon that outlives the agent.
  if (!kestralon::platform::sessionBusKnown()) return nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  if (owned) return bus;
  g_object_unref(bus);
  return nullptr;
}

// A private folder for the icon file, which the indicator's host reads by name.
std::string iconFolder() {
  for (const gchar* base : {g_get_user_runtime_dir(), g_get_user_data_dir()}) {
    gchar* dir = g_build_filename(base, "kestralon", nullptr);
    std::string made = dir;
    g_free(dir);
    if (g_mkdir_with_parents(made.c_str(), 0700) == 0 && ::chmod(made.c_str(), 0700) == 0) {
      return made;
    }
  }
  return "";
}

// Writes the icon as PNG under a name taken from its bytes (hosts cache icons by name); the
// path, or empty when it cannot be written.
std::string writeIcon(GdkPixbuf* icon, const std::string& name) {
  auto folder = iconFolder();
  if (folder.empty()) return "";
  auto path = folder + "/" + name + ".png";
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) return path;
  auto partial = path + ".part";
  if (!gdk_pixbuf_save(icon, partial.c_str(), "png", nullptr, nullptr) ||
      std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    return "";
  }
  return path;
}

std::string iconName(const unsigned char* bytes, std::size_t count) {
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, bytes, count);
  std::string name = std::string("kestralon-") + std::string(digest).substr(0, 16);
  g_free(digest);
  return name;
}

// The X11 tray icon, where no StatusNotifier host runs.
#pragma GCC diagnostic push
// GtkStatusIcon is deprecated, yet it is what plain panels without StatusNotifier still host.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

GtkStatusIcon* trayIconNew(GCallback popUp, GCallback popUpAt, gpointer kit) {
  GtkStatusIcon* icon = gtk_status_icon_new();
  gtk_status_icon_set_name(icon, kIndicatorId);
  gtk_status_icon_set_title(icon, kIndicatorId);
  g_signal_connect(icon, "activate", popUp, kit);
  g_signal_connect(icon, "popup-menu", popUpAt, kit);
  gtk_status_icon_set_visible(icon, TRUE);
  return icon;
}

void trayIconImage(GtkStatusIcon* icon, GdkPixbuf* image) {
  gtk_status_icon_set_from_pixbuf(icon, image);
}

void trayIconTooltip(GtkStatusIcon* icon, const std::string& text) {
  gtk_status_icon_set_tooltip_text(icon, text.c_str());
}

bool trayIconEmbedded(GtkStatusIcon* icon) {
  return gtk_status_icon_is_embedded(icon);
}

#pragma GCC diagnostic pop

}  // namespace

GtkKit::GtkKit(std::atomic<std::uint32_t>& ids, bool exitProcess)
    : ids_(ids), exitProcess_(exitProcess) {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
}

GtkKit::~GtkKit() {
  if (hostCheck_ != 0) g_source_remove(hostCheck_);
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (bus_ != nullptr) g_object_unref(bus_);
  if (trayIcon_ != nullptr) g_object_unref(trayIcon_);
  if (icon_ != nullptr) g_object_unref(icon_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void GtkKit::onMain(const std::function<void()>& operation) {
  queue_.wait(operation);
}

void GtkKit::run(std::function<void()> onReady, std::function<void()> onExit) {
  queue_.loopStarts();
  showStatusItem();
  queue_.async([onReady = std::move(onReady)] {
    std::thread([onReady] {
      if (onReady) onReady();
    }).detach();
  });
  running_ = true;
  if (!quitting_) gtk_main();
  running_ = false;
  queue_.loopEnded();
  if (onExit) onExit();
  if (!exitProcess_) return;
  // Workers may still run: the process ends at once, without static destructors.
  endProcess(0);
}

void GtkKit::showStatusItem() {
  bus_ = statusNotifierBus();
  if (bus_ != nullptr) {
    indicator_ = app_indicator_new(kIndicatorId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(indicator_, "connection-changed", G_CALLBACK(&GtkKit::connected), this);
  } else {
    trayIcon_ = trayIconNew(G_CALLBACK(&GtkKit::popUp), G_CALLBACK(&GtkKit::popUpAt), this);
  }
  statusItem_ = true;
  showIcon();
  showTooltip();
  if (menuAttached_) attachMenu();
  // Asked once: on a desktop with no tray at all (a Wayland session, GNOME without its
  // extension) the item would otherwise be missing without a word.
  hostCheck_ = g_timeout_add_seconds(kHostWaitSeconds, &GtkKit::checkHost, this);
}

bool GtkKit::shown() {
  if (indicator_ != nullptr) return indicatorRegistered_;
  return trayIcon_ != nullptr && trayIconEmbedded(trayIcon_);
}

int GtkKit::checkHost(void* kit) {
  auto& self = *static_cast<GtkKit*>(kit);
  self.hostCheck_ = 0;
  if (!self.shown() && moduleDiagnostics != nullptr) {
    moduleDiagnostics(
        "the status item has no host to show in: no StatusNotifier host and no XEmbed tray");
  }
  return G_SOURCE_REMOVE;
}

void GtkKit::popUp(GtkStatusIcon*, void* kit) {
  auto& self = *static_cast<GtkKit*>(kit);
  if (self.menuAttached_) gtk_menu_popup_at_pointer(GTK_MENU(self.menu_), nullptr);
}

void GtkKit::popUpAt(GtkStatusIcon* icon, unsigned, unsigned, void* kit) {
  popUp(icon, kit);
}

void GtkKit::setIcon(const unsigned char* bytes, std::size_t count, bool) {
  // Panels here never recolour a status icon, so the template flag has nothing to change.
  onMain([&] {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool written = gdk_pixbuf_loader_write(loader, bytes, count, nullptr);
    bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    // An image that does not decode leaves the icon as it was.
    GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (image != nullptr) {
      if (icon_ != nullptr) g_object_unref(icon_);
      icon_ = GDK_PIXBUF(g_object_ref(image));
      iconFile_.clear();
      iconName_ = iconName(bytes, count);
    }
    g_object_unref(loader);
    if (image != nullptr) showIcon();
  });
}

void GtkKit::showIcon() {
  if (!statusItem_ || icon_ == nullptr) return;
  if (trayIcon_ != nullptr) {
    trayIconImage(trayIcon_, icon_);
    return;
  }
  if (iconFile_.empty()) iconFile_ = writeIcon(icon_, iconName_);
  if (iconFile_.empty()) return;
  gchar* folder = g_path_get_dirname(iconFile_.c_str());
  app_indicator_set_icon_theme_path(indicator_, folder);
  g_free(folder);
  app_indicator_set_icon_full(indicator_, iconName_.c_str(), kIndicatorId);
}

void GtkKit::setTooltip(const std::string& text) {
  onMain([&] {
    tooltip_ = text;
    showTooltip();
  });
}

void GtkKit::showTooltip() {
  if (!statusItem_) return;
  if (trayIcon_ != nullptr) trayIconTooltip(trayIcon_, tooltip_);
  // An indicator has no tooltip of its own; hosts show its title instead. The library announces
  // a new title on the bus at once, so it waits until the indicator is registered there.
  if (indicator_ != nullptr && indicatorRegistered_) {
    app_indicator_set_title(indicator_, tooltip_.c_str());
  }
}

void GtkKit::connected(AppIndicator*, int registered, void* kit) {
  auto& self = *static_cast<GtkKit*>(kit);
  self.indicatorRegistered_ = registered != 0;
  self.showTooltip();
}

void GtkKit::createMenu() {
  onMain([&] {
    if (menuAttached_) return;
    menuAttached_ = true;
    if (statusItem_) attachMenu();
  });
}

void GtkKit::attachMenu() {
  // The tray icon pops the menu up from its click signals once it is attached.
  if (indicator_ != nullptr) app_indicator_set_menu(indicator_, GTK_MENU(menu_));
}

MenuItem* GtkKit::append(const std::string& title, const std::string& tooltip, bool checkable,
                         bool checked) {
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
    entry->widget = checkable ? gtk_check_menu_item_new_with_label(title.c_str())
                              : gtk_menu_item_new_with_label(title.c_str());
    sync(*entry);
    g_signal_connect(entry->widget, "activate", G_CALLBACK(&GtkKit::activated), entry.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry->widget);
    gtk_widget_show(entry->widget);
    made = item.get();
    items_.push_back(std::move(item));
    entries_.push_back(std::move(entry));
  });
  return made;
}

MenuItem* GtkKit::addItem(const std::string& title, const std::string& tooltip) {
  return append(title, tooltip, false, false);
}

MenuItem* GtkKit::addCheckboxItem(const std::string& title, const std::string& tooltip,
                                  bool checked) {
  return append(title, tooltip, true, checked);
}

void GtkKit::setClickHandler(MenuItem* item, ClickHandler handler) {
  onMain([&] { item->clicked = std::move(handler); });
}

void GtkKit::updateItem(MenuItem* item) {
  onMain([&] {
    for (const auto& entry : entries_)
      if (entry->id == item->id) sync(*entry);
  });
}

void GtkKit::sync(const Entry& entry) {
  const MenuItem& item = *entry.item;
  syncing_ = true;
  gtk_menu_item_set_label(GTK_MENU_ITEM(entry.widget), item.title.c_str());
  gtk_widget_set_tooltip_text(entry.widget, item.tooltip.empty() ? nullptr : item.tooltip.c_str());
  gtk_widget_set_sensitive(entry.widget, !item.disabled);
  if (GTK_IS_CHECK_MENU_ITEM(entry.widget)) {
    // Emits "activate" when the mark changes: syncing_ keeps that from counting as a choice.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry.widget), item.checked);
  }
  syncing_ = false;
}

void GtkKit::activated(GtkWidget*, void* data) {
  const auto& entry = *static_cast<Entry*>(data);
  GtkKit& kit = *entry.kit;
  if (kit.syncing_) return;
  // The toolkit flips the mark on a choice; the mark follows the record, which the handler sets.
  if (entry.item->checkable) kit.sync(entry);
  // A copy: the handler may replace itself.
  auto handler = entry.item->clicked;
  if (handler && !entry.item->disabled) handler();
}

void GtkKit::addSeparator() {
  onMain([&] {
    auto entry = std::make_unique<Entry>();
    entry->id = ++ids_;
    entry->kit = this;
    entry->widget = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry->widget);
    gtk_widget_show(entry->widget);
    entries_.push_back(std::move(entry));
  });
}

void GtkKit::quit() {
  // Later calls return at once, also once the loop has ended and nothing would run them.
  if (quitting_.exchange(true)) return;
  onMain([&] {
    if (running_) gtk_main_quit();
  });
}

std::vector<MenuEntry> GtkKit::entries() {
  std::vector<MenuEntry> shown;
  onMain([&] {
    for (const auto& entry : entries_) {
      if (entry->item == nullptr) {
        shown.push_back({entry->id, true, "", "", false, false});
        continue;
      }
      MenuEntry one;
      one.id = entry->id;
      one.title = gtk_menu_item_get_label(GTK_MENU_ITEM(entry->widget));
      gchar* tip = gtk_widget_get_tooltip_text(entry->widget);
      one.tooltip = tip != nullptr ? tip : "";
      g_free(tip);
      one.enabled = gtk_widget_get_sensitive(entry->widget);
      one.checked = GTK_IS_CHECK_MENU_ITEM(entry->widget) &&
                    gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(entry->widget));
      shown.push_back(one);
    }
  });
  return shown;
}

std::string GtkKit::tooltip() {
  std::string shown;
  onMain([&] {
    if (indicator_ != nullptr) {
      const gchar* title = app_indicator_get_title(indicator_);
      shown = title != nullptr ? title : "";
    } else {
      shown = tooltip_;
    }
  });
  return shown;
}

bool GtkKit::menuAttached() {
  bool attached = false;
  onMain([&] {
    attached = indicator_ != nullptr ? app_indicator_get_menu(indicator_) == GTK_MENU(menu_)
                                     : menuAttached_ && statusItem_;
  });
  return attached;
}

std::string GtkKit::iconFile() {
  std::string file;
  onMain([&] { file = iconFile_; });
  return file;
}

bool GtkKit::usesIndicator() {
  bool indicator = false;
  onMain([&] { indicator = indicator_ != nullptr; });
  return indicator;
}

bool GtkKit::click(std::uint32_t id) {
  GtkWidget* widget = nullptr;
  onMain([&] {
    for (const auto& entry : entries_)
      if (entry->id == id && entry->item != nullptr) widget = entry->widget;
  });
  if (widget == nullptr) return false;
  queue_.async([widget] {
    // A disabled entry cannot be chosen.
    if (gtk_widget_is_sensitive(widget)) gtk_menu_item_activate(GTK_MENU_ITEM(widget));
  });
  return true;
}

}  // namespace kestralon::platform

extern "C" void kestralon_gtk_diagnostics(kestralon::platform::DiagnosticWriter writer) {
  kestralon::platform::moduleDiagnostics = writer;
}

namespace {

// The agent has no terminal and its worker no use for the toolkit's diagnostics: GDK's critical
// about thawing updates comes whenever an XEmbed tray maps the icon's window itself, and the
// accessibility bridge warns on a desktop without its bus. Only a fatal error is still printed,
// as it ends the process.
GLogWriterOutput quietWriter(GLogLevelFlags level, const GLogField* fields, gsize count,
                             gpointer data) {
  if ((level & G_LOG_LEVEL_ERROR) == 0) return G_LOG_WRITER_HANDLED;
  return g_log_writer_default(level, fields, count, data);
}

}  // namespace

extern "C" kestralon::platform::StatusBarKit* kestralon_gtk_kit(std::atomic<std::uint32_t>* ids,
                                                                bool exitProcess) {
  // Set once, before the toolkit can say anything.
  static std::once_flag quiet;
  std::call_once(quiet, [] { g_log_set_writer_func(quietWriter, nullptr, nullptr); });
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return new kestralon::platform::GtkKit(*ids, exitProcess);
}
