// Reading the sign-in form: URL-encoded fields and the request's content type.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "agent/base/result.h"

namespace kestralon {

// Field name → its first value.
using FormFields = std::map<std::string, std::string>;

// Decodes application/x-www-form-urlencoded text ("+" is a space). Fails when a "%" is not
// followed by two hexadecimal digits.
Result<FormFields> parseForm(std::string_view text);

// The media type of a Content-Type value in lower case ("type/subtype"), empty for an empty
// value; fails when the value is malformed.
Result<std::string> mediaType(std::string_view contentType);

}  // namespace kestralon
