#include "agent/update/updater.h"

namespace kestralon {

// Updates come later.
void updater() {}

}  // namespace kestralon
