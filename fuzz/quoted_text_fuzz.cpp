// The %q quoting of the check run's state line, on texts of any bytes.
//
// Properties: the quoted text is valid UTF-8 in double quotes with no control character in it,
// and a %q reader (written here from the quoting's rules) gives back the original bytes.
#include <optional>
#include <string>

#include "agent/main/quote.h"
#include "fuzz/fuzz_check.h"

namespace {

using kestralon::fuzz::check;

void appendUtf8(std::string& out, std::uint32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xc0 | rune >> 6);
    out += static_cast<char>(0x80 | (rune & 0x3f));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xe0 | rune >> 12);
    out += static_cast<char>(0x80 | (rune >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (rune & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | rune >> 18);
    out += static_cast<char>(0x80 | (rune >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (rune >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (rune & 0x3f));
  }
}

std::optional<std::uint32_t> hexValue(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;  // the quoting writes lower-case digits only
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Reads a quoted text back; none when it is not one.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  auto text = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    std::size_t width = 0;
    switch (text[i]) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      case 'x':
        width = 2;
        break;
      case 'u':
        width = 4;
        break;
      case 'U':
        width = 8;
        break;
      default:
        return std::nullopt;
    }
    if (i + width >= text.size()) return std::nullopt;
    auto value = hexValue(text.substr(i + 1, width));
    if (!value) return std::nullopt;
    if (width == 2) {
      out += static_cast<char>(*value);
    } else {
      if (*value > 0x10ffff || (*value >= 0xd800 && *value <= 0xdfff)) return std::nullopt;
      appendUtf8(out, *value);
    }
    i += width;
  }
  return out;
}

bool validUtf8WithoutControls(std::string_view text) {
  std::uint32_t rune = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto length = kestralon::fuzz::utf8SequenceAt(text, i, rune);
    // The C0 and C1 controls and DEL are written as escapes.
    if (length == 0 || rune < 0x20 || (rune >= 0x7f && rune < 0xa0)) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = kestralon::fuzz::textOf(data, size);
  auto quoted = kestralon::quotedText(text);
  check(validUtf8WithoutControls(quoted), "the quoted text is valid UTF-8 without controls");
  auto back = unquote(quoted);
  check(back.has_value(), "the quoted text reads as a quoted text");
  check(*back == text, "the quoting round-trips");
  return 0;
}
