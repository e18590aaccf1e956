// Reports against the development service, and the loop that sends them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/api/call.h"
#include "agent/api/creds.h"
#include "agent/main/beacon.h"
#include "agent/main/entry.h"
#include "agent/main/signin.h"
#include "agent/main/state.h"
#include "agent/platform/platform.h"
#include "tests/support/agent_state.h"
#include "tests/support/commands.h"
#include "tests/support/devservice.h"
#include "tests/support/fake_keychain.h"
#include "tests/support/fake_location.h"
#include "tests/support/main_thread.h"
#include "tests/support/process.h"
#include "tests/support/result_check.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;
using test::DevFault;

// Ana's name and organisation must survive a refused session's sign-out.
const test::DevAccount kAna{"ana@example.com", "clave-ana", "Ana", "Norte"};

// A copy taken under state.lock, so checks do not race the loop thread or a report in flight.
struct Snapshot {
  std::string token, lastErr, source;
  bool open = false;
  std::chrono::system_clock::time_point lastOK;
};

Snapshot snapshot() {
  std::lock_guard guard(state.lock);
  return {state.token, state.lastErr, state.source, state.open, state.lastOK};
}

class BeaconTest : public testing::Test {
 protected:
  // Each test starts signed in as Ana against a fresh service, with a fake keychain it can
  // inspect. The final wait takes the wake-up that sign-in leaves, so a loop started later does
  // not see a stale one.
  void SetUp() override {
    test::resetState();
    keychain = test::installFakeKeychain();
    service.emplace(std::vector<test::DevAccount>{kAna});
    baseURL = service->url();
    ASSERT_TRUE(test::succeeded(login(kAna.email, kAna.password)));
    token = snapshot().token;
    state.wake.wait();
  }
  void TearDown() override {
    test::resetState();
    platform::installServices(platform::linuxServices());
  }

  // Makes /agent/beacon answer with this status and optional body until the faults are cleared.
  void fault(int status, std::optional<std::string> body = std::nullopt) {
    DevFault f;
    f.status = status;
    f.body = std::move(body);
    service->setFault("/agent/beacon", f);
  }

  std::shared_ptr<test::FakeKeychain> keychain;
  std::optional<test::DevService> service;
  std::string token;
};

// An accepted report clears lastErr, stamps lastOK, takes open from the account's shift and,
// without a fix, sets source "ip". The body then holds only the version.
TEST_F(BeaconTest, AnAcceptedReportRecordsTimeShiftAndSource) {
  service->setShift(kAna.email, true);
  auto before = std::chrono::system_clock::now();
  {
    std::lock_guard guard(state.lock);
    state.lastErr = "Sin conexión";
  }
  beacon(token);
  auto now = snapshot();
  EXPECT_GE(now.lastOK, before);
  EXPECT_EQ(now.lastErr, "");
  EXPECT_TRUE(now.open);
  EXPECT_EQ(now.source, "ip");
  auto beacons = service->beacons();
  ASSERT_EQ(beacons.size(), 1u);
  EXPECT_EQ(beacons[0].body, R"({"version":"0.2.10"})");
  auto request = service->lastRequest("/agent/beacon");
  EXPECT_EQ(request->header("Authorization"), "Bearer " + token);
}

TEST_F(BeaconTest, EachAnswerSetsItsText) {
  struct Case {
    int status;
    std::optional<std::string> body;
    std::string lastErr;
  };
  // A 403 shows the body's "error" string, or empty parentheses when there is none. Every other
  // refused status, including 302, shows its code.
  const Case cases[] = {
      {403, R"({"error":"user_disabled"})", "Cuenta sin acceso (user_disabled)"},
      {403, std::nullopt, "Cuenta sin acceso ()"},
      {403, R"({"ok":true})", "Cuenta sin acceso ()"},
      {404, std::nullopt, "Error del servidor (404)"},
      {429, std::nullopt, "Error del servidor (429)"},
      {500, R"({"open":true})", "Error del servidor (500)"},
      {302, std::nullopt, "Error del servidor (302)"},
  };
  // Reset before each case, so each starts from a report accepted an hour earlier, which must
  // stay.
  auto accepted = std::chrono::system_clock::now() - 1h;
  for (const auto& c : cases) {
    {
      std::lock_guard guard(state.lock);
      state.lastOK = accepted;
      state.open = true;
      state.source = "corelocation";
    }
    fault(c.status, c.body);
    beacon(token);
    auto now = snapshot();
    EXPECT_EQ(now.lastErr, c.lastErr);
    // The last accepted report stays.
    EXPECT_EQ(now.lastOK, accepted);
    EXPECT_TRUE(now.open);
    EXPECT_EQ(now.source, "corelocation");
    EXPECT_EQ(now.token, token);
  }
}

TEST_F(BeaconTest, AnyAnswerBelow300IsAcceptedEvenWithoutABody) {
  // Any status below 300 counts as accepted. open is true only for a JSON boolean true, so an
  // absent body, text that is not JSON, or the string "sí" gives false.
  const std::optional<std::string> bodies[] = {std::nullopt, "no es json", R"({"open":"sí"})"};
  for (const auto& body : bodies) {
    {
      std::lock_guard guard(state.lock);
      state.open = true;
      state.lastOK = {};
    }
    fault(200, body);
    beacon(token);
    auto now = snapshot();
    EXPECT_NE(now.lastOK, std::chrono::system_clock::time_point{});
    EXPECT_FALSE(now.open);
    EXPECT_EQ(now.source, "ip");
  }
  fault(202, R"({"open":true,"interval_s":60})");
  beacon(token);
  EXPECT_TRUE(snapshot().open);
}

// A stopped service gives "Sin conexión" and keeps the last accepted time and source.
TEST_F(BeaconTest, AnUnreachableServiceKeepsTheLastReport) {
  beacon(token);
  auto accepted = snapshot();
  service->stop();
  beacon(token);
  auto now = snapshot();
  EXPECT_EQ(now.lastErr, "Sin conexión");
  EXPECT_EQ(now.lastOK, accepted.lastOK);
  EXPECT_EQ(now.source, "ip");
}

// A 401 removes the keychain item and the credentials file before signing out. It keeps user and
// organisation and opens the sign-in page once, through the recording open found first on the
// search path.
TEST_F(BeaconTest, ARefusedSessionClearsTheStoreFirstSignsOutAndOpensThePageOnce) {
  auto bin = std::string(std::getenv("TMPDIR")) + "/bin";
  test::writeRecordingCommand(bin, "open");
  test::SearchFirst first({bin});
  {
    std::lock_guard guard(state.lock);
    state.loginURL = "http://127.0.0.1:47653/abcd";
  }
  // The file is given content so its removal can be seen.
  test::writeFile(credFile(), "t\nu\no");

  fault(401);
  beacon(token);

  EXPECT_FALSE(keychain->stored("Kestralon", "agent"));
  EXPECT_FALSE(std::filesystem::exists(credFile()));
  auto now = snapshot();
  EXPECT_EQ(now.token, "");
  EXPECT_EQ(now.lastErr, "Sesión cerrada: vuelve a entrar");
  {
    std::lock_guard guard(state.lock);
    EXPECT_EQ(state.user, "Ana");
    EXPECT_EQ(state.org, "Norte");
  }
  EXPECT_TRUE(test::eventually([&] { return !test::recordedCalls(bin, "open").empty(); }));
  // A pause after the first call leaves time for a second one, which would show as a second line.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(test::recordedCalls(bin, "open"), "http://127.0.0.1:47653/abcd\n");
}

// The worker signs in again while a refused report is clearing the store: the sign-in's session
// is saved before the store's item is removed, and its token set after.
class SignInWhileClearing : public test::FakeKeychain {
 public:
  // Only the first removal signs in, nested inside the clearing. Later removals pass straight to
  // the base keychain.
  Status remove(const std::string& service, const std::string& account) override {
    if (!signedIn.exchange(true)) {
      EXPECT_TRUE(test::succeeded(login(kAna.email, kAna.password)));
    }
    return FakeKeychain::remove(service, account);
  }
  std::atomic<bool> signedIn{false};
};

// In the first half, state already holds another token, so the late 401 leaves both state and
// store alone. In the second half, a sign-in nested in the store's clearing must keep its new
// token in both.
TEST_F(BeaconTest, ALateRefusalKeepsTheSessionOfANewerSignIn) {
  fault(401);
  {
    std::lock_guard guard(state.lock);
    state.token = "a newer session";
  }
  beacon(token);
  auto now = snapshot();
  EXPECT_EQ(now.token, "a newer session");
  EXPECT_EQ(now.lastErr, "");
  EXPECT_EQ(loadCreds().token, token) << "the store is left to the newer session's sign-in";

  auto racing = std::make_shared<SignInWhileClearing>();
  auto services = platform::services();
  services.keychain = racing;
  platform::installServices(services);
  {
    std::lock_guard guard(state.lock);
    state.token = token;
  }
  beacon(token);
  ASSERT_TRUE(racing->signedIn);
  now = snapshot();
  EXPECT_NE(now.token, token);
  EXPECT_FALSE(now.token.empty());
  EXPECT_EQ(now.lastErr, "");
  EXPECT_EQ(loadCreds().token, now.token);
}

// Unlike a newer sign-in, a sign-out while the 401 is delayed 800 ms does not stop the refusal
// from setting its message and opening the page once.
TEST_F(BeaconTest, ARefusalThatArrivesAfterASignOutStillSignsOutAndOpensThePage) {
  auto bin = std::string(std::getenv("TMPDIR")) + "/bin";
  test::writeRecordingCommand(bin, "open");
  test::SearchFirst first({bin});
  {
    std::lock_guard guard(state.lock);
    state.loginURL = "http://127.0.0.1:47653/abcd";
  }
  DevFault late;
  late.status = 401;
  late.delayMs = 800;
  service->setFault("/agent/beacon", late);
  std::jthread report([&] { beacon(token); });
  // Waits until the request reaches the service, so logout lands inside its 800 ms delay.
  ASSERT_TRUE(test::eventually([&] { return service->lastRequest("/agent/beacon").has_value(); }));
  // The worker signs out from the menu while the report is on its way.
  logout();
  ASSERT_EQ(snapshot().token, "");
  report.join();

  auto now = snapshot();
  EXPECT_EQ(now.token, "");
  EXPECT_EQ(now.lastErr, "Sesión cerrada: vuelve a entrar");
  EXPECT_EQ(loadCreds().token, "");
  EXPECT_TRUE(test::eventually([&] { return !test::recordedCalls(bin, "open").empty(); }));
  EXPECT_EQ(test::recordedCalls(bin, "open"), "http://127.0.0.1:47653/abcd\n");
}

// The real command runner, noting each command it starts as the start is made.
class NotingCommands : public platform::Commands {
 public:
  // Passes every call to the real runner. start is also recorded as "name arg ...", under lock and
  // before the real start, so the test thread can read the list at any time.
  explicit NotingCommands(std::shared_ptr<platform::Commands> real) : real_(std::move(real)) {}
  Result<std::string> run(const std::string& name, const std::vector<std::string>& args,
                          bool captureOutput) override {
    return real_->run(name, args, captureOutput);
  }
  Status start(const std::string& name, const std::vector<std::string>& args) override {
    {
      std::lock_guard guard(lock_);
      std::string line = name;
      for (const auto& arg : args) line += " " + arg;
      started_.push_back(line);
    }
    return real_->start(name, args);
  }
  std::vector<std::string> started() {
    std::lock_guard guard(lock_);
    return started_;
  }

 private:
  std::shared_ptr<platform::Commands> real_;
  std::mutex lock_;
  std::vector<std::string> started_;
};

// Without a loginURL, a 401 starts no command. Once the URL is set and the token restored (the
// first refusal cleared it), the same refusal starts exactly one open.
TEST_F(BeaconTest, ARefusedSessionBeforeThePageExistsOpensNothing) {
  auto bin = std::string(std::getenv("TMPDIR")) + "/bin";
  test::writeRecordingCommand(bin, "open");
  test::SearchFirst first({bin});
  auto noting = std::make_shared<NotingCommands>(platform::services().commands);
  auto services = platform::services();
  services.commands = noting;
  platform::installServices(services);
  fault(401);
  beacon(token);
  EXPECT_EQ(snapshot().lastErr, "Sesión cerrada: vuelve a entrar");
  // The page is opened, if at all, before the report returns.
  EXPECT_EQ(noting->started(), std::vector<std::string>{});
  // Once the page exists, the same refusal opens it: the noting runner sees opens.
  {
    std::lock_guard guard(state.lock);
    state.loginURL = "http://127.0.0.1:47653/abcd";
    state.token = token;
  }
  beacon(token);
  EXPECT_EQ(noting->started(), std::vector<std::string>{"open http://127.0.0.1:47653/abcd"});
}

TEST_F(BeaconTest, AFixTravelsInTheReportAndNamesTheSource) {
  test::MainThread main;
  // The fix arrives 10 ms after the manager starts. The fixture's keychain is then put back into
  // the current services.
  auto& location = test::installFakeLocation(main.queue(), platform::kAuthorizationWhenInUse);
  location.onStart({test::fixAfter(10ms, 40.4168, -3.7038, 35.0)});
  {
    auto services = platform::services();
    services.keychain = keychain;
    platform::installServices(services);
  }
  beacon(token);
  auto beacons = service->beacons();
  ASSERT_EQ(beacons.size(), 1u);
  // Keys come out in sorted order, and an accuracy of 35.0 is written as 35.
  EXPECT_EQ(beacons[0].body,
            R"({"location":{"accuracy":35,"lat":40.4168,"lng":-3.7038,"source":"corelocation"},)"
            R"("version":"0.2.10"})");
  EXPECT_EQ(snapshot().source, "corelocation");
  // Stops the main thread before the fixture tears down.
  main.stop();
}

// The loop runs on a thread of its own until the test ends it.
class LoopRunner {
 public:
  // running_ is declared before thread_, so it exists before the loop reads it and outlives the
  // jthread's join.
  explicit LoopRunner(std::chrono::steady_clock::duration period)
      : thread_([this, period] { beaconLoop(period, [this] { return running_.load(); }); }) {}
  ~LoopRunner() {
    // The post wakes a loop waiting on state.wake, so it rechecks running_ and returns before the
    // jthread joins.
    running_ = false;
    state.wake.post();
  }

 private:
  std::atomic<bool> running_{true};
  std::jthread thread_;
};

TEST_F(BeaconTest, AStoredTokenIsReportedAtOnceAndThenEveryPeriod) {
  // One report at start and one after each 300 ms period: three well within 5 s.
  LoopRunner loop(300ms);
  EXPECT_TRUE(test::eventually([&] { return service->beacons().size() >= 3; }, 5s));
}

TEST_F(BeaconTest, SignInsDuringAReportGiveExactlyOneMoreReport) {
  // Each report first asks for a fix, and no fix comes until the test gives it: the report is
  // held there, and the two sign-ins' wake-ups land inside it.
  test::MainThread main;
  auto& location = test::installFakeLocation(main.queue(), platform::kAuthorizationWhenInUse);
  location.onStart({});
  auto fix = [&] { location.deliver(test::fixAfter(0ms, 40.4168, -3.7038, 35.0)); };
  {
    LoopRunner loop(300s);
    ASSERT_TRUE(location.waitFor([](const test::FakeCounts& c) { return c.starts == 1; }));
    // Both posts land while the first report waits for its fix. The existing comment below records
    // that they leave one signal, not two.
    state.wake.post();
    state.wake.post();
    fix();
    // A second start shows the single pending signal began a second report.
    ASSERT_TRUE(location.waitFor([](const test::FakeCounts& c) { return c.starts == 2; }));
    fix();
    EXPECT_TRUE(test::eventually([&] { return service->beacons().size() == 2; }, 5s));
    // The two posts left one signal, which the second report took: none is left for a third.
    EXPECT_FALSE(state.wake.pending());
    EXPECT_EQ(location.counts().starts, 2);
  }
  main.stop();
}

TEST_F(BeaconTest, ASignedOutLoopWaitsForASignIn) {
  logout();
  // Signed out, a 50 ms loop sends nothing in 300 ms. The sign-in's wake-up starts a report.
  LoopRunner loop(50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(service->beacons().empty());
  ASSERT_TRUE(test::succeeded(login(kAna.email, kAna.password)));
  EXPECT_TRUE(test::eventually([&] { return !service->beacons().empty(); }, 5s));
}

TEST_F(BeaconTest, ARefusedSessionStopsTheReports) {
  // The refusal clears the token. Faults are then cleared so that any later report would be
  // accepted and counted.
  fault(401);
  LoopRunner loop(50ms);
  ASSERT_TRUE(test::eventually([&] { return snapshot().token.empty(); }, 5s));
  service->clearFaults();
  auto seen = service->beacons().size();
  std::this_thread::sleep_for(300ms);
  // The service would accept the old token again: a report sent now would show.
  EXPECT_EQ(service->beacons().size(), seen);
}

}  // namespace
}  // namespace kestralon
