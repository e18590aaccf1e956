// Compiled into each executable on its own, so one build can make bundles of several versions.
#include "agent/base/version.h"

#ifndef KESTRALON_VERSION
#error KESTRALON_VERSION must be defined
#endif

namespace kestralon {

const std::string_view Version = KESTRALON_VERSION;

}  // namespace kestralon
