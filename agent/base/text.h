// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>

#include "agent/base/result.h"

namespace kestralon {

// The text without Unicode white space at either end (tab to carriage return, next line, and the
// space, line and paragraph separators). A byte that is not valid UTF-8 is not space.
std::string_view trimSpace(std::string_view text);

// The value of a hexadecimal digit of either case; -1 for any other character.
int hexDigit(char c);

enum class HexCase { lower, upper };

// Two hexadecimal digits for each byte.
std::string toHex(std::string_view bytes, HexCase letters = HexCase::lower);

// The bytes that pairs of hexadecimal digits spell. Digits of the other case than `letters` are
// refused too when strict, so that only the one spelling toHex writes is read.
Result<std::string> fromHex(std::string_view hex, HexCase letters = HexCase::lower,
                            bool strict = false);

}  // namespace kestralon
