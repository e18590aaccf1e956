/*
 * Decodes URL-encoded form bodies and checks Content-Type values. parseForm splits the body on '&'
 * and '=' and passes each side through unescape; mediaType walks the value with takeToken,
 * takeQuoted and trimOWS, checking the type, the subtype and every parameter but returning only
 * the type and subtype. Malformed input ends in a Result error, never in partial output.
 */
#include "agent/server/form.h"

#include "agent/base/text.h"

namespace kestralon {
namespace {

// Copies the text up to each '%' or '+', then replaces that character: "a+b%21" becomes "a b!".
Result<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    auto special = text.find_first_of("%+");
    out += text.substr(0, special);
    if (special == std::string_view::npos) return out;
    if (text[special] == '+') {
      out += ' ';
      text.remove_prefix(special + 1);
      continue;
    }
    // Two characters must follow the '%': for "%4", special is 0 and the size is 2, so 0 + 2 >= 2
    // fails.
    if (special + 2 >= text.size()) return fail("a \"%\" without two hex digits");
    int high = hexDigit(text[special + 1]);
    int low = hexDigit(text[special + 2]);
    if (high < 0 || low < 0) return fail("a \"%\" without two hex digits");
    // Two hex digits make one byte: "%2F" gives 2 * 16 + 15 = 47, which is '/'.
    out += static_cast<char>(high * 16 + low);
    text.remove_prefix(special + 3);
  }
}

// The token characters: ASCII digits and letters plus the listed symbols; a space or '/' ends a
// token.
bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Takes a token off the front of the text; empty when there is none.
std::string_view takeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && isTokenChar(text[n])) ++n;
  auto token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// Takes a quoted string off the front of the text; false when it is not one.
bool takeQuoted(std::string_view& text) {
  // A backslash takes the next byte as it is, so an escaped quote does not end the string; control
  // bytes other than tab, and DEL, fail even when escaped.
  if (text.empty() || text[0] != '"') return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (++i == text.size()) return false;
      c = static_cast<unsigned char>(text[i]);
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  // Reaching the end without a closing quote fails.
  return false;
}

// Strips spaces and tabs at both ends; text made only of them gives an empty view.
std::string_view trimOWS(std::string_view text) {
  auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

Result<FormFields> parseForm(std::string_view text) {
  FormFields fields;
  while (!text.empty()) {
    auto end = text.find('&');
    auto pair = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped.
    if (pair.empty()) continue;
    auto equals = pair.find('=');
    auto name = unescape(pair.substr(0, equals));
    // A pair without '=' gets an empty value: "flag" maps flag to "".
    auto value = unescape(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    if (!name.ok()) return fail(name.error());
    if (!value.ok()) return fail(value.error());
    // emplace leaves an existing key alone, so a repeated name keeps its first value.
    fields.emplace(std::move(name).value(), std::move(value).value());
  }
  return fields;
}

Result<std::string> mediaType(std::string_view contentType) {
  auto text = trimOWS(contentType);
  // An empty or all-blank value is not an error and gives an empty media type.
  if (text.empty()) return std::string();
  auto type = takeToken(text);
  if (type.empty() || text.empty() || text[0] != '/') return fail("a malformed content type");
  text.remove_prefix(1);
  auto subtype = takeToken(text);
  if (subtype.empty()) return fail("a malformed content type");
  for (;;) {
    text = trimOWS(text);
    if (text.empty()) break;
    if (text[0] != ';') return fail("a malformed content type");
    text = trimOWS(text.substr(1));
    // Empty parameters, as in "text/plain;;a=b", are skipped.
    if (text.empty() || text[0] == ';') continue;
    if (takeToken(text).empty() || text.empty() || text[0] != '=')
      return fail("a malformed content type");
    text.remove_prefix(1);
    // A parameter value is a token or a quoted string; the parameter is checked and then dropped.
    if (takeToken(text).empty() && !takeQuoted(text)) return fail("a malformed content type");
  }
  std::string media = std::string(type) + "/" + std::string(subtype);
  // Only ASCII letters are lowered: " Text/HTML ; charset=\"utf-8\"" gives "text/html".
  for (auto& c : media)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return media;
}

}  // namespace kestralon
