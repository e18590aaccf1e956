// The location manager against the real geoclue daemon on a private system bus, with a
// configuration of the test's own that enables only the NMEA source, fed through its socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/api/call.h"
#include "agent/base/log.h"
#include "agent/darwin/locate.h"
#include "agent/main/beacon.h"
#include "agent/main/entry.h"
#include "agent/main/signin.h"
#include "agent/main/state.h"
#include "agent/platform/linux/location_module.h"
#include "agent/platform/platform.h"
#include "tests/support/agent_state.h"
#include "tests/support/devservice.h"
#include "tests/support/fake_keychain.h"
#include "tests/support/geoclue_world.h"
#include "tests/support/log_messages.h"
#include "tests/support/main_thread.h"
#include "tests/support/process.h"
#include "tests/support/result_check.h"
#include "tests/support/temp_home.h"
#include "tests/tray/tray_run.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The module's file name is what moduleMapped looks for among this process's mappings.
constexpr const char* kModule = KESTRALON_BUILD_DIR "/frameworks/libkestralon-geoclue.so";

// The process's services with the location manager of the built module.
std::shared_ptr<platform::LoopQueue> useModule() {
  // Starts from the default Linux services and replaces only the location-manager factory and the
  // main queue.
  auto services = platform::linuxServices();
  // The factory reads platform::services().mainQueue when it is called, so a manager made after
  // installServices below gets the queue set here, not the default one.
  services.makeLocationManager = [] {
    return platform::makeSystemLocationManager(kModule, platform::services().mainQueue);
  };
  // Returned so a test can run it on a test::MainThread; the first test never runs it this way.
  auto queue = std::make_shared<platform::LoopQueue>();
  services.mainQueue = queue;
  platform::installServices(services);
  return queue;
}

// True once the module has been loaded into this test process; reading /proc/self/maps sees only
// the current process.
bool moduleMapped() {
  return test::readFile("/proc/self/maps").find("libkestralon-geoclue") != std::string::npos;
}

// Keeps the log messages that start with "ubicación", the prefix the failure codes are checked
// under below; an empty list means no location failure was logged.
std::vector<std::string> locationLines() {
  std::vector<std::string> lines;
  for (const auto& message : test::logMessages())
    if (message.starts_with("ubicación")) lines.push_back(message);
  return lines;
}

class GeoclueLocation : public testing::Test {
 protected:
  // Logging is set up before each test so that locationLines can read what the location code logs.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon's configuration is bind-mounted as root";
    ASSERT_TRUE(test::GeoclueWorld::installed()) << "geoclue-2.0 is not installed (scripts/deps)";
    setupLog();
  }
  // Restores the default services so that later tests do not inherit the built module or a queue
  // that is no longer run.
  void TearDown() override {
    logToStderr();
    test::resetState();
    platform::installServices(platform::linuxServices());
  }
};

TEST_F(GeoclueLocation, AFixInTimeGoesWithTheReportAndTheMenuNamesTheComputer) {
  test::GeoclueWorld world(true, true);
  // An empty reason means the private bus, the daemon and its configuration came up.
  ASSERT_EQ(world.why(), "");
  test::resetState();
  useModule();
  test::installFakeKeychain();
  const test::DevAccount ana{"ana@example.com", "clave-ana", "Ana", "Norte"};
  test::DevService service({ana});
  // The service's URL must be set before login, so that both the sign-in and the beacon reach this
  // service.
  baseURL = service.url();
  ASSERT_TRUE(test::succeeded(login(ana.email, ana.password)));
  std::string token;
  {
    // The token is copied under the state's lock and then used outside it.
    std::lock_guard guard(state.lock);
    token = state.token;
  }
  // The tray runs during the beacon, so after settle its third title shows the computer's
  // location.
  test::TrayRun tray;
  beacon(token);

  auto beacons = service.beacons();
  ASSERT_EQ(beacons.size(), 1u);
  auto body = nlohmann::json::parse(beacons[0].body);
  ASSERT_TRUE(body.contains("location")) << beacons[0].body << "\n" << world.daemonLog();
  const auto& location = body["location"];
  EXPECT_NEAR(location["lat"].get<double>(), 40.4168, 1e-9);
  EXPECT_NEAR(location["lng"].get<double>(), -3.7038, 1e-9);
  EXPECT_GT(location["accuracy"].get<double>(), 0);
  EXPECT_EQ(location["source"], "corelocation");
  tray.settle();
  EXPECT_NE(tray.title(2).find("ubicación de la computadora"), std::string::npos) << tray.title(2);
  // A fix that arrives in time logs no location failure.
  EXPECT_EQ(locationLines(), std::vector<std::string>{});

  // A second report gets a fix of its own too.
  beacon(token);
  ASSERT_EQ(service.beacons().size(), 2u);
  EXPECT_TRUE(nlohmann::json::parse(service.beacons()[1].body).contains("location"));
}

TEST_F(GeoclueLocation, AnAppTheDaemonDoesNotAllowIsRefused) {
  test::GeoclueWorld world(false, true);
  ASSERT_EQ(world.why(), "");
  test::MainThread main(useModule());
  auto start = std::chrono::steady_clock::now();
  // The deadline is 20 s, but the check below needs an answer within 10 s, so a refusal has to end
  // the wait before the deadline.
  auto fix = locate(start + 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(fix.location);
  EXPECT_EQ(locationLines(), std::vector<std::string>{"ubicación: código 1"}) << world.daemonLog();
}

TEST_F(GeoclueLocation, NoDataFromTheReceiverEndsWithTheTimeout) {
  test::GeoclueWorld world(true, false);
  ASSERT_EQ(world.why(), "");
  test::MainThread main(useModule());
  auto start = std::chrono::steady_clock::now();
  auto fix = locate(start + 3s);
  // With no data the wait lasts until the 3 s deadline, allowing 10 ms of slack, and then code 3
  // is logged.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s - 10ms);
  EXPECT_FALSE(fix.location);
  EXPECT_EQ(locationLines(), std::vector<std::string>{"ubicación: código 3"}) << world.daemonLog();
}

// No root needed: without a system bus nothing of the module is loaded.
TEST(SystemLocation, WithoutASystemBusLocationServicesAreOffAndTheModuleStaysUnloaded) {
  // Outside the fixture, this test sets up and restores logging and services itself.
  setupLog();
  test::MainThread main(useModule());
  auto start = std::chrono::steady_clock::now();
  auto fix = locate(start + 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(fix.location);
  EXPECT_EQ(locationLines(), std::vector<std::string>{"ubicación: código 1"});
  // Without a bus the module is never mapped, even though its factory was installed.
  EXPECT_FALSE(moduleMapped());
  logToStderr();
  platform::installServices(platform::linuxServices());
}

TEST(SystemLocation, ASystemBusIsPossibleWhenItsSocketIsThere) {
  // TMPDIR must be set, since its value is concatenated directly into the path.
  auto socketPath = std::string(std::getenv("TMPDIR")) + "/bus";
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  // Binding creates a socket node at the path; a listen is not needed for these cases.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A regular file beside the socket lets the cases tell a socket apart from both a plain file and
  // a missing path.
  test::writeFile(socketPath + "-file", "no soy un socket");
  const std::pair<std::string, bool> cases[] = {
      {"unix:path=" + socketPath, true},
      {"unix:path=" + socketPath + ",guid=0123", true},
      {"unix:path=" + socketPath + "-missing", false},
      {"unix:path=" + socketPath + "-file", false},
      // Other kinds are left to the bus library to try.
      {"unix:abstract=/tmp/dbus-x", true},
      {"tcp:host=127.0.0.1,port=1", true},
  };
  for (const auto& [address, possible] : cases) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    EXPECT_EQ(platform::systemBusPossible(), possible) << address;
  }
  ::close(listener);
}

}  // namespace
}  // namespace kestralon
