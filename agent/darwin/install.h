// Running from a fixed installed copy.
#pragma once

#include <string>

namespace kestralon {

// The bundle that holds the running executable, or empty text.
std::string bundlePath();
// Kestralon.app in the Applications folder of the home directory; empty without a home.
std::string installedApp();
// True when a fresh installed copy has just been started and this process must end.
bool installIfNeeded();

// The bundle that holds the executable started as `executable` from the folder `startDir`
// (empty when unknown): made absolute, every link resolved, the first
// ".app/Contents/MacOS/" deciding. Empty text when there is none.
std::string bundlePathFrom(const std::string& executable, const std::string& startDir);

// True for a bundle under the system's "/Applications/" folder, which is used where it lies.
bool inSystemApplications(const std::string& bundle);

}  // namespace kestralon
