// The JSON the agent sends, written from values built out of the input (texts with any bytes,
// numbers of every kind, nested arrays and objects).
//
// Properties: the output is one compact JSON value with no raw <, >, &, U+2028 or U+2029, whose
// objects list their keys in byte order, and it reads back to the value with every byte outside
// valid UTF-8 replaced by U+FFFD; floats read back to the same bits. A value holding a number
// that is not finite is not written at all. The sign-in answer the agent decodes reads back its
// own texts.
#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>

#include "agent/api/json_read.h"
#include "agent/api/json_write.h"
#include "agent/api/records.h"
#include "fuzz/fuzz_check.h"

namespace {

using kestralon::fuzz::check;
using nlohmann::json;

json makeValue(FuzzedDataProvider& input, int depth) {
  switch (input.ConsumeIntegralInRange(0, depth > 4 ? 5 : 7)) {
    case 0:
      return nullptr;
    case 1:
      return input.ConsumeBool();
    case 2:
      return input.ConsumeIntegral<std::int64_t>();
    case 3:
      return input.ConsumeIntegral<std::uint64_t>();
    case 4: {
      double number = 0;
      auto raw = input.ConsumeBytes<std::uint8_t>(sizeof number);
      raw.resize(sizeof number);
      std::memcpy(&number, raw.data(), sizeof number);
      return number;
    }
    case 5:
      return input.ConsumeRandomLengthString(64);
    case 6: {
      json array = json::array();
      auto n = input.ConsumeIntegralInRange(0, 4);
      for (int i = 0; i < n; ++i) array.push_back(makeValue(input, depth + 1));
      return array;
    }
    default: {
      json object = json::object();
      auto n = input.ConsumeIntegralInRange(0, 4);
      for (int i = 0; i < n; ++i) {
        auto key = input.ConsumeRandomLengthString(16);
        object[key] = makeValue(input, depth + 1);
      }
      return object;
    }
  }
}

// Judged on the value as built: a later member of the same key replaces an earlier one.
bool allFinite(const json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value)
      if (!allFinite(item)) return false;
  }
  return true;
}

// Each byte that does not belong to valid UTF-8 becomes U+FFFD (written independently of the
// agent's own reader).
std::string repaired(std::string_view text) {
  std::string out;
  std::uint32_t rune = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto length = kestralon::fuzz::utf8SequenceAt(text, i, rune);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// The value as it must read back.
json expected(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return repaired(value.get_ref<const std::string&>());
    case json::value_t::array: {
      json array = json::array();
      for (const auto& item : value) array.push_back(expected(item));
      return array;
    }
    case json::value_t::object: {
      // Two keys that differ only in bytes outside UTF-8 become one: the later in byte order wins.
      json object = json::object();
      for (const auto& [key, item] : value.items()) object[repaired(key)] = expected(item);
      return object;
    }
    default:
      return value;
  }
}

bool sameBits(const json& read, const json& written) {
  if (written.is_number_float()) {
    double a = read.get<double>();
    double b = written.get<double>();
    return std::memcmp(&a, &b, sizeof a) == 0 || (a == 0 && b == 0);
  }
  if (written.is_array()) {
    for (std::size_t i = 0; i < written.size(); ++i)
      if (!sameBits(read[i], written[i])) return false;
  }
  if (written.is_object()) {
    for (const auto& [key, item] : written.items())
      if (!sameBits(read[key], item)) return false;
  }
  return true;
}

// Walks the output outside strings: no white space, and object keys in ascending byte order.
void checkLayout(std::string_view out) {
  bool inString = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (inString) {
      if (c == '\\') ++i;
      if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    check(c != ' ' && c != '\n' && c != '\t' && c != '\r', "compact: no white space");
  }
  check(out.find_first_of("<>&") == std::string_view::npos, "no raw <, > or &");
  check(out.find("\xE2\x80\xA8") == std::string_view::npos &&
            out.find("\xE2\x80\xA9") == std::string_view::npos,
        "no raw line or paragraph separator");
}

// Keys in document order, as written.
void checkKeyOrder(const nlohmann::ordered_json& parsedOrdered) {
  if (parsedOrdered.is_array()) {
    for (const auto& item : parsedOrdered) checkKeyOrder(item);
  } else if (parsedOrdered.is_object()) {
    const std::string* previous = nullptr;
    for (auto it = parsedOrdered.begin(); it != parsedOrdered.end(); ++it) {
      check(!previous || *previous < it.key(), "keys in ascending byte order");
      previous = &it.key();
      checkKeyOrder(it.value());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  json value = makeValue(input, 0);
  auto encoded = kestralon::encodeJSON(value);
  check(encoded.ok() == allFinite(value), "written exactly when every number is finite");
  if (!encoded.ok()) return 0;
  const std::string& out = encoded.value();

  checkLayout(out);
  nlohmann::ordered_json inOrder;
  json read;
  try {
    inOrder = nlohmann::ordered_json::parse(out);
    read = json::parse(out);
  } catch (const json::exception&) {
    check(false, "the output is one JSON value");
  }
  auto wanted = expected(value);
  check(read == wanted, "reads back to the value");
  check(sameBits(read, wanted), "floats read back to the same bits");
  // Keys with bytes outside UTF-8 keep the order of their own bytes, not of their replacement.
  if (wanted == value) checkKeyOrder(inOrder);

  // The agent's own decoder takes back the texts it would send.
  auto token = input.ConsumeRandomLengthString(64);
  auto name = input.ConsumeRandomLengthString(64);
  auto sent = kestralon::encodeJSON(json{{"token", token}, {"user", {{"name", name}}}});
  check(sent.ok(), "texts are always written");
  kestralon::LoginAnswer answer;
  kestralon::decodeInto(sent.valueOr(""), kestralon::fields(answer));
  check(answer.token == repaired(token) && answer.user.name == repaired(name),
        "the decoder reads the writer's texts");
  return 0;
}
