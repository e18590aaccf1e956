// Reading the sign-in form: URL-encoded fields and the request's content type.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestralon {

// Field name → its first value.
using FormFields = std::map<std::string, std::string>;

// Decodes application/x-www-form-urlencoded text ("+" is a space). None when a "%" is not
// followed by two hexadecimal digits.
std::optional<FormFields> parseForm(std::string_view text);

// The media type of a Content-Type value in lower case ("type/subtype"), empty for an empty
// value; none when the value is malformed.
std::optional<std::string> mediaType(std::string_view contentType);

}  // namespace kestralon
