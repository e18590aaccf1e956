/*
 * Trims Unicode white space from UTF-8 text by walking it with utf8At, and converts bytes to and
 * from pairs of hexadecimal digits.
 */
#include "agent/base/text.h"

#include "agent/base/utf8.h"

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
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t rune = -1;
    auto length = utf8At(text, at, rune);
    // A byte that starts no valid sequence advances by one and counts as text, so " \xFF " trims
    // to the middle byte.
    auto width = length > 0 ? length : 1;
    if (length == 0 || !isWhiteSpace(rune)) {
      // begin is set only at the first character that is not space, and end moves past each later
      // one, so inner space stays.
      if (begin == text.size()) begin = at;
      end = at + width;
    }
    at += width;
  }
  // Empty text, or text of only white space, gives an empty view.
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string toHex(std::string_view bytes, HexCase letters) {
  const char* digits = letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Result<std::string> fromHex(std::string_view hex, HexCase letters, bool strict) {
  // An odd length is refused before any digit is read.
  if (hex.size() % 2 != 0) return fail("odd number of hexadecimal digits");
  auto value = [&](char c) {
    bool otherCase = letters == HexCase::lower ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
    // With lower and strict, "Ab" is refused; without strict it reads as the byte 0xAB.
    return strict && otherCase ? -1 : hexDigit(c);
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = value(hex[i]);
    int low = value(hex[i + 1]);
    if (high < 0 || low < 0) return fail("not a hexadecimal digit");
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

}  // namespace kestralon
