/*
 * Builds a private geoclue setup in TMPDIR/geoclue and starts it in a fixed order, each step
 * waiting on the one before. The constructor writes the bus and daemon configurations, bind-mounts
 * the daemon's file over its fixed path, then starts the NMEA receiver, a dbus-daemon, the geoclue
 * daemon and the demo agent. A failing step stores its reason in why_ and returns, so the later
 * members stay empty. The destructor ends them in reverse order and unmounts only when the mount
 * was made. NmeaReceiver serves the socket on a thread of its own until it is destroyed.
 */
#include "tests/support/geoclue_world.h"

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <vector>

#include "tests/support/temp_home.h"

namespace kestralon::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDaemon = "/usr/libexec/geoclue";
constexpr const char* kDemoAgent = "/usr/libexec/geoclue-2.0/demos/agent";
constexpr const char* kConfig = "/etc/geoclue/geoclue.conf";

// Madrid, as a receiver says it: 40.4168 N, 3.7038 W.
std::string ggaSentence() {
  // 4025.0080 is 40 degrees 25.0080 minutes, and 25.008 / 60 = 0.4168; 00342.2280 is 3 degrees
  // 42.228 minutes, and 42.228 / 60 = 0.7038.
  char time[16];
  auto now = std::time(nullptr);
  // The UTC time of day, so each sentence carries the time it was sent.
  std::strftime(time, sizeof time, "%H%M%S", std::gmtime(&now));
  std::string body =
      std::string("GPGGA,") + time + ".00,4025.0080,N,00342.2280,W,1,08,12.0,650.0,M,46.9,M,,";
  unsigned sum = 0;
  // The NMEA checksum: the XOR of every character between '$' and '*', written as two upper-case
  // hex digits and followed by CR LF.
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
  return "$" + body + tail;
}

}  // namespace

NmeaReceiver::NmeaReceiver(const std::string& path, bool feeds) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path longer than sun_path is cut short here rather than written past the buffer.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 4);
  // The thread uses this object, so the destructor sets stop_ and joins it before closing the
  // listener.
  thread_ = std::thread([this, feeds] { serve(feeds); });
}

NmeaReceiver::~NmeaReceiver() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void NmeaReceiver::serve(bool feeds) {
  std::vector<int> peers;
  while (!stop_) {
    pollfd ready{listener_, POLLIN, 0};
    // The 500 ms poll paces the loop. Each turn accepts at most one new client and then sends one
    // sentence to every client, so a fix goes out about every half second; a connection makes poll
    // return sooner.
    if (::poll(&ready, 1, 500) == 1)
      peers.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    // With feeds false, clients still connect but never get a sentence.
    if (!feeds) continue;
    auto sentence = ggaSentence();
    for (int peer : peers) ::send(peer, sentence.data(), sentence.size(), MSG_NOSIGNAL);
  }
  // Client sockets are closed only once the loop ends.
  for (int peer : peers) ::close(peer);
}

// TMPDIR must be set: its value is turned straight into a std::string.
GeoclueWorld::GeoclueWorld(bool allowed, bool feeds)
    : folder_(std::string(std::getenv("TMPDIR")) + "/geoclue") {
  fs::create_directories(folder_);
  writeFile(folder_ + "/bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\""
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>system</type><listen>unix:path=" +
                folder_ +
                "/system_bus</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>"
                "</busconfig>\n");
  std::string config =
      "[agent]\nwhitelist=geoclue-demo-agent\n"
      "[network-nmea]\nenable=true\nnmea-socket=" +
      folder_ + "/nmea.sock\n";
  // Every other source is switched off, so the daemon's only position comes from the NMEA socket.
  for (const char* off : {"3g", "cdma", "modem-gps", "wifi", "compass", "static-source"})
    config += std::string("[") + off + "]\nenable=false\n";
  config += std::string("[app.kestralon.agent]\nallowed=") + (allowed ? "true" : "false") +
            "\nsystem=false\nusers=\n";
  writeFile(folder_ + "/geoclue.conf", config);

  // The daemon reads only its fixed path: a mount of this process's own namespace puts the
  // test's file there, for this process and its children alone.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount((folder_ + "/geoclue.conf").c_str(), kConfig, nullptr, MS_BIND, nullptr) != 0) {
    why_ = "cannot bind-mount the daemon's configuration here";
    return;
  }
  mounted_ = true;
  // The receiver starts before the daemon, so the socket named in the configuration is already
  // listening when the daemon reads it.
  receiver_.emplace(folder_ + "/nmea.sock", feeds);
  bus_.emplace("/usr/bin/dbus-daemon",
               std::vector<std::string>{"--config-file=" + folder_ + "/bus.conf", "--nofork"});
  // dbus-daemon creates the socket file once it listens, so its existence shows the bus is up.
  if (!eventually([&] { return fs::exists(folder_ + "/system_bus"); }, 10s)) {
    why_ = "no bus: " + bus_->err();
    return;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder_ + "/system_bus").c_str(), 1);
  // G_MESSAGES_DEBUG=all makes GLib print the debug lines that daemonLog searches.
  daemon_.emplace(kDaemon, std::vector<std::string>{"-t", "0"},
                  std::map<std::string, std::string>{{"G_MESSAGES_DEBUG", "all"}});
  std::this_thread::sleep_for(300ms);
  agent_.emplace(kDemoAgent, std::vector<std::string>{});
  // The agent counts as registered only once the daemon's own debug output says so.
  if (!eventually([&] { return daemonLog().find("New agent for user ID") != std::string::npos; },
                  15s))
    why_ = "the demo agent did not register: " + daemonLog() + agent_->err();
}

GeoclueWorld::~GeoclueWorld() {
  // Teardown runs in the reverse order of start: agent, daemon, bus, receiver, then the mount.
  agent_.reset();
  daemon_.reset();
  bus_.reset();
  receiver_.reset();
  // MNT_DETACH unmounts lazily, so a file still held open does not make the unmount fail.
  if (mounted_) ::umount2(kConfig, MNT_DETACH);
}

bool GeoclueWorld::installed() {
  // Only the two executables are checked; the configuration path is not.
  return fs::exists(kDaemon) && fs::exists(kDemoAgent);
}

// GLib writes its debug lines to standard output, the rest to standard error.
std::string GeoclueWorld::daemonLog() const {
  return daemon_ ? daemon_->out() + daemon_->err() : "";
}

}  // namespace kestralon::test
