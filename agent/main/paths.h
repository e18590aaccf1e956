// Lexical path helpers.
#pragma once

#include <string>
#include <string_view>

#include "agent/platform/private_temp.h"

namespace kestralon {

// Cleans a path lexically: one separator between elements, no "." elements, ".." removes the
// element before it, no separator at the end.
std::string cleanPath(std::string_view path);

// Joins the elements with "/" and cleans the result.
std::string joinPath(std::string_view first, std::string_view second);

// The value of an environment variable, or empty text when unset.
std::string envText(const char* name);

// The value of the variable when non-empty, the fallback otherwise.
std::string envOr(const char* name, std::string_view fallback);

// The temporary directory, private to the user (see privateTempFolder), or why there is none.
platform::TempFolder tempDir();

}  // namespace kestralon
