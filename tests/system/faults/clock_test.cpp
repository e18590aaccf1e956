// The beacon loop measures its period on the monotonic clock, so a jump of the wall clock (a
// laptop waking from sleep, a time server setting it) neither hurries nor holds back the next
// report. Every timed wait of the standard library goes through pthread_cond_clockwait with the
// clock it is measured on, or through pthread_cond_timedwait on the wall clock; this test puts
// its own of both in front of the C library's and notes the clocks that the loop's thread waits
// on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agent/api/call.h"
#include "agent/main/beacon.h"
#include "agent/main/entry.h"
#include "agent/main/signin.h"
#include "agent/main/state.h"
#include "agent/platform/platform.h"
#include "tests/support/agent_state.h"
#include "tests/support/devservice.h"
#include "tests/support/fake_keychain.h"
#include "tests/support/result_check.h"

namespace {

thread_local bool noting = false;
std::mutex clocksLock;
std::multiset<clockid_t> clocks;
std::vector<std::chrono::nanoseconds> waits;  // how long each noted wait was set for

std::vector<std::chrono::nanoseconds> notedWaits() {
  std::lock_guard guard(clocksLock);
  return waits;
}

void note(clockid_t clock, const struct timespec* abstime) {
  struct timespec now {};
  ::clock_gettime(clock, &now);
  std::lock_guard guard(clocksLock);
  clocks.insert(clock);
  waits.push_back(std::chrono::seconds(abstime->tv_sec - now.tv_sec) +
                  std::chrono::nanoseconds(abstime->tv_nsec - now.tv_nsec));
}

std::multiset<clockid_t> notedClocks() {
  std::lock_guard guard(clocksLock);
  return clocks;
}

void forgetClocks() {
  std::lock_guard guard(clocksLock);
  clocks.clear();
  waits.clear();
}

}  // namespace

extern "C" int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                      const struct timespec* abstime) {
  using Wait = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
  static auto next = reinterpret_cast<Wait>(::dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
  if (noting) note(clock, abstime);
  return next(cond, mutex, clock, abstime);
}

// A condition variable made with the default attributes, as the standard library makes its own,
// waits on the wall clock here.
extern "C" int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                      const struct timespec* abstime) {
  using Wait = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
  static auto next = reinterpret_cast<Wait>(::dlsym(RTLD_NEXT, "pthread_cond_timedwait"));
  if (noting) note(CLOCK_REALTIME, abstime);
  return next(cond, mutex, abstime);
}

namespace kestralon {
namespace {

using namespace std::chrono_literals;

TEST(BeaconClock, AWaitOnTheWallClockWouldBeNoted) {
  forgetClocks();
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  noting = true;
  never.wait_until(lock, std::chrono::system_clock::now() + 1ms);
  never.wait_until(lock, std::chrono::steady_clock::now() + 1ms);
  noting = false;
  EXPECT_EQ(notedClocks(), (std::multiset<clockid_t>{CLOCK_REALTIME, CLOCK_MONOTONIC}));
}

TEST(BeaconClock, TheLoopWaitsOnlyOnTheMonotonicClock) {
  test::resetState();
  auto keychain = test::installFakeKeychain();
  test::DevService service(
      std::vector<test::DevAccount>{{"ana@example.com", "clave", "Ana", "Norte"}});
  baseURL = service.url();
  ASSERT_TRUE(test::succeeded(login("ana@example.com", "clave")));
  state.wake.wait();
  forgetClocks();

  std::atomic<bool> running{true};
  auto started = std::chrono::steady_clock::now();
  std::jthread loop([&] {
    noting = true;
    beaconLoop(200ms, [&] { return running.load(); });
  });
  EXPECT_TRUE(test::eventually([&] { return service.beacons().size() >= 4; }, 10s));
  running = false;
  state.wake.post();
  loop.join();

  // Three full periods passed between the first report and the fourth.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  auto noted = notedClocks();
  EXPECT_GE(noted.count(CLOCK_MONOTONIC), 3u);
  EXPECT_EQ(noted.count(CLOCK_REALTIME), 0u);
  test::resetState();
  platform::installServices(platform::linuxServices());
}

// The service's answers carry an interval of their own; the agent keeps its period regardless.
TEST(BeaconClock, AnAnswersIntervalOfOneSecondDoesNotShortenTheShippedPeriod) {
  ASSERT_EQ(reportPeriod, 300s);
  test::resetState();
  auto keychain = test::installFakeKeychain();
  test::DevService service(
      std::vector<test::DevAccount>{{"ana@example.com", "clave", "Ana", "Norte"}});
  baseURL = service.url();
  ASSERT_TRUE(test::succeeded(login("ana@example.com", "clave")));
  state.wake.wait();
  test::DevFault hurried;
  hurried.status = 200;
  hurried.body = R"({"ok":true,"open":true,"interval_s":1})";
  service.setFault("/agent/beacon", hurried);
  forgetClocks();

  std::atomic<bool> running{true};
  std::jthread loop([&] {
    noting = true;
    beaconLoop(reportPeriod, [&] { return running.load(); });
  });
  // The wait that follows the first report is the whole period.
  bool waitedThePeriod = test::eventually([&] {
    for (auto wait : notedWaits()) {
      if (wait > 299s) return true;
    }
    return false;
  });
  EXPECT_TRUE(service.lastRequest("/agent/beacon").has_value());
  running = false;
  state.wake.post();
  loop.join();
  EXPECT_TRUE(waitedThePeriod);
  for (auto wait : notedWaits()) {
    // No wait of about the answer's interval.
    EXPECT_FALSE(wait > 500ms && wait < 1500ms) << wait.count() << " ns";
  }
  {
    std::lock_guard guard(state.lock);
    EXPECT_TRUE(state.open) << "the answer was read";
  }
  test::resetState();
  platform::installServices(platform::linuxServices());
}

}  // namespace
}  // namespace kestralon
