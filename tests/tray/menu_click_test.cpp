// Clicks through the headless kit, with the real sign-in page opener, start at login and
// sign-out behind them.
#include <gtest/gtest.h>

#include "agent/main/state.h"
#include "config.h"
#include "tests/support/process.h"
#include "tests/tray/tray_run.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;
using test::TrayRun;

const std::string kLoginURL = "http://127.0.0.1:47653/Zq3x";

class MenuClicks : public testing::Test {
 protected:
  void SetUp() override {
    test::clearState();
    std::lock_guard guard(state.lock);
    state.loginURL = kLoginURL;
  }
  void TearDown() override { test::clearState(); }
};

TEST_F(MenuClicks, WithoutASessionThePageOpensOnceAfterReadyAndAgainOnConnect) {
  TrayRun run;
  ASSERT_TRUE(test::eventually([&] { return !run.opened().empty(); }, 5s));
  auto delay = std::chrono::steady_clock::now() - run.readyAt();
  EXPECT_GE(delay, 800ms);
  EXPECT_LT(delay, 3s);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(run.opened(), kLoginURL + "\n");

  auto before = run.kit().entries();
  run.click(4);
  ASSERT_TRUE(
      test::eventually([&] { return run.opened() == kLoginURL + "\n" + kLoginURL + "\n"; }));
  // Nothing changes until a sign-in succeeds.
  EXPECT_EQ(run.kit().entries()[0].title, before[0].title);
  EXPECT_EQ(run.kit().entries()[3].title, "Conectar esta computadora…");
}

TEST_F(MenuClicks, WithASessionNothingOpensAndTheSiteItemOpensTheSite) {
  {
    std::lock_guard guard(state.lock);
    state.token = "token-1";
    state.user = "Demo";
  }
  TrayRun run;
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(run.opened(), "");
  run.click(5);
  ASSERT_TRUE(test::eventually([&] { return !run.opened().empty(); }));
  EXPECT_EQ(run.opened(), std::string(KESTRALON_SITE_URL) + "\n");
}

}  // namespace
}  // namespace kestralon
