/*
 * Tests ks_locate, which fills latitude, longitude and accuracy through pointers and returns a
 * code, against a fake location service installed on a test main thread. Each test scripts fake
 * events (fixes, authorization changes, errors) to arrive after set delays, then calls request
 * from the test thread. It checks the returned code, the out-values and the fake's counters:
 * starts, prompts and whether updates are still on. The Bridge fixture owns that thread and the
 * fake, and reads locator state on the main queue through onMain. Code 0 comes with a fix, 1 with
 * denial or restriction, and 3 when nothing usable arrives in time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/darwin/locator.h"
#include "tests/support/fake_location.h"
#include "tests/support/main_thread.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;
using platform::kAuthorizationDenied;
using platform::kAuthorizationNotDetermined;
using platform::kAuthorizationRestricted;
using platform::kAuthorizationWhenInUse;
using test::FakeCounts;
using test::FakeEvent;

// Sentinel written into the out-values before each call; a value still equal to it afterwards
// shows ks_locate left it alone, which every non-zero code must do.
constexpr double kUntouched = -999;
// Far longer than any answer here takes; a request that waits it out fails the bound below.
constexpr std::int32_t kLongTimeout = 10000;
// Bound on waitFor, which polls the fake's counters until a predicate holds.
constexpr auto kPrompt = 5s;

struct Answer {
  // Starts at -1, which no case expects, so a call that never assigned it fails every code check.
  std::int32_t code = -1;
  double lat = kUntouched;
  double lng = kUntouched;
  double acc = kUntouched;
  std::chrono::steady_clock::duration took{};
};

// Times the whole call with steady_clock so tests can bound how long it blocked, e.g. a 20000 ms
// timeout that must still return in under 5 s.
Answer request(std::int32_t timeoutMs) {
  Answer answer;
  auto start = std::chrono::steady_clock::now();
  answer.code = ks_locate(&answer.lat, &answer.lng, &answer.acc, timeoutMs);
  answer.took = std::chrono::steady_clock::now() - start;
  return answer;
}

void expectUntouched(const Answer& answer) {
  EXPECT_EQ(answer.lat, kUntouched);
  EXPECT_EQ(answer.lng, kUntouched);
  EXPECT_EQ(answer.acc, kUntouched);
}

void expectFix(const Answer& answer, double lat, double lng, double acc) {
  EXPECT_EQ(answer.code, 0);
  EXPECT_EQ(answer.lat, lat);
  EXPECT_EQ(answer.lng, lng);
  EXPECT_EQ(answer.acc, acc);
}

class Bridge : public testing::Test {
 protected:
  // After each test the fake is reset with denied authorization.
  void TearDown() override { fake_.reset(nullptr, kAuthorizationDenied); }

  // Reads on the main thread, where the locator lives.
  template <typename F>
  auto onMain(F read) {
    // Default-initialised from read's return type so the lambda can assign into it; if sync fails,
    // EXPECT_TRUE records it and this default (e.g. nullptr) is returned.
    decltype(read()) value{};
    EXPECT_TRUE(main_.queue()->sync([&] { value = read(); }));
    return value;
  }

  test::MainThread main_;
  // Declared after main_ so the queue exists when the fake is installed, since members are
  // initialised in declaration order; each test starts with when-in-use authorization.
  test::FakeLocation& fake_ = test::installFakeLocation(main_.queue(), kAuthorizationWhenInUse);
};

TEST_F(Bridge, EachOutcomeGivesItsCode) {
  struct Case {
    std::string name;
    int authorization;
    std::vector<FakeEvent> onStart;
    std::optional<FakeEvent> onPrompt;
    std::int32_t timeout;
    std::int32_t code;
    int starts;
  };
  // Columns: name, starting authorization, events sent when updates start, event sent at the
  // prompt, timeout in ms, expected code, expected starts. Denied or restricted before the call
  // gives 1 with no start, even with a negative timeout.
  const Case cases[] = {
      {"denied before the request", kAuthorizationDenied, {}, {}, kLongTimeout, 1, 0},
      {"restricted before the request", kAuthorizationRestricted, {}, {}, kLongTimeout, 1, 0},
      {"denied, deadline passed", kAuthorizationDenied, {}, {}, -1500, 1, 0},
      {"withdrawn during the request",
       kAuthorizationWhenInUse,
       {test::authorizationAfter(30ms, kAuthorizationDenied)},
       {},
       kLongTimeout,
       1,
       1},
      {"restricted during the request",
       kAuthorizationWhenInUse,
       {test::authorizationAfter(30ms, kAuthorizationRestricted)},
       {},
       kLongTimeout,
       1,
       1},
      {"error for denied access",
       kAuthorizationWhenInUse,
       {test::errorAfter(30ms, platform::kLocationErrorDenied)},
       {},
       kLongTimeout,
       1,
       1},
      {"fix in time",
       kAuthorizationWhenInUse,
       {test::fixAfter(30ms, 1, 2, 3)},
       {},
       kLongTimeout,
       0,
       1},
      {"prompt granted, then a fix",
       kAuthorizationNotDetermined,
       {test::fixAfter(60ms, 1, 2, 3)},
       test::authorizationAfter(20ms, kAuthorizationWhenInUse),
       kLongTimeout,
       0,
       1},
      {"prompt refused",
       kAuthorizationNotDetermined,
       {},
       test::authorizationAfter(20ms, kAuthorizationDenied),
       kLongTimeout,
       1,
       1},
      {"prompt unanswered", kAuthorizationNotDetermined, {}, {}, 100, 3, 1},
      {"grant during the request",
       kAuthorizationWhenInUse,
       {test::authorizationAfter(10ms, kAuthorizationWhenInUse)},
       {},
       150,
       3,
       1},
      {"empty list", kAuthorizationWhenInUse, {test::emptyListAfter(10ms)}, {}, 150, 3, 1},
      {"error code 0", kAuthorizationWhenInUse, {test::errorAfter(10ms, 0)}, {}, 150, 3, 1},
      {"nothing within a zero timeout", kAuthorizationWhenInUse, {}, {}, 0, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs the fake again with its own starting authorization, then scripts its
    // start and prompt events through fake_.
    test::installFakeLocation(main_.queue(), c.authorization);
    fake_.onStart(c.onStart);
    fake_.onPrompt(c.onPrompt);

    auto answer = request(c.timeout);

    EXPECT_EQ(answer.code, c.code);
    // Cases using kLongTimeout must finish far earlier, so an outcome that falls through to the
    // full 10000 ms wait fails here.
    EXPECT_LT(answer.took, 5s);
    if (c.code == 0) {
      expectFix(answer, 1, 2, 3);
    } else {
      expectUntouched(answer);
    }
    auto seen = fake_.counts();
    EXPECT_EQ(seen.starts, c.starts);
    // A prompt is expected exactly when the case starts undetermined, and then only once.
    EXPECT_EQ(seen.prompts, c.authorization == kAuthorizationNotDetermined ? 1 : 0);
    // The read-back step leaves updates stopped, whatever the outcome.
    EXPECT_FALSE(seen.updating);
  }
}

TEST_F(Bridge, TakesTheLastLocationOfTheList) {
  FakeEvent two = test::fixAfter(10ms, 0, 0, 0);
  // The list replaces the single 0,0,0 location from fixAfter; only the second entry may be
  // reported.
  two.locations = {{1, 2, 3}, {40.4168, -3.7038, 35}};
  fake_.onStart({two});
  expectFix(request(kLongTimeout), 40.4168, -3.7038, 35);
}

TEST_F(Bridge, AFixAfterTheTimeoutButBeforeTheReadBackCounts) {
  // Queued at once, the callback reaches the delegate only 100 ms after the wait timed out, while
  // the read-back step is queued behind it.
  FakeEvent late = test::fixAfter(0ms, 40.4168, -3.7038, 35);
  // The callback holds the main thread for 150 ms, well past the 50 ms timeout.
  late.busy = 150ms;
  fake_.onStart({late});

  auto answer = request(50);

  expectFix(answer, 40.4168, -3.7038, 35);
  // At least 150 ms shows the answer came from the read-back after the busy callback, not from the
  // timeout at 50 ms.
  EXPECT_GE(answer.took, 150ms);
}

TEST_F(Bridge, OneLocatorServesEveryRequest) {
  fake_.onStart({test::fixAfter(10ms, 1, 2, 3)});
  ASSERT_EQ(request(kLongTimeout).code, 0);
  // The pointer is read on the main thread; the second request must find the same object.
  auto* first = onMain([] { return locator(); });
  ASSERT_NE(first, nullptr);
  auto seen = fake_.counts();
  EXPECT_TRUE(seen.hasDelegate);
  // The fake records the delegate and the accuracy set on the locator's first use.
  EXPECT_EQ(seen.desiredAccuracy, 100);

  ASSERT_EQ(request(kLongTimeout).code, 0);
  EXPECT_EQ(onMain([] { return locator(); }), first);
}

TEST_F(Bridge, TwoRequestsInARowNeverShareValues) {
  fake_.onStart({test::fixAfter(10ms, 40.4168, -3.7038, 35)});
  expectFix(request(kLongTimeout), 40.4168, -3.7038, 35);

  // The locator still holds the first fix, but the second request starts from waiting.
  fake_.onStart({});
  // With nothing scripted, 100 ms yields 3 and untouched values, not the fix still held from
  // before.
  auto second = request(100);
  EXPECT_EQ(second.code, 3);
  expectUntouched(second);

  fake_.onStart({test::fixAfter(10ms, 19.4326077, -99.133208, 65)});
  expectFix(request(kLongTimeout), 19.4326077, -99.133208, 65);
}

TEST_F(Bridge, ACallbackAfterTheReadBackSignalsNobody) {
  Answer first;
  // The request runs on its own thread so this one can deliver the fix by hand once the fake has
  // seen one start.
  std::jthread caller([&] { first = request(kLongTimeout); });
  ASSERT_TRUE(fake_.waitFor([](const FakeCounts& seen) { return seen.starts == 1; }, kPrompt));
  // A weak_ptr watches the semaphore without keeping it alive, so expired() later shows nothing
  // else holds it.
  std::weak_ptr<platform::Semaphore> requestSem = onMain([] { return locator()->sem(); });
  ASSERT_FALSE(requestSem.expired());
  fake_.deliver(test::fixAfter(0ms, 1, 2, 3));
  caller.join();
  EXPECT_EQ(first.code, 0);

  // Neither the request nor the locator keeps the semaphore once the read-back step has run.
  EXPECT_TRUE(requestSem.expired());
  EXPECT_EQ(onMain([] { return locator()->sem(); }), nullptr);

  // Callbacks between requests still change the locator, and signal nobody.
  fake_.deliver(test::fixAfter(0ms, 4, 5, 6));
  fake_.deliver(test::authorizationAfter(0ms, kAuthorizationDenied));
  // Three deliveries: the request's fix plus the two sent here; waiting for them ensures the main
  // thread handled both before status and lat are read.
  ASSERT_TRUE(fake_.waitFor([](const FakeCounts& seen) { return seen.delivered == 3; }, kPrompt));
  EXPECT_EQ(onMain([] { return locator()->status(); }), kLocateRefused);
  EXPECT_EQ(onMain([] { return locator()->lat(); }), 4);

  // The next request answers for itself, not with what came between.
  test::installFakeLocation(main_.queue(), kAuthorizationWhenInUse);
  // Nothing is scripted, so 50 ms yields 3; neither the refused status nor the latitude 4 left on
  // the locator may leak into it.
  auto next = request(50);
  EXPECT_EQ(next.code, 3);
  expectUntouched(next);
}

TEST_F(Bridge, OnTheMainThreadAnswersAtOnce) {
  Answer answer;
  // Called on the main queue itself, the request returns 3 without starting updates, despite the
  // 20000 ms timeout.
  ASSERT_TRUE(main_.queue()->sync([&] { answer = request(20000); }));
  EXPECT_EQ(answer.code, 3);
  EXPECT_LT(answer.took, 5s);
  expectUntouched(answer);
  EXPECT_EQ(fake_.counts().starts, 0);
}

TEST_F(Bridge, WithoutALoopAnswersAtOnce) {
  // With the main loop stopped, calls from the test thread and from a worker both return 3 at once
  // without starting updates.
  main_.stop();
  auto here = request(20000);
  Answer worker;
  std::jthread([&] { worker = request(20000); }).join();
  for (const auto& answer : {here, worker}) {
    EXPECT_EQ(answer.code, 3);
    EXPECT_LT(answer.took, 5s);
    expectUntouched(answer);
  }
  EXPECT_EQ(fake_.counts().starts, 0);
}

}  // namespace
}  // namespace kestralon
