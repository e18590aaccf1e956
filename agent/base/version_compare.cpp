#include "agent/base/version_compare.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace kestralon {
namespace {

// An optional sign then digits only; anything else is 0. Beyond the range it is the nearest limit.
std::int64_t partValue(std::string_view part) {
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  // The magnitude stops at 2^63, which already reaches past both limits.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<std::uint64_t>(c - '0');
    magnitude = magnitude > (kCap - digit) / 10 ? kCap : magnitude * 10 + digit;
  }
  if (negative) {
    return magnitude >= kCap ? std::numeric_limits<std::int64_t>::min()
                             : -static_cast<std::int64_t>(magnitude);
  }
  return magnitude >= kCap ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(magnitude);
}

// An empty text is one empty part.
std::vector<std::string_view> parts(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = text.find('.');
    out.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

bool newer(std::string_view a, std::string_view b) {
  auto aParts = parts(a);
  auto bParts = parts(b);
  for (std::size_t i = 0; i < std::max(aParts.size(), bParts.size()); ++i) {
    std::int64_t aValue = i < aParts.size() ? partValue(aParts[i]) : 0;
    std::int64_t bValue = i < bParts.size() ? partValue(bParts[i]) : 0;
    if (aValue != bValue) return aValue > bValue;
  }
  return false;
}

}  // namespace kestralon
