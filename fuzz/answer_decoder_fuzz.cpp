// Service answers decoded into each record the agent reads.
//
// Properties: bytes that are valid UTF-8 but not one JSON value leave every record untouched; and
// an object whose keys are ASCII, distinct in any letter case and not repeated fills each field
// from the member of its name exactly when the member has the field's type.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include "agent/api/json_read.h"
#include "agent/api/records.h"
#include "fuzz/fuzz_check.h"

namespace {

using kestralon::BeaconAnswer;
using kestralon::LoginAnswer;
using kestralon::Manifest;
using kestralon::fuzz::check;
using nlohmann::json;

bool validUtf8(std::string_view text) {
  std::uint32_t rune = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto length = kestralon::fuzz::utf8SequenceAt(text, i, rune);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The parsed object when it qualifies for the second property (at every level read).
bool plainObject(const json& value) {
  if (!value.is_object()) return false;
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) {
    if (!std::all_of(key.begin(), key.end(), [](char c) { return c > 0 && c < 0x7f; }))
      return false;
    keys.push_back(lower(key));
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

const json* member(const json& object, const std::string& name) {
  for (const auto& [key, value] : object.items()) {
    if (lower(key) == name) return &value;
  }
  return nullptr;
}

std::string textOr(const json& object, const std::string& name, const std::string& fallback) {
  auto* value = member(object, name);
  return value && value->is_string() ? value->get<std::string>() : fallback;
}

bool flagOr(const json& object, const std::string& name, bool fallback) {
  auto* value = member(object, name);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

std::int64_t numberOr(const json& object, const std::string& name, std::int64_t fallback) {
  auto* value = member(object, name);
  if (!value) return fallback;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return value->get<std::int64_t>();
  return fallback;
}

std::string nameOr(const json& object, const std::string& name, const std::string& fallback) {
  auto* inner = member(object, name);
  if (!inner || !inner->is_object()) return fallback;
  return textOr(*inner, "name", fallback);
}

// Parses once, counting the members of every object, so that repeated keys show. This parser
// refuses a whole text for one number beyond the range of a double, which the decoder reads as a
// value of the wrong type: such texts are noted in outOfRange and make no claim.
std::optional<json> parseCounting(std::string_view text, bool& repeated, bool& outOfRange) {
  std::vector<std::size_t> counts;
  repeated = false;
  json::parser_callback_t count = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) counts.push_back(0);
    if (event == json::parse_event_t::key) ++counts.back();
    if (event == json::parse_event_t::object_end) {
      if (parsed.size() != counts.back()) repeated = true;
      counts.pop_back();
    }
    return true;
  };
  outOfRange = false;
  try {
    return json::parse(text.begin(), text.end(), count);
  } catch (const json::out_of_range&) {
    outOfRange = true;
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = kestralon::fuzz::textOf(data, size);
  LoginAnswer login;
  login.token = "t0";
  BeaconAnswer beacon;
  beacon.interval_s = 7;
  Manifest manifest;
  manifest.mac = "m0";
  kestralon::decodeInto(bytes, kestralon::fields(login));
  kestralon::decodeInto(bytes, kestralon::fields(beacon));
  kestralon::decodeInto(bytes, kestralon::fields(manifest));

  if (!validUtf8(bytes) || bytes.starts_with("\xEF\xBB\xBF")) return 0;
  bool repeated = false;
  bool outOfRange = false;
  auto parsed = bytes.find('\0') == std::string_view::npos
                    ? parseCounting(bytes, repeated, outOfRange)
                    : std::nullopt;
  if (outOfRange) return 0;
  if (!parsed) {
    check(login.token == "t0" && login.user.name.empty() && login.org.name.empty() &&
              login.error.empty(),
          "a text that is not JSON leaves the sign-in answer untouched");
    check(!beacon.ok && !beacon.open && beacon.interval_s == 7 && beacon.error.empty(),
          "a text that is not JSON leaves the beacon answer untouched");
    check(manifest.version.empty() && manifest.windows.empty() && manifest.mac == "m0",
          "a text that is not JSON leaves the manifest untouched");
    return 0;
  }
  if (repeated || !plainObject(*parsed)) return 0;
  const json& object = *parsed;
  for (const char* inner : {"user", "org"}) {
    if (auto* value = member(object, inner); value && value->is_object() && !plainObject(*value))
      return 0;
  }
  check(login.token == textOr(object, "token", "t0"), "token from its member");
  check(login.error == textOr(object, "error", ""), "error from its member");
  check(login.user.name == nameOr(object, "user", ""), "user name from its member");
  check(login.org.name == nameOr(object, "org", ""), "org name from its member");
  check(beacon.ok == flagOr(object, "ok", false), "ok from its member");
  check(beacon.open == flagOr(object, "open", false), "open from its member");
  check(beacon.interval_s == numberOr(object, "interval_s", 7), "interval_s from its member");
  check(beacon.error == textOr(object, "error", ""), "beacon error from its member");
  check(manifest.version == textOr(object, "version", ""), "version from its member");
  check(manifest.windows == textOr(object, "windows", ""), "windows from its member");
  check(manifest.mac == textOr(object, "mac", "m0"), "mac from its member");
  return 0;
}
