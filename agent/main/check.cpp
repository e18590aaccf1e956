#include "agent/main/check.h"

#include <cstdio>

#include "agent/main/log.h"

namespace kestralon {

// The check run comes with the service client.
int runCheck(const std::string&, const std::string&) {
  logToStderr();
  std::puts("login: Sin conexión. Revisa tu internet e intenta de nuevo.");
  return 1;
}

}  // namespace kestralon
