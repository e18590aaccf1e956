// Small text helpers shared by the agent's units.
#pragma once

#include <string_view>

namespace kestralon {

// The text without Unicode white space at either end (tab to carriage return, next line, and the
// space, line and paragraph separators). A byte that is not valid UTF-8 is not space.
std::string_view trimSpace(std::string_view text);

// The value of a hexadecimal digit of either case; -1 for any other character.
int hexDigit(char c);

}  // namespace kestralon
