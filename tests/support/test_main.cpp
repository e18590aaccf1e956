// Every test runs with a HOME and a TMPDIR of its own, removed afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_home.h"

namespace {

class TempHomeListener : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { home_.emplace(); }
  void OnTestEnd(const testing::TestInfo&) override { home_.reset(); }

 private:
  std::optional<kestralon::test::TempHome> home_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new TempHomeListener);
  return RUN_ALL_TESTS();
}
