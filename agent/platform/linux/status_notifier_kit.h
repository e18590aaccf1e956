// The status-bar kit of a Linux desktop whose panel hosts StatusNotifier items: the item and its
// menu are served on the session bus with GIO alone (the menu through libdbusmenu-glib), so the
// process maps no toolkit and no GL stack. Built as a module of its own
// (libkestralon-statusnotifier.so) that the agent loads only when a session bus is known.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/platform/linux/glib_queue.h"
#include "agent/platform/linux/png_pixels.h"
#include "agent/platform/statusbar.h"

// Library types, kept opaque so that users of this header need no library headers.
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;
typedef struct _GError GError;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace kestralon::platform {

class StatusNotifierKit : public StatusBarKit {
 public:
  // Call on the main thread. bus: the session bus, on which a watcher was seen. ids: the
  // process-wide item id counter. exitProcess: run() ends the process after the exit callback
  // (the agent); tests keep it and let run() return.
  StatusNotifierKit(GDBusConnection* bus, std::atomic<std::uint32_t>& ids, bool exitProcess);
  ~StatusNotifierKit() override;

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

  // The name the item is known by on the bus, once run() has made it.
  std::string busName();

 private:
  struct Entry {
    std::uint32_t id = 0;
    DbusmenuMenuitem* node = nullptr;
    MenuItem* item = nullptr;  // none for a separator
    StatusNotifierKit* kit = nullptr;
    // When its handler last returned.
    std::chrono::steady_clock::time_point handled{};
  };

  // Runs an operation on the main thread and waits for it.
  void onMain(const std::function<void()>& operation);
  MenuItem* append(const std::string& title, const std::string& tooltip, bool checkable,
                   bool checked);
  void showStatusItem();
  void announce(const char* signal);
  // Tells the watcher of the item; retried while a watcher that has just started cannot answer.
  void registerItem(int attempt);
  void sync(const Entry& entry);
  static void activated(DbusmenuMenuitem* node, unsigned timestamp, void* entry);
  static void watcherAppeared(GDBusConnection* bus, const char* name, const char* owner, void* kit);
  static void watcherVanished(GDBusConnection* bus, const char* name, void* kit);
  static void called(GDBusConnection* bus, const char* sender, const char* path,
                     const char* interface, const char* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation, void* kit);
  static GVariant* property(GDBusConnection* bus, const char* sender, const char* path,
                            const char* interface, const char* name, GError** error, void* kit);

  GDBusConnection* bus_;
  std::atomic<std::uint32_t>& ids_;
  bool exitProcess_;
  GlibQueue queue_;
  GMainLoop* loop_ = nullptr;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::string busName_;
  std::string watcherOwner_;  // the watcher's unique name, empty while none is there
  // Counts the watcher's appearances: only the latest one's registration is retried.
  unsigned appearance_ = 0;
  // Expires with the kit: a registration answer or retry that comes later leaves it alone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  unsigned object_ = 0;
  unsigned watch_ = 0;
  std::optional<Pixmap> icon_;
  std::string tooltip_;
  bool statusItem_ = false;
  bool menuAttached_ = false;
  bool running_ = false;
  std::atomic<bool> quitting_{false};
  std::vector<std::unique_ptr<MenuItem>> items_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace kestralon::platform

// The module's entry point: a kit on the calling (main) thread, or null when no session bus is
// known or no StatusNotifier watcher is on it.
extern "C" kestralon::platform::StatusBarKit* kestralon_status_notifier_kit(
    std::atomic<std::uint32_t>* ids, bool exitProcess);
