// Putting a copy of a bundle in place of another in one step.
#pragma once

#include <optional>
#include <string>

namespace kestralon {

// Copies the bundle at source with `ditto` into a temporary folder beside destination, then
// swaps it into place, so that destination always holds either the old bundle or the new one.
// The error text, or none.
std::optional<std::string> replaceBundle(const std::string& source, const std::string& destination);

}  // namespace kestralon
