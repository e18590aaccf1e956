// Trimming what a person typed, and hex in both directions.
#include "agent/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestralon {
namespace {

// Besides ASCII white space, no-break, ideographic and em spaces at either end are removed. Spaces
// inside stay, and a lone \xc2 lead byte is kept as it is.
TEST(TrimSpace, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  ana@x.mx  ", "ana@x.mx"},
      {"\t\r\n\v\fana@x.mx\n", "ana@x.mx"},
      {"\u00a0ana@x.mx\u3000\u2003", "ana@x.mx"},
      {"ana maría@x.mx", "ana maría@x.mx"},
      {"   ", ""},
      {"", ""},
      {"\xc2", "\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

// Letters are lower case unless HexCase::upper is given; each byte gives two digits, with a
// leading zero kept.
TEST(Hex, WritesTwoDigitsForEachByteInEitherCase) {
  EXPECT_EQ(toHex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(toHex(std::string("\x00\x0f\xa0\xff", 4), HexCase::upper), "000FA0FF");
  EXPECT_EQ(toHex(""), "");
}

// When strict is false, letters in either case are read; when true, only the case passed. An odd
// count of digits, a non-hex digit, a space or a sign fails. The loop then round-trips all 256
// single bytes in both cases.
TEST(Hex, ReadsPairsOfDigitsAndRefusesAnythingElse) {
  struct Case {
    std::string hex;
    HexCase letters;
    bool strict;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", HexCase::lower, false, true, ""},
      {"00ff7A", HexCase::lower, false, true, std::string("\x00\xff\x7a", 3)},
      {"00ff7A", HexCase::lower, true, false, ""},
      {"00FF7A", HexCase::upper, true, true, std::string("\x00\xff\x7a", 3)},
      {"00ff", HexCase::upper, true, false, ""},
      {"abc", HexCase::lower, false, false, ""},
      {"0g", HexCase::lower, false, false, ""},
      {"0 ", HexCase::lower, false, false, ""},
      {"+1", HexCase::lower, false, false, ""},
  };
  for (const auto& c : cases) {
    auto bytes = fromHex(c.hex, c.letters, c.strict);
    EXPECT_EQ(bytes.ok(), c.ok) << c.hex;
    // value() is read only when both the row and the result say ok.
    if (c.ok && bytes.ok()) {
      EXPECT_EQ(bytes.value(), c.bytes) << c.hex;
    }
  }
  for (int byte = 0; byte < 256; ++byte) {
    std::string one(1, static_cast<char>(byte));
    EXPECT_EQ(fromHex(toHex(one), HexCase::lower, true).valueOr("?"), one);
    EXPECT_EQ(fromHex(toHex(one, HexCase::upper), HexCase::upper, true).valueOr("?"), one);
  }
}

}  // namespace
}  // namespace kestralon
