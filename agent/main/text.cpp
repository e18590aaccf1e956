/*
 * Trims Unicode white space from UTF-8 text and reads hexadecimal digits.
 */
#include "agent/main/text.h"

#include <utf8proc.h>

namespace kestralon {
namespace {

// Unicode white space: tab to carriage return, next line, and the space, line and paragraph
// separators.
bool isWhiteSpace(utf8proc_int32_t rune) {
  if ((rune >= 0x09 && rune <= 0x0D) || rune == 0x85) return true;
  auto category = utf8proc_category(rune);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  // begin stays at the text's size until the first non-space rune; end moves past each later one.
  // For "  ab\n" begin is 2 and end 4, giving "ab"; text of only space leaves begin above end and
  // yields an empty view.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t rune = -1;
    auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                   static_cast<utf8proc_ssize_t>(text.size() - at), &rune);
    // An invalid byte advances one byte and counts as non-space, so it is never trimmed.
    auto width = length > 0 ? static_cast<std::size_t>(length) : 1;
    if (length <= 0 || !isWhiteSpace(rune)) {
      if (begin == text.size()) begin = at;
      end = at + width;
    }
    at += width;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kestralon
