#include "agent/tray/menu.h"

namespace kestralon {

// The menu is built by a later change; until then the status item stays empty.
void onReady() {}

}  // namespace kestralon
