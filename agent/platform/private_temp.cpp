/*
 * Picks the folder for temporary files in three steps (TMPDIR, then XDG_RUNTIME_DIR, then a tmp
 * folder under the data directory) and answers either a path or an error text. Each ownership
 * check uses lstat, so a symbolic link never counts as a folder.
 */
#include "agent/platform/private_temp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestralon::platform {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A real folder (not a link) owned by this user, whatever its mode.
bool userFolder(const std::string& path, struct stat& info) {
  // lstat describes a link itself, so S_ISDIR fails for a link even when it points at a folder.
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace

bool ownFolder(const std::string& path) {
  struct stat info {};
  // 022 tests the group and other write bits: mode 0755 passes, 0775 fails.
  return userFolder(path, info) && (info.st_mode & 022) == 0;
}

TempFolder privateTempFolder(const std::function<std::string()>& dataDir) {
  if (auto tmp = env("TMPDIR"); !tmp.empty()) return {tmp, ""};
  struct stat info {};
  if (auto runtime = env("XDG_RUNTIME_DIR"); !runtime.empty() && runtime.front() == '/' &&
                                             userFolder(runtime, info) &&
                                             (info.st_mode & 0777) == 0700) {
    return {runtime, ""};
  }
  auto data = dataDir();
  while (data.size() > 1 && data.back() == '/') data.pop_back();
  auto folder = data + "/tmp";
  if (data.empty() || !ownFolder(data)) {
    return {"", "no hay carpeta temporal privada: " + data + " no es una carpeta propia"};
  }
  // EEXIST is accepted, so a folder that was already there goes through the same checks as a new
  // one.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return {"", folder + ": " + std::strerror(errno)};
  }
  if (!userFolder(folder, info)) {
    return {"", "no hay carpeta temporal privada: " + folder + " no es una carpeta propia"};
  }
  // An existing folder with another mode, such as 0755, is narrowed to 0700.
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return {"", folder + ": " + std::strerror(errno)};
  }
  return {folder, ""};
}

}  // namespace kestralon::platform
