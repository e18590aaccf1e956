#include "agent/api/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "tests/support/result_check.h"

namespace kestralon {
namespace {

using nlohmann::json;

struct Golden {
  const char* what;
  json value;
  std::string bytes;
};

class EncodeGolden : public testing::TestWithParam<Golden> {};

// ASSERT rather than EXPECT, so value() is never read from a failed result.
TEST_P(EncodeGolden, WritesTheExactBytes) {
  auto encoded = encodeJSON(GetParam().value);
  ASSERT_TRUE(encoded.ok()) << GetParam().what;
  EXPECT_EQ(encoded.value(), GetParam().bytes) << GetParam().what;
}

// Builds an object by assigning members one at a time, so the order written in a row differs from
// the order the encoder must produce.
json object(std::initializer_list<std::pair<const std::string, json>> members) {
  json value = json::object();
  for (const auto& [key, member] : members) value[key] = member;
  return value;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncodeGolden,
    testing::Values(
        Golden{"sign-in body, keys in byte order whatever the order added",
               object({{"version", "0.2.10"},
                       {"password", "p\"w\\"},
                       {"model", "macOS 14.5"},
                       {"hostname", "mac-de-ana"},
                       {"email", "ana@example.com"}}),
               R"({"email":"ana@example.com","hostname":"mac-de-ana","model":"macOS 14.5",)"
               R"("password":"p\"w\\","version":"0.2.10"})"},
        Golden{"report with a location",
               object({{"version", "0.2.10"},
                       {"location", object({{"source", "corelocation"},
                                            {"lng", -3.70256},
                                            {"lat", 40.4165},
                                            {"accuracy", 65.0}})}}),
               R"({"location":{"accuracy":65,"lat":40.4165,"lng":-3.70256,)"
               R"("source":"corelocation"},"version":"0.2.10"})"},
        Golden{"empty object", json::object(), "{}"}, Golden{"empty array", json::array(), "[]"},
        Golden{"keys by bytes, not by letters",
               object({{"z", 1}, {"\xC3\xA9", 2}, {"A", 3}, {"a", 4}, {"", 5}}),
               "{\"\":5,\"A\":3,\"a\":4,\"z\":1,\"\xC3\xA9\":2}"},
        Golden{"HTML-safe escapes, also in keys", object({{"<k>", "a<b>&c"}}),
               R"({"\u003ck\u003e":"a\u003cb\u003e\u0026c"})"},
        Golden{"short escapes", "\"\\/\b\f\n\r\t", R"("\"\\/\b\f\n\r\t")"},
        Golden{"other control characters", std::string("\x00\x01\x1f\x7f", 4),
               "\"\\u0000\\u0001\\u001f\x7f\""},
        Golden{"line and paragraph separators",
               "a\xE2\x80\xA8"
               "b\xE2\x80\xA9",
               R"("a\u2028b\u2029")"},
        Golden{"valid UTF-8 unchanged", "\xC3\xB1 \xE2\x82\xAC \xF0\x9F\x98\x80",
               "\"\xC3\xB1 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        Golden{"a stray byte",
               "a\xFF"
               "b",
               R"("a\ufffdb")"},
        Golden{"a cut sequence, byte by byte", "\xE2\x82", R"("\ufffd\ufffd")"},
        Golden{"an overlong form", "\xC0\xAF", R"("\ufffd\ufffd")"},
        Golden{"an encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        Golden{"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        Golden{"integers",
               json::array({0, -5, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::uint64_t>::max()}),
               "[0,-5,-9223372036854775808,18446744073709551615]"},
        Golden{"true, false, null", json::array({true, false, nullptr}), "[true,false,null]"},
        Golden{"floats without exponent",
               json::array({0.0, 1.0, 1.5, 0.1, 0.000001, 1e20, 123456789.125, -2.5}),
               "[0,1,1.5,0.1,0.000001,100000000000000000000,123456789.125,-2.5]"},
        Golden{
            "floats with exponent",
            json::array({1e-7, 1e21, 9.99999e-7, 1.5e300, 5e-324, -1e-100, 1.7976931348623157e308}),
            "[1e-7,1e+21,9.99999e-7,1.5e+300,5e-324,-1e-100,1.7976931348623157e+308]"},
        Golden{"shortest form that reads back", json::array({0.1 + 0.2, 1.0 / 3}),
               "[0.30000000000000004,0.3333333333333333]"}));

// Tries NaN and both infinities, alone and inside a nested object; either way the whole call fails
// with the same text.
TEST(EncodeJSON, NonFiniteNumberMakesTheWholeBodyUnencodable) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(test::failedWith(encodeJSON(bad), "a number that is not finite"));
    json body = object({{"version", "0.2.10"}, {"location", object({{"lat", bad}})}});
    EXPECT_TRUE(test::failedWith(encodeJSON(body), "a number that is not finite"));
  }
}

}  // namespace
}  // namespace kestralon
