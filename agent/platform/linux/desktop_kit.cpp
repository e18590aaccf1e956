#include "agent/platform/linux/desktop_kit.h"

#include <sys/stat.h>

#include <cstdlib>

#include "agent/platform/diagnostic.h"
#include "agent/platform/linux/bundled_module.h"
#include "agent/platform/linux/gtk_kit.h"
#include "agent/platform/linux/status_notifier_kit.h"

namespace kestralon::platform {
namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

DesktopKit adopt(StatusBarKit* made) {
  DesktopKit desktop;
  if (made == nullptr) return desktop;
  desktop.kit.reset(made);
  desktop.queue = std::shared_ptr<MainQueue>(desktop.kit, &made->mainQueue());
  return desktop;
}

}  // namespace

bool displayPresent() {
  return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
}

bool sessionBusKnown() {
  if (isSet("DBUS_SESSION_BUS_ADDRESS")) return true;
  // Where the bus library looks when no address is set.
  if (!isSet("XDG_RUNTIME_DIR")) return false;
  std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/bus";
  struct stat info {};
  return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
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
  if (diagnostics != nullptr) diagnostics(&diagnostic);
  auto desktop = adopt(make(&menuItemIds, true));
  if (!desktop.kit) {
    diagnostic("the desktop kit could not open the display: the status item is not shown");
  }
  return desktop;
}

}  // namespace kestralon::platform
