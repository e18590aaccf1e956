// Names that a zip archive gives its entries, judged before anything is unpacked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestralon::standin {

// A relative name with no ".." element: it lands inside the folder.
bool safeName(std::string_view name);

// Whether a link named entry (a safe name) that points at target resolves inside the folder, at
// every step of the way.
bool staysInside(std::string_view entry, std::string_view target);

// The target of the link at a relative path on disk, or none when that path is no link.
using LinkAt = std::function<std::optional<std::string>(const std::string& path)>;

// Whether a link named entry that points at target resolves inside the folder as the folder
// stands: every link met on the way (the entry's own folders included) is followed as linkAt
// reports it. False for an absolute target on the way, a climb above the folder, or more than 40
// links followed.
bool resolvesInside(std::string_view entry, std::string_view target, const LinkAt& linkAt);

// Whether any folder on the way to name is a link.
bool passesThroughLink(std::string_view name, const LinkAt& linkAt);

}  // namespace kestralon::standin
