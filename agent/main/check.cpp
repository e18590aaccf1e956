#include "agent/main/check.h"

#include <cstdio>

#include "agent/base/log.h"
#include "agent/main/beacon.h"
#include "agent/main/quote.h"
#include "agent/main/signin.h"
#include "agent/main/state.h"

namespace kestralon {

std::string stateLine() {
  // The check run is the only thread: the fields are read without the lock.
  bool accepted = state.lastOK != std::chrono::system_clock::time_point{};
  return "usuario=" + quotedText(state.user) + " org=" + quotedText(state.org) +
         " ultimaOK=" + (accepted ? "true" : "false") + " err=" + quotedText(state.lastErr) +
         " abierta=" + (state.open ? "true" : "false") + " fuente=" + quotedText(state.source) +
         "\n";
}

int runCheck(const std::string& email, const std::string& password) {
  logToStderr();
  if (auto signedIn = login(email, password); !signedIn.ok()) {
    std::fputs(("login: " + signedIn.error() + "\n").c_str(), stdout);
    return 1;
  }
  beacon(state.token);
  std::fputs(stateLine().c_str(), stdout);
  logout();
  return 0;
}

}  // namespace kestralon
