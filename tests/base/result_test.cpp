/*
 * Checks that Result<T> holds either a value or an error text made by fail(), and that ok(), not
 * the text, tells them apart: an empty error is still a failure, and an empty value is still a
 * success.
 */
#include "agent/base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kestralon {
namespace {

// 8 gives 4; 7 gives the failure text "7 is odd".
Result<int> half(int n) {
  if (n % 2 != 0) return fail(std::to_string(n) + " is odd");
  return n / 2;
}

TEST(Result, HoldsAValueOrAnErrorText) {
  auto even = half(8);
  ASSERT_TRUE(even.ok());
  EXPECT_EQ(even.value(), 4);
  EXPECT_EQ(even.error(), "");
  auto odd = half(7);
  EXPECT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(), "7 is odd");
  EXPECT_EQ(odd.valueOr(-1), -1);
}

TEST(Result, AnEmptyErrorTextIsStillAnError) {
  Result<std::string> empty = fail("");
  EXPECT_FALSE(empty.ok());
  Status status = fail("");
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(Status{}.ok());
  // An empty value is a value.
  EXPECT_TRUE(Result<std::string>(std::string()).ok());
}

// Moving the Result and then calling value() hands out a move-only unique_ptr.
TEST(Result, MovesItsValueOut) {
  Result<std::unique_ptr<int>> made = std::make_unique<int>(5);
  ASSERT_TRUE(made.ok());
  auto owned = std::move(made).value();
  EXPECT_EQ(*owned, 5);
}

}  // namespace
}  // namespace kestralon
