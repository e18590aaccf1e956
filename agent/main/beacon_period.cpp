// Compiled into each executable on its own, like the version, so that a benchmark bundle can
// report more often than the shipped agent.
#include "agent/main/beacon.h"

#ifndef KESTRALON_REPORT_PERIOD_MS
#define KESTRALON_REPORT_PERIOD_MS 300000
#endif

namespace kestralon {

const std::chrono::milliseconds reportPeriod{KESTRALON_REPORT_PERIOD_MS};

}  // namespace kestralon
