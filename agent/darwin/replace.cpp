#include "agent/darwin/replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/platform/platform.h"

namespace kestralon {
namespace {

std::string failure(const char* operation, const std::string& path, int error) {
  return std::string(operation) + " " + path + ": " + std::strerror(error);
}

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Swaps the two names in one step where the file system can; otherwise moves the old one aside
// first and puts it back when the new one cannot follow.
std::optional<std::string> swapInto(const std::string& fresh, const std::string& destination,
                                    const std::string& aside) {
#ifdef RENAME_EXCHANGE
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
    return std::nullopt;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) {
    return failure("rename", destination, errno);
  }
#endif
  bool hadOld = ::rename(destination.c_str(), aside.c_str()) == 0;
  if (!hadOld && errno != ENOENT) return failure("rename", destination, errno);
  if (::rename(fresh.c_str(), destination.c_str()) != 0) {
    int error = errno;
    if (hadOld) ::rename(aside.c_str(), destination.c_str());
    return failure("rename", fresh, error);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> replaceBundle(const std::string& source,
                                         const std::string& destination) {
  std::filesystem::path target(destination);
  auto name = target.filename().string();
  // Beside the destination, so that the final renames stay on one file system.
  auto staging = (target.parent_path() / ("." + name + ".nuevo-XXXXXX")).string();
  if (::mkdtemp(staging.data()) == nullptr) return failure("mkdir", staging, errno);
  auto fresh = staging + "/" + name;
  auto copy = platform::services().commands->run("ditto", {source, fresh});
  if (!copy.ok()) {
    removeQuietly(staging);
    return copy.error;
  }
  auto swapped = swapInto(fresh, destination, staging + "/anterior");
  // After a swap the staging folder holds the old bundle; after a failure, the new one.
  removeQuietly(staging);
  return swapped;
}

}  // namespace kestralon
