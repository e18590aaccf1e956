// Trimming the white space of what a person typed.
#include "agent/main/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestralon {
namespace {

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

}  // namespace
}  // namespace kestralon
