#include "agent/darwin/install.h"

namespace kestralon {

// Installation comes later; until then the agent runs from where it was started.
std::string bundlePath() { return ""; }
std::string installedApp() { return ""; }
bool installIfNeeded() { return false; }

}  // namespace kestralon
