#include "agent/main/quote.h"

#include <utf8proc.h>

#include <cstdio>

#include "agent/base/utf8.h"

namespace kestralon {
namespace {

// Letters, marks, numbers, punctuation and symbols, and the ASCII space.
bool printable(utf8proc_int32_t rune) {
  if (rune == ' ') return true;
  switch (utf8proc_category(rune)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendHex(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

}  // namespace

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t rune = 0;
    auto length = utf8At(text, at, rune);
    if (length == 0) {
      appendHex(out, "\\x%02x", static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    auto raw = text.substr(at, length);
    at += length;
    switch (rune) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (printable(rune)) {
      out += raw;
    } else if (rune < ' ' || rune == 0x7f) {
      appendHex(out, "\\x%02x", static_cast<unsigned>(rune));
    } else if (rune < 0x10000) {
      appendHex(out, "\\u%04x", static_cast<unsigned>(rune));
    } else {
      appendHex(out, "\\U%08x", static_cast<unsigned>(rune));
    }
  }
  out += '"';
  return out;
}

}  // namespace kestralon
