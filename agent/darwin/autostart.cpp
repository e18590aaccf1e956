#include "agent/darwin/autostart.h"

namespace kestralon {

// Start at login comes with self-installation.
std::string plistPath() { return ""; }
bool autostartEnabled() { return false; }
std::optional<std::string> setAutostart(bool) { return std::nullopt; }

}  // namespace kestralon
