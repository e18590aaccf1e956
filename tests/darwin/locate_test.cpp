/*
 * Tests locate, which asks a fake location service served by a test main thread for one reading
 * before a deadline. locateTimeout turns the deadline into whole milliseconds, capped at 20000. A
 * reading becomes a four-key JSON object; without one, a single log line gives a numeric code.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/base/log.h"
#include "agent/darwin/locate.h"
#include "tests/support/fake_location.h"
#include "tests/support/log_messages.h"
#include "tests/support/main_thread.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LocateTimeout, BoundsTheWaitByTheDeadlineAndTwentySeconds) {
  const auto now = Clock::now();
  struct Case {
    std::string name;
    std::optional<Clock::duration> ahead;
    std::int32_t timeout;
  };
  // The milliseconds truncate toward zero: 12.3456789 s gives 12345 and 0.4 ms either side gives
  // 0. Deadlines more than a millisecond past stay negative rather than being raised to zero.
  const Case cases[] = {
      {"no deadline", std::nullopt, 20000},
      {"25 s ahead", 25s, 20000},
      {"exactly 20 s ahead", 20s, 20000},
      {"12.3456789 s ahead", 12345678900ns, 12345},
      {"0.4 ms ahead", 400us, 0},
      {"0.4 ms past", -400us, 0},
      {"1.5 s past", -1500ms, -1500},
      {"1.5009 s past truncates toward zero", -1500900us, -1500},
  };
  for (const auto& c : cases) {
    std::optional<Clock::time_point> deadline;
    if (c.ahead) deadline = now + *c.ahead;
    EXPECT_EQ(locateTimeout(deadline, now), c.timeout) << c.name;
  }
}

std::vector<std::string> locationLines() {
  std::vector<std::string> found;
  for (const auto& message : test::logMessages()) {
    // Keeps only the lines starting with ubicación, which locate writes when it gets no location.
    if (message.starts_with("ubicación")) found.push_back(message);
  }
  return found;
}

class Locate : public testing::Test {
 protected:
  void SetUp() override { setupLog(); }
  void TearDown() override {
    // Resets the shared fake to denied with no readings, so the next test starts from a known
    // authorization.
    fake_.reset(nullptr, platform::kAuthorizationDenied);
    logToStderr();
  }

  test::MainThread main_;
  test::FakeLocation& fake_ =
      test::installFakeLocation(main_.queue(), platform::kAuthorizationWhenInUse);
};

TEST_F(Locate, AFixBecomesTheLocationObject) {
  // One reading is delivered after 10 ms, well within the 25 s deadline.
  fake_.onStart({test::fixAfter(10ms, 40.4168, -3.7038, 35.0)});

  auto fix = locate(Clock::now() + 25s);

  ASSERT_TRUE(fix.location);
  const auto& object = *fix.location;
  ASSERT_TRUE(object.is_object());
  EXPECT_EQ(object.size(), 4u);
  for (const char* key : {"accuracy", "lat", "lng"}) {
    ASSERT_TRUE(object.contains(key)) << key;
    EXPECT_TRUE(object[key].is_number_float()) << key;
  }
  EXPECT_EQ(object["accuracy"].get<double>(), 35.0);
  EXPECT_EQ(object["lat"].get<double>(), 40.4168);
  EXPECT_EQ(object["lng"].get<double>(), -3.7038);
  EXPECT_EQ(object["source"], "corelocation");
  EXPECT_EQ(fix.source, "corelocation");
  EXPECT_TRUE(locationLines().empty());
}

TEST_F(Locate, WithoutAFixLogsTheCodeOnce) {
  struct Case {
    std::string name;
    int authorization;
    Clock::duration ahead;
    std::string line;
  };
  // Code 1 follows from denied authorization. Code 3 follows from no reading before the deadline,
  // including a deadline already passed.
  const Case cases[] = {
      {"denied", platform::kAuthorizationDenied, 25s, "ubicación: código 1"},
      {"no answer in time", platform::kAuthorizationWhenInUse, 100ms, "ubicación: código 3"},
      {"deadline passed", platform::kAuthorizationWhenInUse, -1500ms, "ubicación: código 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::installFakeLocation(main_.queue(), c.authorization);
    auto before = locationLines().size();
    auto start = Clock::now();

    auto fix = locate(start + c.ahead);

    // Each call must return within 5 s, so neither a short nor a past deadline leads to a long
    // wait.
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(fix.location);
    EXPECT_EQ(fix.source, "");
    auto lines = locationLines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), c.line);
  }
}

TEST_F(Locate, TheCheckRunIsAnsweredAtOnce) {
  // The check run reports on the main thread before any loop exists.
  main_.stop();
  auto start = Clock::now();
  auto fix = locate(std::nullopt);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(fix.location);
  EXPECT_EQ(locationLines(), std::vector<std::string>{"ubicación: código 3"});
}

}  // namespace
}  // namespace kestralon
