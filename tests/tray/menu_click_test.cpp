// Clicks through the headless kit, with the real sign-in page opener, start at login and
// sign-out behind them.
#include <gtest/gtest.h>

#include "agent/api/call.h"
#include "agent/api/creds.h"
#include "agent/main/entry.h"
#include "agent/main/signin.h"
#include "agent/main/state.h"
#include "config.h"
#include "tests/support/agent_state.h"
#include "tests/support/devservice.h"
#include "tests/support/fake_keychain.h"
#include "tests/support/process.h"
#include "tests/support/result_check.h"
#include "tests/tray/tray_run.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;
using test::TrayRun;

const std::string kLoginURL = "http://127.0.0.1:47653/Zq3x";

class MenuClicks : public testing::Test {
 protected:
  void SetUp() override {
    test::resetState();
    std::lock_guard guard(state.lock);
    state.loginURL = kLoginURL;
  }
  void TearDown() override { test::resetState(); }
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

class SignedInMenu : public testing::Test {
 protected:
  void SetUp() override {
    test::resetState();
    saved_ = platform::services();
    keychain_ = test::installFakeKeychain();
    savedBase_ = baseURL;
    baseURL = service_.url();
    ASSERT_TRUE(test::succeeded(login(kAna.email, kAna.password)));
    token_ = loadCreds().token;
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    baseURL = savedBase_;
    platform::installServices(saved_);
    test::resetState();
  }

  const test::DevAccount kAna{"ana@example.com", "clave-ana", "Ana", "Oficina Norte"};
  test::DevService service_{std::vector<test::DevAccount>{kAna}};
  platform::Platform saved_;
  std::shared_ptr<test::FakeKeychain> keychain_;
  std::string savedBase_;
  std::string token_;
};

TEST_F(SignedInMenu, ConnectSignsOutAtTheServiceAndTheTextsSwitch) {
  TrayRun run;
  EXPECT_EQ(run.title(1), "Kestralon · Ana");
  EXPECT_EQ(run.title(4), "Cerrar sesión en esta computadora");
  run.click(4);
  auto logouts = service_.logouts();
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].token, token_);
  EXPECT_TRUE(logouts[0].known);
  EXPECT_TRUE(service_.sessions().empty());
  EXPECT_EQ(loadCreds().token, "");
  // The sign-out's refresh ran on the main thread, before the click returned.
  EXPECT_EQ(run.title(1), "Kestralon · sin conectar");
  EXPECT_EQ(run.title(2), "Entra con tu cuenta para activar home office");
  EXPECT_EQ(run.title(4), "Conectar esta computadora…");
  EXPECT_EQ(run.kit().tooltip(), "Kestralon · sin conectar");
  EXPECT_EQ(run.opened(), "");
}

TEST_F(SignedInMenu, QuitEndsWithoutAWordToTheService) {
  TrayRun run;
  ASSERT_TRUE(run.kit().click(8));
  ASSERT_TRUE(run.ended(10s));
  EXPECT_EQ(run.exits(), 1);
  EXPECT_TRUE(service_.logouts().empty());
  EXPECT_FALSE(service_.lastRequest("/agent/beacon"));
  EXPECT_EQ(service_.sessions().size(), 1u);
}

}  // namespace
}  // namespace kestralon
