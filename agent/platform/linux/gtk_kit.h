// The status-bar kit of a Linux desktop: GTK 3 with an Ayatana AppIndicator, or an X11 tray icon
// where no StatusNotifier host runs. Built as a module of its own (libkestralon-gtk.so) that the
// agent loads only when a display is present, so a headless agent never maps the toolkit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/platform/diagnostic.h"
#include "agent/platform/linux/glib_queue.h"
#include "agent/platform/linux/headless_kit.h"
#include "agent/platform/statusbar.h"

// Toolkit types, kept opaque so that users of this header need no toolkit headers.
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _AppIndicator AppIndicator;
typedef struct _GDBusConnection GDBusConnection;

namespace kestralon::platform {

class GtkKit : public StatusBarKit {
 public:
  // Call on the main thread after the toolkit has opened the display. ids: the process-wide
  // item id counter. exitProcess: run() ends the process after the exit callback (the agent);
  // tests keep it and let run() return.
  GtkKit(std::atomic<std::uint32_t>& ids, bool exitProcess);
  ~GtkKit() override;

  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void setIcon(const unsigned char* bytes, std::size_t count, bool isTemplate) override;
  void setTooltip(const std::string& text) override;
  void createMenu() override;
  MenuItem* addItem(const std::string& title, const std::string& tooltip) override;
  MenuItem* addCheckboxItem(const std::string& title, const std::string& tooltip,
                            bool checked) override;
  void setClickHandler(MenuItem* item, ClickHandler handler) override;
  void updateItem(MenuItem* item) override;
  void addSeparator() override;
  void quit() override;
  MainQueue& mainQueue() override { return queue_; }

  // For tests, read from the widgets on the main thread: what the menu shows now.
  std::vector<MenuEntry> entries();
  std::string tooltip();
  bool menuAttached();
  // The PNG file the indicator shows, empty before an icon was set.
  std::string iconFile();
  // True when the status item is an AppIndicator, false for the X11 tray icon.
  bool usesIndicator();
  // For tests: chooses the entry through the toolkit as the worker would. False when no entry
  // has that id.
  bool click(std::uint32_t id);

 private:
  struct Entry {
    std::uint32_t id = 0;
    GtkWidget* widget = nullptr;
    MenuItem* item = nullptr;  // none for a separator
    GtkKit* kit = nullptr;
  };

  // Runs an operation on the main thread and waits for it.
  void onMain(const std::function<void()>& operation);
  MenuItem* append(const std::string& title, const std::string& tooltip, bool checkable,
                   bool checked);
  void showStatusItem();
  void showIcon();
  void showTooltip();
  void attachMenu();
  void sync(const Entry& entry);
  static void activated(GtkWidget* widget, void* entry);
  static void connected(AppIndicator* indicator, int registered, void* kit);
  // True once a host shows the item: the indicator is registered, or a tray embeds the icon.
  bool shown();
  static int checkHost(void* kit);
  static void popUp(GtkStatusIcon* icon, void* kit);
  static void popUpAt(GtkStatusIcon* icon, unsigned button, unsigned time, void* kit);

  std::atomic<std::uint32_t>& ids_;
  bool exitProcess_;
  GlibQueue queue_;
  GtkWidget* menu_ = nullptr;
  GDBusConnection* bus_ = nullptr;  // held while an indicator shows
  AppIndicator* indicator_ = nullptr;
  GtkStatusIcon* trayIcon_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  std::string iconName_;
  std::string iconFile_;
  std::string tooltip_;
  unsigned hostCheck_ = 0;  // the pending look for a host
  bool statusItem_ = false;
  bool indicatorRegistered_ = false;
  bool menuAttached_ = false;
  bool syncing_ = false;  // the widgets are being set from the records: not a choice
  bool running_ = false;
  std::atomic<bool> quitting_{false};
  std::vector<std::unique_ptr<MenuItem>> items_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace kestralon::platform

// Where the module's diagnostic lines go (the agent's log); none are written until it is set.
extern "C" void kestralon_gtk_diagnostics(kestralon::platform::DiagnosticWriter writer);

// The module's entry point: a kit on the calling (main) thread, or null when the toolkit cannot
// open the display.
extern "C" kestralon::platform::StatusBarKit* kestralon_gtk_kit(std::atomic<std::uint32_t>* ids,
                                                                bool exitProcess);
