// The JSON the agent sends: compact, keys in byte order, HTML-safe escapes.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestralon {

// The encoded value, or none when it cannot be encoded (a number that is not finite).
std::optional<std::string> encodeJSON(const nlohmann::json& value);

}  // namespace kestralon
