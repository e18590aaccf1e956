// The updater's schedule, with shortened waits, against the development service.
#include "agent/update/updater.h"

#include <gtest/gtest.h>

#include "agent/api/call.h"
#include "agent/base/files.h"
#include "agent/main/entry.h"
#include "tests/support/devservice.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Updater : public testing::Test {
 protected:
  void SetUp() override {
    savedBase_ = baseURL;
    baseURL = service_.url();
    // Nothing newer on offer: every check asks and stops.
    service_.setManifest({{"version", "0.2.10"}, {"mac", "K.zip"}});
  }
  void TearDown() override { baseURL = savedBase_; }

  std::string savedBase_;
  test::DevService service_;
};

TEST_F(Updater, ADevelopmentBuildNeverAsks) {
  int checks = 0;
  auto started = Clock::now();
  updaterWith(
      "dev", 1h, 1h, [&] { return ++checks < 2; }, endProcess);
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(checks, 0);
  EXPECT_FALSE(service_.lastRequest("/app/desktop"));
}

TEST_F(Updater, WaitsFirstThenTheIntervalAfterEachCheckHasEnded) {
  // Each check takes at least this long.
  test::DevFault slow;
  slow.delayMs = 300;
  service_.setFault("/app/desktop", slow);
  std::vector<Clock::time_point> ends;
  auto started = Clock::now();
  updaterWith(
      "0.2.10", 200ms, 400ms,
      [&] {
        ends.push_back(Clock::now());
        return ends.size() < 3;
      },
      endProcess);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_TRUE(service_.lastRequest("/app/desktop"));
  EXPECT_GE(ends[0] - started, 200ms + 300ms);
  EXPECT_GE(ends[1] - ends[0], 400ms + 300ms);
  EXPECT_GE(ends[2] - ends[1], 400ms + 300ms);
  // Not waiting out anything longer, such as the real periods.
  EXPECT_LT(ends[2] - started, 10s);
}

}  // namespace
}  // namespace kestralon
