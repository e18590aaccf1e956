// Whole reads and writes of files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/base/result.h"

namespace kestralon {

// Writes every byte, going on after interruptions.
Status writeAll(int fd, std::string_view bytes);

struct ReadRules {
  std::size_t limit = static_cast<std::size_t>(-1);  // a longer file is refused
  bool followLink = true;                            // false: a link in the path's last place fails
};

// The whole content of a regular file (a FIFO or a device in its place is refused without
// waiting on it).
Result<std::string> readFile(const std::string& path, ReadRules rules = {});

// Writes the content into a new file beside path with the given mode, flushed to the disk, and
// renames it into place: a reader sees the old file or the new one, never half of one, and an
// older file with looser permissions is replaced rather than reused.
Status replaceFile(const std::string& path, std::string_view content, unsigned mode);

// Flushes the standard streams and ends the process at once: no clean-up, no other thread waited
// for.
[[noreturn]] void endProcess(int status);

}  // namespace kestralon
