// The status item's menu and its click handlers.
#pragma once

namespace kestralon {

// Builds the status item and its menu once the status-bar loop runs (on a worker of the kit).
void onReady();

}  // namespace kestralon
