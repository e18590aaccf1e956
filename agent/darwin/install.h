// Running from a fixed installed copy.
#pragma once

#include <string>

namespace kestralon {

// The bundle that holds the running executable, or empty text.
std::string bundlePath();
// Kestralon.app in the Applications folder of the home directory.
std::string installedApp();
// True when a fresh installed copy has just been started and this process must end.
bool installIfNeeded();

}  // namespace kestralon
