/*
 * Checks whether a system D-Bus socket exists and, only then, builds a location manager from the
 * GeoClue module; otherwise it hands back a DeniedLocationManager. systemBusPossible reads
 * DBUS_SYSTEM_BUS_ADDRESS only far enough to find a plain unix socket path and checks it with
 * stat. When that variable is unset, it falls back to two standard socket paths. The module's raw
 * manager is wrapped in QueuedManager, which forwards each call and holds a share of the queue the
 * module was handed.
 */
#include "agent/platform/linux/location_module.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "agent/platform/linux/bundled_module.h"
#include "agent/platform/linux/denied_location.h"
#include "agent/platform/linux/geoclue_location.h"

namespace kestralon::platform {
namespace {

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The socket path of a "unix:path=..." address; empty for every other kind, which the bus library
// is left to try.
std::string socketPath(const std::string& address) {
  // Only the first of several ';'-separated addresses is examined. Example:
  // "unix:path=/run/bus,guid=ab;tcp:host=x" gives keys "path=/run/bus,guid=ab", and the loop
  // returns "/run/bus".
  auto first = address.substr(0, address.find(';'));
  if (!first.starts_with("unix:")) return "";
  auto keys = first.substr(5);
  // Looping while at <= keys.size() lets the last pair, the one after the final comma, be read; at
  // then moves past the end.
  for (std::size_t at = 0; at <= keys.size();) {
    auto end = keys.find(',', at);
    if (end == std::string::npos) end = keys.size();
    auto pair = keys.substr(at, end - at);
    // An escaped path is left to the bus library too.
    if (pair.starts_with("path=") && pair.find('%') == std::string::npos) return pair.substr(5);
    at = end + 1;
  }
  return "";
}

// Keeps the queue alive for as long as the module's manager posts to it.
class QueuedManager : public LocationManager {
 public:
  QueuedManager(LocationManager* made, std::shared_ptr<MainQueue> queue)
      : queue_(std::move(queue)), made_(made) {}

  void setDelegate(LocationManagerDelegate* delegate) override { made_->setDelegate(delegate); }
  void setDesiredAccuracy(double metres) override { made_->setDesiredAccuracy(metres); }
  int authorizationStatus() override { return made_->authorizationStatus(); }
  void requestWhenInUseAuthorization() override { made_->requestWhenInUseAuthorization(); }
  void startUpdatingLocation() override { made_->startUpdatingLocation(); }
  void stopUpdatingLocation() override { made_->stopUpdatingLocation(); }

 private:
  std::shared_ptr<MainQueue> queue_;
  // Members are destroyed in reverse order, so made_ goes before queue_, and the queue outlives
  // the manager that posts to it.
  std::unique_ptr<LocationManager> made_;
};

}  // namespace

bool systemBusPossible() {
  const char* set = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (set != nullptr && *set != '\0') {
    auto path = socketPath(set);
    // An address without a plain socket path (tcp, or an escaped path) counts as reachable and is
    // left to the bus library.
    return path.empty() || isSocket(path);
  }
  return isSocket("/run/dbus/system_bus_socket") || isSocket("/var/run/dbus/system_bus_socket");
}

std::string bundledGeoclueModule() {
  return bundledModule("libkestralon-geoclue.so");
}

std::unique_ptr<LocationManager> makeSystemLocationManager(const std::string& module,
                                                           std::shared_ptr<MainQueue> queue) {
  // A null queue also yields the denied manager.
  if (queue && systemBusPossible()) {
    auto make = reinterpret_cast<decltype(&kestralon_geoclue_location)>(
        moduleFunction(module, "kestralon_geoclue_location"));
    // The module gets a raw pointer to the queue; the wrapper's shared_ptr keeps that queue alive.
    if (LocationManager* made = make != nullptr ? make(queue.get()) : nullptr)
      return std::make_unique<QueuedManager>(made, std::move(queue));
  }
  return std::make_unique<DeniedLocationManager>();
}

}  // namespace kestralon::platform
