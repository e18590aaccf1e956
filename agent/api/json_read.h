// Decoding service answers into records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestralon {

struct Field;
using Fields = std::vector<Field>;

// One member of a record: where its value goes, or the members of a nested object.
struct Field {
  std::string name;
  std::variant<std::string*, bool*, std::int64_t*, Fields> target;
};

// Fills the fields from the bytes when they form one JSON value; leaves them untouched otherwise.
// Keys match exactly, else without regard to letter case; the later of two equal keys wins; a
// value of the wrong type, or null, leaves its field as it was.
void decodeInto(std::string_view bytes, const Fields& fields);

}  // namespace kestralon
