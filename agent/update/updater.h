// Daily self-update.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "agent/darwin/apply_update.h"

namespace kestralon {

// Checks for a newer version 120 s after start, then 24 h after each check has ended; never
// returns, except at once in a development build ("dev"). An installed update ends the process
// through end.
void updater(const ProcessEnd& end);

// The updater's loop with its waits given: nothing at all when version is exactly "dev";
// otherwise waits first, then checks, and while keepGoing (asked after each check) holds, waits
// every and checks again.
void updaterWith(std::string_view version, std::chrono::milliseconds first,
                 std::chrono::milliseconds every, const std::function<bool()>& keepGoing,
                 const ProcessEnd& end);

// One check: asks the service for the current version and, when it is newer, downloads, checks
// and installs it, ending the process through end. Only a failed installation is logged, beside
// the line that announces the update.
void checkUpdate(const ProcessEnd& end);

// The archive file for an offered version: "Kestralon-" VERSION ".zip" in the user's private
// temporary directory; empty text when there is none.
std::string updateDest(std::string_view version);

}  // namespace kestralon
