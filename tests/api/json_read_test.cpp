/*
 * Checks decodeInto, which takes the bytes of one JSON document and fills the members of a record
 * through the field list that fields() builds for it. Each test starts from a record whose members
 * already hold known values, decodes, then compares member by member, so a member the decoder left
 * alone keeps its mark. The tables pin these rules: keys match whatever their letter case, and the
 * later of two matching keys wins unless its value has the wrong type. Unknown keys and nested
 * look-alikes are skipped, and input that is not one well-formed JSON object changes nothing at
 * all.
 */
#include "agent/api/json_read.h"

#include <gtest/gtest.h>

#include <limits>

#include "agent/api/records.h"

namespace kestralon {
namespace {

// A sign-in answer record whose members start with marks, so that "left as it was" shows.
LoginAnswer marked() {
  LoginAnswer answer;
  answer.token = "old-token";
  answer.user.name = "old-user";
  answer.org.name = "old-org";
  answer.error = "old-error";
  return answer;
}

// One row of the table. what labels failures, and bytes is the whole input. The other four are the
// values that token, user name, org name and error must hold afterwards, keeping the marks from
// marked() wherever the decoder must not write.
struct LoginCase {
  const char* what;
  std::string bytes;
  std::string token;
  std::string user;
  std::string org;
  std::string error;
};

class DecodeLogin : public testing::TestWithParam<LoginCase> {};

TEST_P(DecodeLogin, FillsTheRecordByTheRules) {
  const auto& expected = GetParam();
  auto answer = marked();
  // The outcome of decodeInto is not looked at; only the record's members are compared.
  decodeInto(expected.bytes, fields(answer));
  EXPECT_EQ(answer.token, expected.token) << expected.what;
  EXPECT_EQ(answer.user.name, expected.user) << expected.what;
  EXPECT_EQ(answer.org.name, expected.org) << expected.what;
  EXPECT_EQ(answer.error, expected.error) << expected.what;
}

// The three UTF-8 bytes of U+FFFD, the replacement character the decoder writes in place of
// invalid bytes and unpaired surrogate escapes.
const std::string kFFFD = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeLogin,
    testing::Values(
        LoginCase{"a whole answer",
                  R"({"token":"t1","user":{"name":"Ana","email":"a@x"},"org":{"name":"Acme"}})",
                  "t1", "Ana", "Acme", "old-error"},
        LoginCase{"white space around the value", " \n\t{\"error\":\"e\"} \r\n", "old-token",
                  "old-user", "old-org", "e"},
        LoginCase{"keys in another letter case", R"({"TOKEN":"t","User":{"NAME":"u"},"oRg":{}})",
                  "t", "u", "old-org", "old-error"},
        LoginCase{"letter case beyond ASCII: Kelvin sign for k",
                  "{\"to\xE2\x84\xAA"
                  "en\":\"t\"}",
                  "t", "old-user", "old-org", "old-error"},
        LoginCase{"the later of two keys wins", R"({"token":"a","token":"b"})", "b", "old-user",
                  "old-org", "old-error"},
        LoginCase{"later wins across letter case", R"({"token":"a","Token":"b"})", "b", "old-user",
                  "old-org", "old-error"},
        LoginCase{"later wins across letter case, other order", R"({"Token":"b","token":"a"})", "a",
                  "old-user", "old-org", "old-error"},
        LoginCase{"a later value of the wrong type keeps the earlier one",
                  R"({"token":"a","token":5,"user":{"name":"u"},"user":null})", "a", "u", "old-org",
                  "old-error"},
        LoginCase{"wrong types and null leave fields, others still fill",
                  R"({"token":7,"user":"Ana","org":{"name":null},"error":"x"})", "old-token",
                  "old-user", "old-org", "x"},
        LoginCase{"unknown keys and nested look-alikes are ignored",
                  R"({"a":[{"token":"no"}],"b":{"token":"no","user":{"name":"no"}},"token":"yes"})",
                  "yes", "old-user", "old-org", "old-error"},
        LoginCase{"an empty string is a value", R"({"token":""})", "", "old-user", "old-org",
                  "old-error"},
        LoginCase{"escapes are decoded", R"({"token":"a\"b\\c\u00e9\ud83d\ude00"})",
                  "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80", "old-user", "old-org", "old-error"},
        LoginCase{"invalid UTF-8 inside a string is replaced",
                  "{\"token\":\"a\xFF"
                  "b\",\"user\":{\"name\":\"Ana\xC3\"}}",
                  "a" + kFFFD + "b", "Ana" + kFFFD, "old-org", "old-error"},
        LoginCase{"an unpaired surrogate escape is replaced", R"({"token":"\ud800x\udc00"})",
                  kFFFD + "x" + kFFFD, "old-user", "old-org", "old-error"},
        LoginCase{"a high surrogate takes only a low one after it",
                  R"({"token":"\ud800\u0041\ud800\ud83d\ude00\ud800"})",
                  kFFFD + "A" + kFFFD + "\xF0\x9F\x98\x80" + kFFFD, "old-user", "old-org",
                  "old-error"},
        LoginCase{"a reversed pair is two lone halves", R"({"token":"\udc00\ud800"})",
                  kFFFD + kFFFD, "old-user", "old-org", "old-error"},
        LoginCase{"an escaped backslash before u is no escape", R"({"token":"\\ud800"})", "\\ud800",
                  "old-user", "old-org", "old-error"},
        LoginCase{"a NUL escape is kept", R"({"token":"a\u0000b"})", std::string("a\0b", 3),
                  "old-user", "old-org", "old-error"}));

// Where no field expects it, a number beyond the range of a double is skipped; where one does,
// it is a value of the wrong type; the rest of the answer is read either way.
INSTANTIATE_TEST_SUITE_P(
    NumbersOutOfRange, DecodeLogin,
    testing::Values(
        LoginCase{"a huge number beside the token", R"({"token":"t","n":1e400})", "t", "old-user",
                  "old-org", "old-error"},
        LoginCase{"a huge negative number first", R"({"n":-1e400,"token":"t"})", "t", "old-user",
                  "old-org", "old-error"},
        LoginCase{"in capitals with a signed exponent, inside arrays and objects",
                  R"({"a":[1E+400,{"b":-2.5e400}],"user":{"x":1e999,"name":"u"},"token":"t"})", "t",
                  "u", "old-org", "old-error"},
        LoginCase{"an integer of 400 digits", R"({"token":"t","n":)" + std::string(400, '9') + "}",
                  "t", "old-user", "old-org", "old-error"},
        LoginCase{"an exponent beyond any integer type",
                  R"({"token":"t","n":1e99999999999999999999999})", "t", "old-user", "old-org",
                  "old-error"},
        LoginCase{"where a field expects it, the wrong type",
                  R"({"token":1e400,"user":{"name":-1e400},"org":1e400,"error":"e"})", "old-token",
                  "old-user", "old-org", "e"},
        LoginCase{"just above the largest double", R"({"token":"t","n":1.8e308})", "t", "old-user",
                  "old-org", "old-error"},
        LoginCase{"a tiny number reads as zero", R"({"token":"t","n":1e-400,"m":-1e-99999})", "t",
                  "old-user", "old-org", "old-error"},
        LoginCase{"the largest double and zero with a huge exponent are in range",
                  R"({"token":"t","n":1.7976931348623157e308,"m":0e99999,"k":0.00001e310})", "t",
                  "old-user", "old-org", "old-error"},
        LoginCase{"a number inside a string is text", R"({"token":"1e400","error":"\"-1e400"})",
                  "1e400", "old-user", "old-org", "\"-1e400"}));

// These inputs must leave every member as marked, so the decoder checks the whole document before
// it writes anything: even {"token":"a",}, with only a trailing comma wrong, leaves the token at
// its mark.
class DecodeNothing : public testing::TestWithParam<std::string> {};

TEST_P(DecodeNothing, LeavesTheRecordUntouched) {
  auto answer = marked();
  decodeInto(GetParam(), fields(answer));
  EXPECT_EQ(answer.token, "old-token");
  EXPECT_EQ(answer.user.name, "old-user");
  EXPECT_EQ(answer.org.name, "old-org");
  EXPECT_EQ(answer.error, "old-error");
}

// The list covers trailing text or a second value, single quotes, a leading zero, a raw NUL or
// line feed inside or after the text, a byte order mark, a comment, and 1<<20 unclosed brackets or
// braces. The balanced nesting of 1<<19 arrays is well-formed yet still fills nothing, since its
// top is an array.
INSTANTIATE_TEST_SUITE_P(
    NotOneJSONValue, DecodeNothing,
    testing::Values("", "   ", R"({"token":"a")", R"({"token":"a"} x)", R"({"token":"a"}{})",
                    R"({"token":'a'})", R"({"token":"a",})", R"({"token":"a","n":1e400)",
                    R"({"token":"a","n":01e400})", R"({"token":"a","n":1e400.5})",
                    R"({"token":"a","n":-})", R"({"token":"a","n":1e400e1})",
                    std::string("{\"token\":\"a\"}\0", 14), std::string("{\"token\":\"a\0b\"}", 15),
                    "\xEF\xBB\xBF{\"token\":\"a\"}", R"({"token":"a"} // note)", "nul",
                    "{\"token\":\"a\nb\"}", std::string(1 << 20, '['), std::string(1 << 20, '{'),
                    // Valid, but not an object: nothing to fill.
                    R"(["token","a"])", R"("token")", "5", "null",
                    std::string(1 << 19, '[') + std::string(1 << 19, ']')));

// Starts interval_s at 7 and expects ok and open to be false when the input does not set them. An
// integer member takes only a plain integer literal within the int64 range: 9223372036854775807 is
// stored, while one more leaves 7. So do 1.5 and 6e1, even though 6e1 equals 60. Flags take only
// JSON true or false, so the text "true" and the number 1 leave them. A wrong value for one member
// does not stop the others: with interval_s at 1e400, ok still becomes true.
TEST(DecodeBeacon, NumbersAndFlags) {
  struct Case {
    std::string bytes;
    bool ok;
    bool open;
    std::int64_t interval;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"ok":true,"open":true,"interval_s":60})", true, true, 60},
           {R"({"interval_s":-1})", false, false, -1},
           {R"({"interval_s":9223372036854775807})", false, false, 9223372036854775807},
           {R"({"interval_s":9223372036854775808})", false, false, 7},
           {R"({"interval_s":1.5,"open":"true","ok":1})", false, false, 7},
           {R"({"interval_s":6e1})", false, false, 7},
           {"{\"O\xE2\x84\xAA\":true}", true, false, 7},
           {R"({"interval_s":1e400,"ok":true})", true, false, 7},
           {R"({"interval_s":-1e400,"open":true})", false, true, 7},
           {R"({"interval_s":1e-400,"ok":true})", true, false, 7},
           {R"({"interval_s":18446744073709551616,"ok":true})", true, false, 7},
           {R"({"interval_s":-9223372036854775809,"ok":true})", true, false, 7},
           {R"({"interval_s":-9223372036854775808})", false, false,
            std::numeric_limits<std::int64_t>::min()},
           {R"({"interval_s":-0})", false, false, 0},
       }) {
    BeaconAnswer answer;
    answer.interval_s = 7;
    decodeInto(c.bytes, fields(answer));
    EXPECT_EQ(answer.ok, c.ok) << c.bytes;
    EXPECT_EQ(answer.open, c.open) << c.bytes;
    EXPECT_EQ(answer.interval_s, c.interval) << c.bytes;
  }
}

// Members the manifest does not have, such as x here, are skipped while the three texts are
// filled.
TEST(DecodeManifest, ReadsTheThreeTexts) {
  Manifest manifest;
  decodeInto(R"({"version":"0.2.11","windows":"k.exe","mac":"Kestralon-0.2.11.zip","x":1})",
             fields(manifest));
  EXPECT_EQ(manifest.version, "0.2.11");
  EXPECT_EQ(manifest.windows, "k.exe");
  EXPECT_EQ(manifest.mac, "Kestralon-0.2.11.zip");
}

}  // namespace
}  // namespace kestralon
