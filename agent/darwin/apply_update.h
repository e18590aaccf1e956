// Installing a downloaded update in place of the agent's bundle.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/result.h"

namespace kestralon {

// Ends the process with the given status.
using ProcessEnd = std::function<void(int status)>;

// Unpacks the archive into a private folder, copies the bundle in it beside the target
// (updateTarget), checks that the copy is signed with the key built into this executable and
// holds the offered version, newer than the running one, swaps it into place, starts it with
// `open -n` and ends the process through end with status 0. The error of the step that failed,
// with the unpacking folder removed; none only when end returns, which the real one never does.
Status applyUpdate(const std::string& archive, const std::string& offered, const ProcessEnd& end);

// The bundle in an unpacked folder: its first entry, in byte order of the names, whose name ends
// in ".app" (dot-names too); without one, the first such entry one level down, the folder's
// entries taken in byte order. Only real folders count, never links. Empty text when there is
// none.
std::string findBundle(const std::string& folder);

// The text of a property list's <string> that follows <key>KEY</key>; none when there is none.
std::optional<std::string> plistString(std::string_view plist, std::string_view key);

// What an update replaces: the running bundle when it lies under "/Applications/", otherwise the
// installed copy.
std::string updateTarget(const std::string& running, const std::string& installed);

}  // namespace kestralon
