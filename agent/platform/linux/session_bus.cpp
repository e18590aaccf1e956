#include "agent/platform/linux/session_bus.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace kestralon::platform {
namespace {

// Modules do not link the base library: the environment is read here directly.
bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool sessionBusKnown() {
  if (isSet("DBUS_SESSION_BUS_ADDRESS")) return true;
  // Where the bus library looks when no address is set.
  if (!isSet("XDG_RUNTIME_DIR")) return false;
  std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/bus";
  struct stat info {};
  return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace kestralon::platform
