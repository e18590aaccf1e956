/*
 * Checks newer against a table of version pairs, each called in both orders. The rows cover
 * numeric rather than text order, missing trailing parts, signs, stray characters, empty parts and
 * parts beyond the 64-bit range.
 */
#include "agent/base/version_compare.h"

#include <gtest/gtest.h>

namespace kestralon {
namespace {

// aNewer is the expected newer(a, b) and bNewer the expected newer(b, a), and both false means
// neither counts as newer.
struct Ordering {
  const char* a;
  const char* b;
  bool aNewer;
  bool bNewer;
};

TEST(Newer, ComparesPartByPartAsSignedClampedNumbers) {
  const Ordering cases[] = {
      {"0.2.11", "0.2.10", true, false},
      {"0.10", "0.9", true, false},
      {"1", "0.99", true, false},
      {"0.2.10.0", "0.2.10", false, false},
      {"0.2.10", "0.2.10", false, false},
      {"0.2.10.1", "0.2.10", true, false},
      {"", "0", false, false},
      {"", "", false, false},
      {"+1", "0", true, false},
      {"+1", "1", false, false},
      {"-1", "0", false, true},
      {"0.-1", "0", false, true},
      {"1a", "0", false, false},
      {"1a", "1", false, true},
      {"+", "0", false, false},
      {"-", "0", false, false},
      {" 1", "0", false, false},
      {"1 ", "0", false, false},
      {"0x10", "0", false, false},
      {"1.2", "1.+2", false, false},
      {"0.010", "0.9", true, false},
      {"9223372036854775808", "9223372036854775807", false, false},
      {"99999999999999999999999", "9223372036854775807", false, false},
      {"9223372036854775807", "9223372036854775806", true, false},
      {"-9223372036854775809", "-9223372036854775808", false, false},
      {"-9223372036854775808", "-9223372036854775807", false, true},
      {"1.", "1", false, false},
      {"1.", "1.0", false, false},
      {".1", "0.1", false, false},
      {".1", "0", true, false},
      {"..", "0.0.0", false, false},
      {"2.0", "10.0", false, true},
  };
  for (const auto& c : cases) {
    // The message names the pair in call order, so a failure shows which direction disagreed.
    EXPECT_EQ(newer(c.a, c.b), c.aNewer) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(newer(c.b, c.a), c.bNewer) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

}  // namespace
}  // namespace kestralon
