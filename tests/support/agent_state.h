// Puts the process's agent state back to its start values between tests.
#pragma once

#include "agent/main/state.h"
#include "agent/tray/status.h"

namespace kestralon::test {

inline void resetState() {
  {
    std::lock_guard guard(state.lock);
    state.token.clear();
    state.user.clear();
    state.org.clear();
    state.lastOK = {};
    state.lastErr.clear();
    state.open = false;
    state.source.clear();
    state.loginURL.clear();
    // As the entry sets it.
    state.refresh = refreshTray;
  }
  while (state.wake.pending()) state.wake.wait();
}

}  // namespace kestralon::test
