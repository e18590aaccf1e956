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

#include "agent/darwin/locate.h"
#include "agent/main/beacon.h"
#include "agent/main/entry.h"
#include "agent/main/log.h"
#include "agent/main/signin.h"
#include "agent/main/state.h"
#include "agent/platform/linux/location_module.h"
#include "agent/platform/platform.h"
#include "tests/location/log_messages.h"
#include "tests/support/agent_state.h"
#include "tests/support/devservice.h"
#include "tests/support/fake_keychain.h"
#include "tests/support/main_thread.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/tray/tray_run.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The module under test. useModule points the location manager at this file.
constexpr const char* kModule = KESTRALON_BUILD_DIR "/frameworks/libkestralon-geoclue.so";
constexpr const char* kDaemon = "/usr/libexec/geoclue";
constexpr const char* kDemoAgent = "/usr/libexec/geoclue-2.0/demos/agent";
// The daemon reads only this path, so GeoclueWorld bind-mounts the test's configuration over it.
constexpr const char* kConfig = "/etc/geoclue/geoclue.conf";

// Madrid, as a receiver says it: 40.4168 N, 3.7038 W.
std::string ggaSentence() {
  char time[16];
  // Stamps the sentence with the current UTC time as hhmmss.
  auto now = std::time(nullptr);
  std::strftime(time, sizeof time, "%H%M%S", std::gmtime(&now));
  // Coordinates are ddmm.mmmm and dddmm.mmmm: 40 + 25.0080/60 = 40.4168 N and 3 + 42.2280/60 =
  // 3.7038, which is west and so negative. This is why the tests can compare to 1e-9.
  std::string body =
      std::string("GPGGA,") + time + ".00,4025.0080,N,00342.2280,W,1,08,12.0,650.0,M,46.9,M,,";
  // The NMEA checksum is the XOR of every character between '$' and '*', written as two uppercase
  // hex digits.
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char tail[8];
  // "*XX\r\n" is five characters plus the terminator, which fits in eight.
  std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
  return "$" + body + tail;
}

// The receiver behind the daemon's NMEA socket: sends a fix each half second, or nothing.
class NmeaReceiver {
 public:
  // GeoclueWorld builds this before starting the daemon, so the socket path already exists when
  // the daemon starts.
  NmeaReceiver(const std::string& path, bool feeds) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    // The thread starts only after the listener is set, since serve reads listener_.
    thread_ = std::thread([this, feeds] { serve(feeds); });
  }
  ~NmeaReceiver() {
    // serve checks stop_ once per pass and poll waits at most 500 ms, so the join can take about
    // half a second.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

 private:
  // Each pass waits up to 500 ms for a connection and accepts it. When feeding, it then sends one
  // freshly stamped sentence to every peer, so fixes go out about every half second. MSG_NOSIGNAL
  // makes a send to a closed peer return an error instead of raising SIGPIPE.
  void serve(bool feeds) {
    std::vector<int> peers;
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 500) == 1)
        peers.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      if (!feeds) continue;
      auto sentence = ggaSentence();
      for (int peer : peers) ::send(peer, sentence.data(), sentence.size(), MSG_NOSIGNAL);
    }
    // Peers stay in the list until the receiver stops, then all are closed.
    for (int peer : peers) ::close(peer);
  }

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// geoclue with its demo agent, as a desktop without its own agent runs them, on a bus of the
// test's own.
class GeoclueWorld {
 public:
  // allowed becomes the app's allowed= entry and feeds decides whether the receiver sends fixes.
  // Setup runs in order (configs, bind mount, receiver, bus, daemon, demo agent), and the first
  // failure stops it and leaves the reason in why_.
  GeoclueWorld(bool allowed, bool feeds)
      : folder_(std::string(std::getenv("TMPDIR")) + "/geoclue") {
    fs::create_directories(folder_);
    // A bus of type system that listens on a socket in folder_, whose policy lets any user own any
    // name and send or receive anything.
    test::writeFile(
        folder_ + "/bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\""
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>system</type><listen>unix:path=" +
            folder_ +
            "/system_bus</listen><auth>EXTERNAL</auth>"
            "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
            "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>"
            "</busconfig>\n");
    // Only the demo agent may act as agent, and the NMEA source reads from the receiver's socket.
    std::string config =
        "[agent]\nwhitelist=geoclue-demo-agent\n"
        "[network-nmea]\nenable=true\nnmea-socket=" +
        folder_ + "/nmea.sock\n";
    // Every other listed source is disabled, so positions come only from the receiver.
    for (const char* off : {"3g", "cdma", "modem-gps", "wifi", "compass", "static-source"})
      config += std::string("[") + off + "]\nenable=false\n";
    // The section named after the app decides whether the daemon serves it. The refusal test sets
    // allowed=false.
    config += std::string("[app.kestralon.agent]\nallowed=") + (allowed ? "true" : "false") +
              "\nsystem=false\nusers=\n";
    test::writeFile(folder_ + "/geoclue.conf", config);

    // The daemon reads only its fixed path: a mount of this process's own namespace puts the
    // test's file there, for this process and its children alone.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((folder_ + "/geoclue.conf").c_str(), kConfig, nullptr, MS_BIND, nullptr) != 0) {
      why_ = "cannot bind-mount the daemon's configuration here";
      return;
    }
    // mounted_ lets the destructor unmount only a bind that succeeded.
    mounted_ = true;
    receiver_.emplace(folder_ + "/nmea.sock", feeds);
    // --nofork keeps the bus as a child the test owns. The socket file appearing shows that it
    // listens.
    bus_.emplace("/usr/bin/dbus-daemon",
                 std::vector<std::string>{"--config-file=" + folder_ + "/bus.conf", "--nofork"});
    if (!test::eventually([&] { return fs::exists(folder_ + "/system_bus"); }, 10s)) {
      why_ = "no bus: " + bus_->err();
      return;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder_ + "/system_bus").c_str(), 1);
    // G_MESSAGES_DEBUG=all makes GLib print the debug lines that daemonLog is searched for.
    daemon_.emplace(kDaemon, std::vector<std::string>{"-t", "0"},
                    std::map<std::string, std::string>{{"G_MESSAGES_DEBUG", "all"}});
    std::this_thread::sleep_for(300ms);
    agent_.emplace(kDemoAgent, std::vector<std::string>{});
    // Up to 15 s for the daemon to log the agent's registration. Otherwise why_ carries the
    // daemon's log and the agent's standard error.
    if (!test::eventually(
            [&] { return daemonLog().find("New agent for user ID") != std::string::npos; }, 15s))
      why_ = "the demo agent did not register: " + daemonLog() + agent_->err();
  }

  // Stops in reverse order of start, then lazily detaches the mount (MNT_DETACH), so the unmount
  // succeeds even if the file is still in use.
  ~GeoclueWorld() {
    agent_.reset();
    daemon_.reset();
    bus_.reset();
    receiver_.reset();
    if (mounted_) ::umount2(kConfig, MNT_DETACH);
  }

  // Empty when the daemon runs; otherwise why not.
  const std::string& why() const { return why_; }
  // GLib writes its debug lines to standard output, the rest to standard error.
  std::string daemonLog() const { return daemon_ ? daemon_->out() + daemon_->err() : ""; }

 private:
  // Under TMPDIR, holding both configurations and both sockets.
  std::string folder_;
  std::string why_;
  bool mounted_ = false;
  std::optional<NmeaReceiver> receiver_;
  std::optional<test::Child> bus_;
  std::optional<test::Child> daemon_;
  std::optional<test::Child> agent_;
};

// The process's services with the location manager of the built module.
std::shared_ptr<platform::LoopQueue> useModule() {
  // The factory reads platform::services().mainQueue when it is called, not when it is set, so the
  // manager gets the new LoopQueue installed below.
  auto services = platform::linuxServices();
  services.makeLocationManager = [] {
    return platform::makeSystemLocationManager(kModule, platform::services().mainQueue);
  };
  auto queue = std::make_shared<platform::LoopQueue>();
  services.mainQueue = queue;
  platform::installServices(services);
  // Returned so a test can drive it with a MainThread.
  return queue;
}

bool moduleMapped() {
  // Shows whether the module's shared object was ever loaded into this process.
  return test::readFile("/proc/self/maps").find("libkestralon-geoclue") != std::string::npos;
}

// Location messages start with "ubicación". Tests compare the whole list, so an empty list means
// no code was logged.
std::vector<std::string> locationLines() {
  std::vector<std::string> lines;
  for (const auto& message : test::logMessages())
    if (message.starts_with("ubicación")) lines.push_back(message);
  return lines;
}

class GeoclueLocation : public testing::Test {
 protected:
  void SetUp() override {
    // Mounting needs root, so without it the test is skipped, not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon's configuration is bind-mounted as root";
    ASSERT_TRUE(fs::exists(kDaemon) && fs::exists(kDemoAgent)) << "geoclue-2.0 is not installed";
    setupLog();
  }
  void TearDown() override {
    logToStderr();
    test::resetState();
    // Puts back plain Linux services so the module-loading factory does not outlive the test.
    platform::installServices(platform::linuxServices());
  }
};

// A full report against the real daemon: sign-in, one beacon carrying the receiver's fix, and the
// tray's third item naming the computer's location.
TEST_F(GeoclueLocation, AFixInTimeGoesWithTheReportAndTheMenuNamesTheComputer) {
  GeoclueWorld world(true, true);
  ASSERT_EQ(world.why(), "");
  // State is reset only after the world is up and before the module's services are installed.
  test::resetState();
  useModule();
  test::installFakeKeychain();
  const test::DevAccount ana{"ana@example.com", "clave-ana", "Ana", "Norte"};
  test::DevService service({ana});
  baseURL = service.url();
  ASSERT_EQ(login(ana.email, ana.password), std::nullopt);
  std::string token;
  {
    std::lock_guard guard(state.lock);
    token = state.token;
  }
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
  // The report names a system fix "corelocation" even when it comes from geoclue.
  EXPECT_EQ(location["source"], "corelocation");
  tray.settle();
  EXPECT_NE(tray.title(2).find("ubicación de la computadora"), std::string::npos) << tray.title(2);
  EXPECT_EQ(locationLines(), std::vector<std::string>{});

  // A second report gets a fix of its own too.
  beacon(token);
  ASSERT_EQ(service.beacons().size(), 2u);
  EXPECT_TRUE(nlohmann::json::parse(service.beacons()[1].body).contains("location"));
}

// With allowed=false the daemon refuses the app, and locate gives up in well under its 20 s
// deadline, logging code 1.
TEST_F(GeoclueLocation, AnAppTheDaemonDoesNotAllowIsRefused) {
  GeoclueWorld world(false, true);
  ASSERT_EQ(world.why(), "");
  test::MainThread main(useModule());
  auto start = std::chrono::steady_clock::now();
  auto fix = locate(start + 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(fix.location);
  EXPECT_EQ(locationLines(), std::vector<std::string>{"ubicación: código 1"}) << world.daemonLog();
}

// The receiver is connected but silent, so locate waits out its 3 s deadline (10 ms of slack) and
// logs code 3.
TEST_F(GeoclueLocation, NoDataFromTheReceiverEndsWithTheTimeout) {
  GeoclueWorld world(true, false);
  ASSERT_EQ(world.why(), "");
  test::MainThread main(useModule());
  auto start = std::chrono::steady_clock::now();
  auto fix = locate(start + 3s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s - 10ms);
  EXPECT_FALSE(fix.location);
  EXPECT_EQ(locationLines(), std::vector<std::string>{"ubicación: código 3"}) << world.daemonLog();
}

// No root needed: without a system bus nothing of the module is loaded.
TEST(SystemLocation, WithoutASystemBusLocationServicesAreOffAndTheModuleStaysUnloaded) {
  // Without a system bus, locate answers in under 2 s with code 1, and /proc/self/maps shows the
  // module was never loaded. This test has no fixture, so it sets up and restores logging and
  // services itself.
  setupLog();
  test::MainThread main(useModule());
  auto start = std::chrono::steady_clock::now();
  auto fix = locate(start + 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(fix.location);
  EXPECT_EQ(locationLines(), std::vector<std::string>{"ubicación: código 1"});
  EXPECT_FALSE(moduleMapped());
  logToStderr();
  platform::installServices(platform::linuxServices());
}

// systemBusPossible looks for a socket only for unix:path addresses, ignoring any ",key=value"
// that follows. It answers true for other transports.
TEST(SystemLocation, ASystemBusIsPossibleWhenItsSocketIsThere) {
  auto socketPath = std::string(std::getenv("TMPDIR")) + "/bus";
  // bind alone creates the socket file at the path. No listen is needed for the check.
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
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
