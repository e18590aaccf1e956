// Where the running program lies, and the file-system steps the updater needs from the platform.
#pragma once

#include <string>

#include "agent/base/result.h"

namespace kestralon::platform {

// The running executable's path, every link resolved: the path the starter handed over (made
// absolute against the folder the process started in), so that a bundle swapped into its place
// is the one found; the kernel's record of the file when that path leads nowhere; empty when
// neither can be read.
std::string executablePath();

// The file the kernel runs for this process, read from its own record: what the process loads
// its modules and takes its commands beside. Not the starter's path, which a link in another
// user's folder could point elsewhere once the process runs. Empty when it cannot be read.
std::string runningFile();

// Swaps the two names in one step. False when the file system cannot do that (the caller moves
// one aside instead); a failure for any other error.
Result<bool> exchangeNames(const std::string& first, const std::string& second);

}  // namespace kestralon::platform
