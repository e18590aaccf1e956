#include "bundle/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kestralon {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// The agent's data directory, made with its parents when missing.
std::string dataDir() {
  auto home = env("HOME");
  auto base = !home.empty() ? home + "/Library/Application Support"
                            : (env("TMPDIR").empty() ? "/tmp" : env("TMPDIR"));
  auto dir = base + "/Kestralon";
  for (auto at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    ::mkdir(dir.substr(0, at).c_str(), 0700);
  }
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

}  // namespace

bool isPrivateFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

bool makePrivateFolder(const std::string& path) {
  ::mkdir(path.c_str(), 0700);
  return isPrivateFolder(path);
}

std::string privateTempFolder() {
  if (auto tmp = env("TMPDIR"); !tmp.empty()) return tmp;
  if (auto runtime = env("XDG_RUNTIME_DIR"); isPrivateFolder(runtime)) return runtime;
  // In a shared place (/tmp) the data directory may be another user's: both levels are checked.
  auto data = dataDir();
  if (!isPrivateFolder(data)) return "";
  auto folder = data + "/tmp";
  return makePrivateFolder(folder) ? folder : "";
}

}  // namespace kestralon
