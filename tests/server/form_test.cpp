// Reading URL-encoded forms and content types.
#include "agent/server/form.h"

#include <gtest/gtest.h>

#include "tests/support/result_check.h"

namespace kestralon {
namespace {

// Each case must parse without error: "+" decodes to a space and "%2B" to a plus. Only the first
// "=" splits the name from the value, spaces in a value are kept, and a repeated name keeps its
// first value.
TEST(ParseForm, DecodesFieldsAndKeepsTheFirstValueOfEachName) {
  struct Case {
    std::string text;
    FormFields fields;
  };
  // Names are percent-decoded too, so "e%6Dail" becomes "email". Empty pairs between "&" are
  // skipped, and a bare name gets an empty value. Decoded bytes are kept even when they are not
  // valid UTF-8, as with "%ff".
  const Case cases[] = {
      {"email=ana%40x.mx&password=s3cr3t", {{"email", "ana@x.mx"}, {"password", "s3cr3t"}}},
      {"email=a+b%2Bc", {{"email", "a b+c"}}},
      {"email=first&email=second", {{"email", "first"}}},
      {"password=a=b==", {{"password", "a=b=="}}},
      {"password= spaced ", {{"password", " spaced "}}},
      {"email", {{"email", ""}}},
      {"&&email=x&", {{"email", "x"}}},
      {"e%6Dail=x", {{"email", "x"}}},
      {"email=%C3%B1%ff", {{"email", "ñ\xff"}}},
      {"a;b=c", {{"a;b", "c"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto fields = parseForm(c.text);
    ASSERT_TRUE(test::succeeded(fields)) << c.text;
    EXPECT_EQ(fields.value(), c.fields) << c.text;
  }
}

// Every "%", in a name or a value, needs two hex digits after it; one bad escape anywhere fails
// the whole form with the same message.
TEST(ParseForm, RefusesMalformedEscapes) {
  for (auto text : {"email=%zz", "email=a%", "%", "email=%4", "password=%g1", "e%mail=x",
                    "email=ok&password=%"}) {
    EXPECT_TRUE(test::failedWith(parseForm(text), "a \"%\" without two hex digits")) << text;
  }
}

// The type is lowercased and trimmed of surrounding spaces, and parameters after ";" are dropped.
// Quoted values may hold escaped quotes and ";", empty parameters such as ";;" are allowed, and an
// empty value gives an empty type.
TEST(MediaType, GivesTheLowerCaseTypeOfWellFormedValues) {
  struct Case {
    std::string value, type;
  };
  const Case cases[] = {
      {"", ""},
      {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
      {"Application/X-WWW-Form-URLEncoded; charset=UTF-8", "application/x-www-form-urlencoded"},
      {"multipart/form-data; boundary=----x1", "multipart/form-data"},
      {" text/plain ;charset=\"utf-8\" ; format=flowed", "text/plain"},
      {"text/plain; name=\"a \\\"b\\\" ;c\"", "text/plain"},
      {"text/html;", "text/html"},
      {"text/html;;charset=x", "text/html"},
  };
  for (const auto& c : cases) {
    auto type = mediaType(c.value);
    ASSERT_TRUE(test::succeeded(type)) << c.value;
    EXPECT_EQ(type.value(), c.type) << c.value;
  }
}

// Each value here is refused: a missing part around "/", or a space inside a token. So is a
// parameter without "=", or with an empty name or value. An unclosed quote, two parameters without
// ";" between them, and a list of types are refused as well.
TEST(MediaType, RefusesMalformedValues) {
  for (auto value :
       {"text", "/plain", "text/", "te xt/plain", "text/plain x", "text/plain; charset",
        "text/plain; =utf-8", "text/plain; charset=", "text/plain; charset=\"utf-8",
        "text/plain; a=b c=d", "text/plain, text/html", "text/plain; charset=utf 8"}) {
    EXPECT_TRUE(test::failedWith(mediaType(value), "a malformed content type")) << value;
  }
}

}  // namespace
}  // namespace kestralon
