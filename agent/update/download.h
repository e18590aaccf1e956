// Streaming an update archive from the service to disk.
#pragma once

#include <cstdint>
#include <string>

#include "agent/base/result.h"

namespace kestralon {

class HttpClient;

// Opens the archive file at path for writing. Its name is predictable and its folder may be
// shared with other users, so a link is never followed and a file that is not a regular file of
// our own is refused; our own stale file is removed and the file made anew (0755 before the
// file-creation mask), so that nothing planted there is ever written through. The file's
// descriptor, open for writing.
Result<int> openArchive(const std::string& path);

// The most an archive may take on disk: the unpacking stops at 1 GiB of content, so a longer
// archive could never be installed, and a fast service could otherwise fill the disk within the
// client's time limit.
inline constexpr std::uint64_t kArchiveLimit = (std::uint64_t{1} << 30) + (64 << 20);

// A plain GET of url through the client, with none of the agent's headers. A 200 answer's body
// goes into the file at path as it arrives, never held whole in memory; a body that breaks off
// or passes limit leaves no file behind. Fails unless the whole body is in the file.
Status downloadTo(HttpClient& client, const std::string& url, const std::string& path,
                  std::uint64_t limit = kArchiveLimit);

}  // namespace kestralon
