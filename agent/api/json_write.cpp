/*
 * Turns an nlohmann::json value into compact JSON text by walking it recursively. write dispatches
 * on each value's type, writeString escapes strings so the text can sit inside HTML or JavaScript,
 * and writeFloat prints doubles. Every value appends to one shared output string. The first value
 * that cannot be encoded stops the walk, and its failure travels back up to encodeJSON, which then
 * drops the partial text.
 */
#include "agent/api/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "agent/base/text.h"
#include "agent/base/utf8.h"

namespace kestralon {
namespace {

using nlohmann::json;

void writeEscape(std::string& out, unsigned code) {
  const char bytes[] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  out += "\\u" + toHex(std::string_view(bytes, 2));
}

void writeString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  // ASCII is handled one byte at a time, and anything else is decoded as a whole UTF-8 sequence by
  // utf8At.
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // Safe to embed in HTML.
        case '<':
        case '>':
        case '&':
          writeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            writeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    utf8proc_int32_t rune = 0;
    auto length = utf8At(text, i, rune);
    // A length of 0 means the bytes at i are not valid UTF-8.
    if (length == 0) {
      // Each byte outside valid UTF-8 on its own.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      // Line breaks to JavaScript, though not to JSON.
      writeEscape(out, static_cast<unsigned>(rune));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

// The shortest text that reads back to the same double; exponent form only outside [1e-6, 1e21).
Status writeFloat(std::string& out, double value) {
  if (!std::isfinite(value)) return fail("a number that is not finite");
  char buffer[64];
  double magnitude = std::fabs(value);
  // Zero counts as plain so that it prints as 0 rather than in exponent form.
  bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
  // With a format but no precision, to_chars writes the shortest digits that read back to the same
  // double.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  if (error != std::errc()) return fail("a number that cannot be written");
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (plain) {
    out += text;
    return {};
  }
  // "1e-07" → "1e-7": the exponent without leading zeros.
  auto e = text.find('e');
  // This keeps the mantissa, the 'e' and the sign that scientific output always carries, so 1e21
  // stays 1e+21.
  out += text.substr(0, e + 2);
  auto digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out += digits;
  return {};
}

Status write(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      out += "null";
      return {};
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return {};
    case json::value_t::number_unsigned:
      // Unsigned values get their own case so that values above the int64 range print correctly.
      out += std::to_string(value.get<std::uint64_t>());
      return {};
    case json::value_t::number_float:
      return writeFloat(out, value.get<double>());
    case json::value_t::string:
      writeString(out, value.get_ref<const std::string&>());
      return {};
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        // A failure inside an element ends the array at once and is passed up unchanged.
        if (auto written = write(out, item); !written.ok()) return written;
      }
      out += ']';
      return {};
    }
    case json::value_t::object: {
      // The object's map is ordered by std::string's comparison, which is byte order.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        if (auto written = write(out, item); !written.ok()) return written;
      }
      out += '}';
      return {};
    }
    // Binary and discarded values fall through to the failure below.
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  return fail("a value that JSON cannot hold");
}

}  // namespace

Result<std::string> encodeJSON(const nlohmann::json& value) {
  std::string out;
  // On failure the partly written text is discarded and only the reason is returned.
  if (auto written = write(out, value); !written.ok()) return fail(written.error());
  return out;
}

}  // namespace kestralon
