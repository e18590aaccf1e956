// The geoclue daemon with its demo agent, as a desktop without an agent of its own runs them, on
// a system bus of the test's own, with a configuration that enables only the NMEA source, fed a
// fixed position (40.4168, -3.7038) through its socket. Needs root: the configuration is
// bind-mounted over the daemon's fixed path in a mount namespace of the test process's own.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace kestralon::test {

// The receiver behind the daemon's NMEA socket: sends a fix each half second, or nothing.
class NmeaReceiver {
 public:
  NmeaReceiver(const std::string& path, bool feeds);
  ~NmeaReceiver();

 private:
  void serve(bool feeds);

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class GeoclueWorld {
 public:
  // allowed: whether the configuration lets the agent's desktop ID have a location. Sets
  // DBUS_SYSTEM_BUS_ADDRESS to the private bus once it runs.
  GeoclueWorld(bool allowed, bool feeds);
  ~GeoclueWorld();

  static bool installed();
  // Empty when the daemon runs; otherwise why not.
  const std::string& why() const { return why_; }
  std::string daemonLog() const;

 private:
  std::string folder_;
  std::string why_;
  bool mounted_ = false;
  std::optional<NmeaReceiver> receiver_;
  std::optional<Child> bus_;
  std::optional<Child> daemon_;
  std::optional<Child> agent_;
};

}  // namespace kestralon::test
