// Compiled into each executable on its own, like the version, so that a test bundle can check for
// updates soon after it starts without a knob the shipped agent would read.
#include "agent/update/periods.h"

#ifndef KESTRALON_UPDATE_FIRST_MS
#define KESTRALON_UPDATE_FIRST_MS 120000
#endif
#ifndef KESTRALON_UPDATE_EVERY_MS
#define KESTRALON_UPDATE_EVERY_MS 86400000
#endif

namespace kestralon {

const std::chrono::milliseconds firstCheckDelay{KESTRALON_UPDATE_FIRST_MS};
const std::chrono::milliseconds checkInterval{KESTRALON_UPDATE_EVERY_MS};

}  // namespace kestralon
