// Start at login through a per-user launch agent file.
#pragma once

#include <string>

#include "agent/base/result.h"

namespace kestralon {

// HOME/Library/LaunchAgents/app.kestralon.agent.plist
std::string plistPath();
// True when the launch agent file exists.
bool autostartEnabled();
// The executable that start at login registers: the installed copy's, or that of the running
// bundle under "/Applications/".
std::string registeredExecutable();
// Writes (on) or removes (off) the launch agent file; the error of that last step, or none.
Status setAutostart(bool on);

}  // namespace kestralon
