// Compiled into each executable on its own, so one build can make bundles of several versions
// (and a benchmark bundle with a short report period).
#include "agent/main/version.h"

#include "agent/main/beacon.h"

#ifndef KESTRALON_VERSION
#error KESTRALON_VERSION must be defined
#endif

#ifndef KESTRALON_REPORT_PERIOD_MS
#define KESTRALON_REPORT_PERIOD_MS 300000
#endif

namespace kestralon {

const std::string_view Version = KESTRALON_VERSION;
const std::chrono::milliseconds reportPeriod{KESTRALON_REPORT_PERIOD_MS};

}  // namespace kestralon
