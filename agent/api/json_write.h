// The JSON the agent sends: compact, keys in byte order, HTML-safe escapes.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "agent/base/result.h"

namespace kestralon {

// The encoded value, or why it cannot be encoded (a number that is not finite).
Result<std::string> encodeJSON(const nlohmann::json& value);

}  // namespace kestralon
