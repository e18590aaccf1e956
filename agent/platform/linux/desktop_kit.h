// Picks the desktop status-bar kit: the StatusNotifier module when a watcher is on the session
// bus, else the GTK module when a display is present. Neither is loaded on a headless machine.
#pragma once

#include <memory>
#include <string>

#include "agent/platform/dispatch.h"
#include "agent/platform/linux/session_bus.h"
#include "agent/platform/statusbar.h"

namespace kestralon::platform {

struct DesktopKit {
  std::shared_ptr<StatusBarKit> kit;  // none when no desktop kit can run here
  std::shared_ptr<MainQueue> queue;   // the queue the kit's loop services
};

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool displayPresent();

// Contents/Frameworks/libkestralon-statusnotifier.so and libkestralon-gtk.so of the bundle that
// holds the running executable.
std::string bundledStatusNotifierModule();
std::string bundledGtkModule();

// On the calling (main) thread: a watcher on a known session bus → the StatusNotifier kit; else
// a display → the GTK kit (X11 tray icons); else, or when the module, its libraries, the bus or
// the display cannot be had, empty (headless).
DesktopKit loadDesktopKit(const std::string& statusNotifierModule, const std::string& gtkModule);

}  // namespace kestralon::platform
