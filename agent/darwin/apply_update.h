// Installing a downloaded update in place of the agent's bundle.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kestralon {

// Ends the process with the given status.
using ProcessEnd = std::function<void(int status)>;

// Flushes the standard streams and ends the process at once: no clean-up, no other thread waited
// for.
void endProcess(int status);

// Unpacks the archive into a private folder, checks that the bundle in it is signed by the same
// identity as the running agent, puts it in place of the target (updateTarget), starts it with
// `open -n` and ends the process through end with status 0. The error of the step that failed;
// none only when end returns, which the real one never does.
std::optional<std::string> applyUpdate(const std::string& archive,
                                       const ProcessEnd& end = endProcess);

// The bundle in an unpacked folder: its first entry, in byte order of the names, whose name ends
// in ".app" (dot-names too); without one, the first such entry one level down, the folder's
// entries taken in byte order. Empty text when there is none.
std::string findBundle(const std::string& folder);

// What an update replaces: the running bundle when it lies under "/Applications/", otherwise the
// installed copy.
std::string updateTarget(const std::string& running, const std::string& installed);

}  // namespace kestralon
