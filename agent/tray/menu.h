// The status item's menu and its click handlers.
#pragma once

#include <atomic>

#include "agent/platform/statusbar.h"

namespace kestralon {

// The menu's items, kept for the life of the process once onReady has added them.
extern platform::MenuItem* headerItem;
extern platform::MenuItem* statusItem;
extern platform::MenuItem* connectItem;
extern platform::MenuItem* siteItem;
extern platform::MenuItem* autostartItem;
extern platform::MenuItem* quitItem;

// Set once by onReady when the last item exists; until then refreshes do nothing.
extern std::atomic<bool> trayReady;

// Builds the status item and its menu once the status-bar loop runs (on a worker of the kit),
// shows the state, and opens the sign-in page shortly after when no session is held.
void onReady();

}  // namespace kestralon
