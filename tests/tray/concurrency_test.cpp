#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/main/state.h"
#include "agent/tray/menu.h"
#include "agent/tray/status.h"
#include "tests/support/agent_state.h"
#include "tests/tray/tray_run.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;
using test::TrayRun;

class MenuThreads : public testing::Test {
 protected:
  void SetUp() override {
    test::resetState();
    std::lock_guard guard(state.lock);
    state.token = "token-1";
  }
  void TearDown() override { test::resetState(); }
};

TrayView currentView() {
  std::lock_guard guard(state.lock);
  return {state.token, state.user, state.lastErr, state.lastOK, state.source, state.open};
}

// Many workers change the state while click handlers on the main thread take the state lock
// and change it too; afterwards the menu shows the final state.
TEST_F(MenuThreads, ManyWritersAndLockingClicksEndOnTheFinalState) {
  TrayRun run;
  int clicks = 0;
  run.kit().setClickHandler(siteItem, [&] {
    std::string user;
    {
      std::lock_guard guard(state.lock);
      user = state.user;
    }
    ++clicks;
    state.set([&](AgentState& s) {
      s.user = "main " + std::to_string(clicks);
      s.open = !s.open;
    });
  });

  auto finished = std::async(std::launch::async, [&] {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 6; ++w) {
      workers.emplace_back([w] {
        for (int i = 0; i < 150; ++i) {
          state.set([&](AgentState& s) {
            s.user = "worker " + std::to_string(w) + " " + std::to_string(i);
            s.lastErr = i % 3 == 0 ? "Sin conexión" : "";
            s.lastOK = std::chrono::system_clock::now();
            s.source = i % 2 ? "ip" : "corelocation";
          });
        }
      });
    }
    for (int i = 0; i < 100; ++i) run.kit().click(5);
  });
  if (finished.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock";
    std::_Exit(1);
  }
  run.settle();
  EXPECT_EQ(clicks, 100);

  auto texts = trayTexts(currentView());
  EXPECT_EQ(run.title(1), texts.header);
  EXPECT_EQ(run.title(2), texts.status);
  EXPECT_EQ(run.title(4), texts.connect);
  EXPECT_EQ(run.kit().tooltip(), texts.tooltip);
}

// A click handler that waits for a worker's state change must not wait forever: the worker's
// refresh does not wait for the busy main thread.
TEST_F(MenuThreads, AWorkerRefreshDoesNotWaitForTheMainThread) {
  TrayRun run;
  bool workerReturned = false;
  run.kit().setClickHandler(siteItem, [&] {
    auto worker = std::async(std::launch::async,
                             [] { state.set([](AgentState& s) { s.user = "from a worker"; }); });
    workerReturned = worker.wait_for(10s) == std::future_status::ready;
    if (!workerReturned) std::_Exit(1);  // the loop is blocked: nothing else can end the test
  });
  run.click(5);
  EXPECT_TRUE(workerReturned);
  run.settle();
  EXPECT_EQ(run.title(1), "Kestralon · from a worker");
}

}  // namespace
}  // namespace kestralon
