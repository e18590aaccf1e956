// The sign-in form's URL-encoded body and the request's content type.
//
// Properties: a body reads exactly when every "%" is followed by two hexadecimal digits; fields
// encoded as a browser encodes them read back unchanged (the first of two equal names wins); a
// media type that reads is "type/subtype" in lower case.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <map>
#include <string>

#include "agent/server/form.h"
#include "fuzz/fuzz_check.h"

namespace {

using kestralon::fuzz::check;

std::string encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto raw = kestralon::fuzz::textOf(data, size);
  bool escapesWhole = true;
  for (auto at = raw.find('%'); at != std::string_view::npos; at = raw.find('%', at + 1)) {
    escapesWhole = escapesWhole && at + 2 < raw.size() &&
                   std::isxdigit(static_cast<unsigned char>(raw[at + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(raw[at + 2]));
  }
  check(kestralon::parseForm(raw).ok() == escapesWhole,
        "a body reads exactly when every % is followed by two hexadecimal digits");
  if (auto media = kestralon::mediaType(raw); media.ok() && !media.value().empty()) {
    const std::string& type = media.value();
    check(type.find('/') != std::string::npos && type.find('/') == type.rfind('/'),
          "one slash between type and subtype");
    for (char c : type) check(!(c >= 'A' && c <= 'Z'), "the media type in lower case");
  }

  FuzzedDataProvider input(data, size);
  std::map<std::string, std::string> fields;
  std::string body;
  while (input.remaining_bytes() > 0) {
    auto name = input.ConsumeRandomLengthString(32);
    auto value = input.ConsumeRandomLengthString(64);
    if (!body.empty() || input.ConsumeBool()) body += '&';
    body += encoded(name) + "=" + encoded(value);
    if (!name.empty()) fields.emplace(name, value);
  }
  auto read = kestralon::parseForm(body);
  check(read.ok(), "a browser's encoding always reads");
  auto got = read.valueOr({});
  // A pair with an empty name, "=value", still names the empty field.
  got.erase("");
  check(got == kestralon::FormFields(fields.begin(), fields.end()),
        "fields read back unchanged, the first of two names winning");
  return 0;
}
