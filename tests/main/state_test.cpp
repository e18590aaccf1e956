/*
 * Tests the shared agent state and its wake queue. state.set runs a change while holding the
 * state's lock. The WakeQueue keeps at most one pending signal: repeated posts collapse into one,
 * waitFor returns true only when it takes a signal, and wait consumes one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent/main/state.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;

TEST(State, SetAppliesTheChangeUnderTheLock) {
  bool heldDuringTheChange = false;
  state.set([&](AgentState& s) {
    // Another thread cannot take the lock while the change runs: readers never see half of it.
    std::jthread reader([&] {
      // try_lock fails while set holds the lock, so the flag becomes true. If it ever succeeded,
      // the lock is released at once.
      heldDuringTheChange = !state.lock.try_lock();
      if (!heldDuringTheChange) state.lock.unlock();
    });
    reader.join();
    s.token = "t";
    s.lastErr = "Sin conexión";
  });
  EXPECT_TRUE(heldDuringTheChange);
  std::string token, lastErr;
  // Reads from another thread, which also shows that the lock is free once set returns.
  std::jthread([&] {
    std::lock_guard guard(state.lock);
    token = state.token;
    lastErr = state.lastErr;
  }).join();
  EXPECT_EQ(token, "t");
  EXPECT_EQ(lastErr, "Sin conexión");
  // Clears the global state so that later tests start from empty values.
  std::lock_guard guard(state.lock);
  state.token.clear();
  state.lastErr.clear();
}

TEST(WakeQueue, TwoPostsLeaveOneSignal) {
  WakeQueue wake;
  wake.post();
  wake.post();
  EXPECT_TRUE(wake.waitFor(0s));
  EXPECT_FALSE(wake.waitFor(0s));
}

TEST(WakeQueue, AWaitEndsAtOnceOnASignalFromAnotherThread) {
  WakeQueue wake;
  std::jthread poster([&] {
    std::this_thread::sleep_for(50ms);
    wake.post();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wake.waitFor(300s));
  // Far below the 300 s limit, which shows that the wait ended on the post about 50 ms in.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(WakeQueue, AWaitWithoutASignalEndsWithTheTimer) {
  WakeQueue wake;
  // With no signal, the 20 ms timer ends the wait and waitFor returns false.
  EXPECT_FALSE(wake.waitFor(20ms));
  wake.post();
  wake.wait();
  EXPECT_FALSE(wake.pending());
}

}  // namespace
}  // namespace kestralon
