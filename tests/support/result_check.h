// Checks of a Result that show the error text when they fail.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/base/result.h"

namespace kestralon::test {

template <typename T>
::testing::AssertionResult succeeded(const Result<T>& result) {
  if (result.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed with \"" << result.error() << "\"";
}

// Failed, with exactly this text.
template <typename T>
::testing::AssertionResult failedWith(const Result<T>& result, const std::string& text) {
  if (result.ok()) return ::testing::AssertionFailure() << "succeeded";
  if (result.error() == text) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed with \"" << result.error() << "\"";
}

}  // namespace kestralon::test
