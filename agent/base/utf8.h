// Reading UTF-8 one character at a time: the one walk every reader of text uses.
#pragma once

#include <utf8proc.h>

#include <cstddef>
#include <string_view>

namespace kestralon {

// The length (1 to 4) of the valid UTF-8 sequence that begins at text[at], with its code point in
// rune; 0 when the byte there begins none (a stray, overlong, surrogate or cut sequence).
inline std::size_t utf8At(std::string_view text, std::size_t at, utf8proc_int32_t& rune) {
  auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                 static_cast<utf8proc_ssize_t>(text.size() - at), &rune);
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

}  // namespace kestralon
