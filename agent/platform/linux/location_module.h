// The location manager from the GeoClue module (Contents/Frameworks/libkestralon-geoclue.so), which
// holds GIO and talks to the geoclue daemon on the system bus. A process that cannot reach a system
// bus has no location service to ask, so it never loads them.
#pragma once

#include <memory>
#include <string>

#include "agent/platform/dispatch.h"
#include "agent/platform/location.h"

namespace kestralon::platform {

// Whether a system bus can be reached: the socket of DBUS_SYSTEM_BUS_ADDRESS, or the standard one
// when that is unset, is there.
bool systemBusPossible();

// Contents/Frameworks/libkestralon-geoclue.so of the running bundle.
std::string bundledGeoclueModule();

// The module's manager, delivering its callbacks through the main queue; without a system bus, or
// with a module that cannot be loaded, one for which location services are off.
std::unique_ptr<LocationManager> makeSystemLocationManager(const std::string& module,
                                                           std::shared_ptr<MainQueue> queue);

}  // namespace kestralon::platform
