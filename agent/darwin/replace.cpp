#include "agent/darwin/replace.h"

#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/platform/executable.h"
#include "agent/platform/platform.h"

namespace kestralon {
namespace {

std::string failure(const char* operation, const std::string& path, int error) {
  return std::string(operation) + " " + path + ": " + std::strerror(error);
}

// Swaps the two names in one step where the file system can; otherwise moves the old one aside
// first and puts it back when the new one cannot follow.
Status swapInto(const std::string& fresh, const std::string& destination,
                const std::string& aside) {
  auto exchanged = platform::exchangeNames(fresh, destination);
  if (!exchanged.ok()) return fail(exchanged.error());
  if (exchanged.value()) return {};
  bool hadOld = ::rename(destination.c_str(), aside.c_str()) == 0;
  if (!hadOld && errno != ENOENT) return fail(failure("rename", destination, errno));
  if (::rename(fresh.c_str(), destination.c_str()) != 0) {
    int error = errno;
    if (hadOld) ::rename(aside.c_str(), destination.c_str());
    return fail(failure("rename", fresh, error));
  }
  return {};
}

}  // namespace

void removeTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  // Folders made read-only are opened up first, so that everything goes; links are not followed.
  if (fs::is_directory(fs::symlink_status(root, ignored))) {
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(root, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->symlink_status(ignored).type() == fs::file_type::directory) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
  }
  fs::remove_all(root, ignored);
}

Result<StagedBundle> stageBundle(const std::string& source, const std::string& destination) {
  std::filesystem::path target(destination);
  auto name = target.filename().string();
  // Beside the destination, so that the final renames stay on one file system.
  auto staging = (target.parent_path() / ("." + name + ".nuevo-XXXXXX")).string();
  if (::mkdtemp(staging.data()) == nullptr) return fail(failure("mkdir", staging, errno));
  auto fresh = staging + "/" + name;
  auto copy = platform::services().commands->run("ditto", {source, fresh});
  if (!copy.ok()) {
    removeTree(staging);
    return fail(copy.error());
  }
  return StagedBundle{staging, fresh};
}

Status swapStaged(const StagedBundle& staged, const std::string& destination) {
  auto swapped = swapInto(staged.bundle, destination, staged.folder + "/anterior");
  // After a swap the staging folder holds the old bundle; after a failure, the new one.
  removeTree(staged.folder);
  return swapped;
}

void discardStaged(const StagedBundle& staged) {
  if (!staged.folder.empty()) removeTree(staged.folder);
}

Status replaceBundle(const std::string& source, const std::string& destination) {
  auto staged = stageBundle(source, destination);
  if (!staged.ok()) return fail(staged.error());
  return swapStaged(staged.value(), destination);
}

}  // namespace kestralon
