#include "agent/platform/linux/desktop_kit.h"

#include <cstdlib>

#include "agent/platform/diagnostic.h"
#include "agent/platform/linux/bundled_module.h"
#include "agent/platform/linux/gtk_kit.h"

namespace kestralon::platform {

bool displayPresent() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::string bundledGtkModule() {
  return bundledModule("libkestralon-gtk.so");
}

DesktopKit loadDesktopKit(const std::string& module) {
  // Without a display the toolkit is never mapped: an idle headless agent stays small.
  if (!displayPresent()) return {};
  auto make =
      reinterpret_cast<decltype(&kestralon_gtk_kit)>(moduleFunction(module, "kestralon_gtk_kit"));
  if (make == nullptr) return {};
  auto diagnostics = reinterpret_cast<decltype(&kestralon_gtk_diagnostics)>(
      moduleFunction(module, "kestralon_gtk_diagnostics"));
  if (diagnostics != nullptr) diagnostics(&diagnostic);
  StatusBarKit* made = make(&menuItemIds, true);
  if (made == nullptr) {
    diagnostic("the desktop kit could not open the display: the status item is not shown");
    return {};
  }
  DesktopKit desktop;
  desktop.kit.reset(made);
  desktop.queue = std::shared_ptr<MainQueue>(desktop.kit, &made->mainQueue());
  return desktop;
}

}  // namespace kestralon::platform
