/*
 * Tests the shared agent state and the wake queue. `set` applies its callback to the shared state,
 * and a fresh `AgentState` starts closed with a zero last-success time. Posts to a `WakeQueue`
 * collapse into one signal, which a waiter sees before its timeout, even when it is posted from
 * another thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent/main/state.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;

TEST(State, SetAppliesTheChangeUnderTheLock) {
  state.set([](AgentState& s) {
    s.token = "t";
    s.lastErr = "Sin conexión";
  });
  std::lock_guard guard(state.lock);
  EXPECT_EQ(state.token, "t");
  EXPECT_EQ(state.lastErr, "Sin conexión");
  // Clears both fields so that later tests in the same process see the shared state empty again.
  state.token.clear();
  state.lastErr.clear();
}

TEST(State, LastOKStartsAsTheZeroTime) {
  AgentState fresh;
  EXPECT_EQ(fresh.lastOK, std::chrono::system_clock::time_point{});
  EXPECT_FALSE(fresh.open);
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(WakeQueue, AWaitWithoutASignalEndsWithTheTimer) {
  WakeQueue wake;
  EXPECT_FALSE(wake.waitFor(20ms));
  wake.post();
  wake.wait();
  EXPECT_FALSE(wake.pending());
}

}  // namespace
}  // namespace kestralon
