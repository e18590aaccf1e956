#include "agent/tray/status.h"

namespace kestralon {

// The menu is not built yet in this build: nothing to refresh.
void refreshTray() {}

}  // namespace kestralon
