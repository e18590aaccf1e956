#include "agent/platform/executable.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/base/paths.h"

namespace kestralon::platform {
namespace {

std::string currentDir() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) == nullptr ? "" : buffer;
}

// Taken before anything can change it: a relative start path is relative to this folder.
const std::string startFolder = currentDir();

}  // namespace

std::string executablePath() {
  // The path handed to execve, as the kernel passes it on: relative or through links exactly as
  // the starter wrote it.
  if (auto handed = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); handed != nullptr) {
    std::string path = handed;
    if (!path.empty() && path.front() != '/' && !startFolder.empty()) {
      path = startFolder + "/" + path;
    }
    if (auto resolved = realPath(path); !resolved.empty()) return resolved;
  }
  return runningFile();
}

std::string runningFile() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? "" : exe.string();
}

Result<bool> exchangeNames(const std::string& first, const std::string& second) {
#ifdef RENAME_EXCHANGE
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) {
    return fail("rename " + second + ": " + std::strerror(errno));
  }
#endif
  return false;
}

}  // namespace kestralon::platform
