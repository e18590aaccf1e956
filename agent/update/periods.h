// How long the updater waits, fixed at build time for each executable.
#pragma once

#include <chrono>

namespace kestralon {

// From the updater's start to the first check (120 s).
extern const std::chrono::milliseconds firstCheckDelay;
// From the end of one check to the start of the next (24 h).
extern const std::chrono::milliseconds checkInterval;

}  // namespace kestralon
