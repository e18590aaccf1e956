// What every fuzz target shares: the input as text, and a property check that stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kestralon::fuzz {

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The length (1 to 4) of the valid UTF-8 sequence at text[at], with its code point in rune; 0 when
// none begins there. Written apart from the agent's own reader, which the properties check.
inline std::size_t utf8SequenceAt(std::string_view text, std::size_t at, std::uint32_t& rune) {
  auto c = static_cast<unsigned char>(text[at]);
  std::size_t length = c < 0x80         ? 1
                       : (c >> 5) == 6  ? 2
                       : (c >> 4) == 14 ? 3
                       : (c >> 3) == 30 ? 4
                                        : 0;
  if (length == 0 || at + length > text.size()) return 0;
  rune = length == 1 ? c : c & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xc0) != 0x80) return 0;
    rune = rune << 6 | (next & 0x3f);
  }
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kLeast[length] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return length;
}

// A broken property is a finding like a crash: libFuzzer keeps the input that broke it.
inline void check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace kestralon::fuzz
