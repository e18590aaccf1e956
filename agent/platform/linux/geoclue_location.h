// The location manager over the geoclue daemon's D-Bus API on the system bus, built into a module
// of its own. It talks to the bus on a thread of its own and hands every callback to the main
// thread through the main queue.
#pragma once

#include "agent/platform/dispatch.h"
#include "agent/platform/location.h"

namespace kestralon::platform {

// The desktop ID the daemon knows the agent by, the name of its desktop entries.
inline constexpr const char* kGeoclueDesktopId = "app.kestralon.agent";

}  // namespace kestralon::platform

// The module's one export: a new manager whose callbacks go through the queue, which must outlive
// it. Null when it cannot be made.
extern "C" kestralon::platform::LocationManager* kestralon_geoclue_location(
    kestralon::platform::MainQueue* queue);
