// Picks the desktop status-bar kit: the GTK module, loaded only when a display is present.
#pragma once

#include <memory>
#include <string>

#include "agent/platform/dispatch.h"
#include "agent/platform/statusbar.h"

namespace kestralon::platform {

struct DesktopKit {
  std::shared_ptr<StatusBarKit> kit;  // none when the desktop kit cannot run here
  std::shared_ptr<MainQueue> queue;   // the queue the kit's loop services
};

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool displayPresent();

// Contents/Frameworks/libkestralon-gtk.so of the bundle that holds the running executable.
std::string bundledGtkModule();

// Loads the module and opens the display on the calling (main) thread. Empty without a display,
// or when the module, its libraries or the display cannot be had.
DesktopKit loadDesktopKit(const std::string& module);

}  // namespace kestralon::platform
