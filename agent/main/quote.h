// Quoting of texts for the check run's state line.
#pragma once

#include <string>
#include <string_view>

namespace kestralon {

// The text in double quotes: printable characters as they are, a backslash before '"' and '\\',
// \a \b \f \n \r \t \v, \xHH for other control characters and for bytes that are not valid
// UTF-8, \uHHHH or \UHHHHHHHH for other characters that are not printable.
std::string quotedText(std::string_view text);

}  // namespace kestralon
