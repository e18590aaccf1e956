// Ordering of version texts.
#pragma once

#include <string_view>

namespace kestralon {

// True when a is a higher version than b. Versions are compared part by part at the dots, each
// part as a signed 64-bit number (clamped to that range; not a number, or missing, counts as 0).
bool newer(std::string_view a, std::string_view b);

}  // namespace kestralon
