// Start at login through a per-user launch agent file.
#pragma once

#include <optional>
#include <string>

namespace kestralon {

// HOME/Library/LaunchAgents/app.kestralon.agent.plist
std::string plistPath();
// True when the launch agent file exists.
bool autostartEnabled();
// Writes (on) or removes (off) the launch agent file; the error of that last step, or none.
std::optional<std::string> setAutostart(bool on);

}  // namespace kestralon
