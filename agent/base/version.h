#pragma once

#include <string_view>

namespace kestralon {

// The agent's version text, fixed at build time; "dev" marks a development build.
extern const std::string_view Version;

}  // namespace kestralon
