// The menu's status texts, following the agent state.
#pragma once

namespace kestralon {

// Rewrites the header, status and connect titles and the tooltip from the state.
// Does nothing until the menu exists. Never call it with the state lock held.
void refreshTray();

}  // namespace kestralon
