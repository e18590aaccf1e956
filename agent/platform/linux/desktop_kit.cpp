/*
 * Chooses and loads the status-bar kit at run time from a bundled module. It tries the
 * StatusNotifier module first when the session bus is known, and then the GTK module when a
 * display is present. Each kit comes from a factory function looked up by name, and adopt ties the
 * queue's lifetime to the kit's.
 */
#include "agent/platform/linux/desktop_kit.h"

#include "agent/base/paths.h"
#include "agent/platform/diagnostic.h"
#include "agent/platform/linux/bundled_module.h"
#include "agent/platform/linux/gtk_kit.h"
#include "agent/platform/linux/status_notifier_kit.h"

namespace kestralon::platform {
namespace {

// The queue is an aliasing shared_ptr: it points at the kit's own main queue but owns the kit, so
// holding the queue alone keeps the kit alive. A null kit gives an empty DesktopKit.
DesktopKit adopt(StatusBarKit* made) {
  DesktopKit desktop;
  if (made == nullptr) return desktop;
  desktop.kit.reset(made);
  desktop.queue = std::shared_ptr<MainQueue>(desktop.kit, &made->mainQueue());
  return desktop;
}

}  // namespace

bool displayPresent() {
  return !envText("DISPLAY").empty() || !envText("WAYLAND_DISPLAY").empty();
}

std::string bundledStatusNotifierModule() {
  return bundledModule("libkestralon-statusnotifier.so");
}

std::string bundledGtkModule() {
  return bundledModule("libkestralon-gtk.so");
}

DesktopKit loadDesktopKit(const std::string& statusNotifierModule, const std::string& gtkModule) {
  // A panel that hosts StatusNotifier items is served over the bus alone: no toolkit is mapped.
  if (sessionBusKnown()) {
    auto make = reinterpret_cast<decltype(&kestralon_status_notifier_kit)>(
        moduleFunction(statusNotifierModule, "kestralon_status_notifier_kit"));
    // A null result from the StatusNotifier factory falls through to the display check and GTK
    // rather than ending the search.
    if (auto desktop = adopt(make != nullptr ? make(&menuItemIds, true) : nullptr); desktop.kit) {
      return desktop;
    }
  }
  // Without a display the toolkit is never mapped: an idle headless agent stays small.
  if (!displayPresent()) return {};
  auto make = reinterpret_cast<decltype(&kestralon_gtk_kit)>(
      moduleFunction(gtkModule, "kestralon_gtk_kit"));
  if (make == nullptr) return {};
  auto diagnostics = reinterpret_cast<decltype(&kestralon_gtk_diagnostics)>(
      moduleFunction(gtkModule, "kestralon_gtk_diagnostics"));
  // When the module exports a diagnostics hook, it is installed before the factory runs, so it is
  // already in place during that call.
  if (diagnostics != nullptr) diagnostics(&diagnostic);
  auto desktop = adopt(make(&menuItemIds, true));
  if (!desktop.kit) {
    diagnostic("the desktop kit could not open the display: the status item is not shown");
  }
  return desktop;
}

}  // namespace kestralon::platform
