#include "agent/darwin/apply_update.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "agent/darwin/install.h"
#include "agent/darwin/replace.h"
#include "agent/main/paths.h"
#include "agent/platform/platform.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;

struct Folder {
  std::string path;
  std::string error;
};

// "kestralon-upd" and random digits in the temporary directory, for this user alone.
Folder makeUnpackFolder() {
  auto base = joinPath(tempDir(), "kestralon-upd");
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::uint32_t number = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&number), sizeof number) != 1) {
      return {"", "no random source for " + base};
    }
    auto path = base + std::to_string(number);
    if (::mkdir(path.c_str(), 0700) == 0) return {path, ""};
    if (errno != EEXIST) return {"", path + ": " + std::strerror(errno)};
  }
  return {"", base + ": no free name"};
}

// Folders unpacked read-only are opened up first, so that everything goes.
void removeTree(const std::string& root) {
  std::error_code ignored;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->symlink_status(ignored).type() == fs::file_type::directory) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(root, ignored);
}

std::vector<std::string> sortedNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string firstApp(const std::string& folder) {
  for (const auto& name : sortedNames(folder)) {
    if (name.ends_with(".app")) return folder + "/" + name;
  }
  return "";
}

// Empty when the bundle is signed by the running agent's own identity.
std::string verify(const std::string& bundle) {
  auto& signatures = *platform::services().codeSignature;
  auto own = signatures.designatedRequirement(bundlePath());
  if (!own.requirement) return own.error;
  return signatures.check(bundle, *own.requirement);
}

}  // namespace

void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

std::string findBundle(const std::string& folder) {
  auto found = firstApp(folder);
  if (!found.empty()) return found;
  for (const auto& name : sortedNames(folder)) {
    found = firstApp(folder + "/" + name);
    if (!found.empty()) return found;
  }
  return "";
}

std::string updateTarget(const std::string& running, const std::string& installed) {
  return inSystemApplications(running) ? running : installed;
}

std::optional<std::string> applyUpdate(const std::string& archive, const ProcessEnd& end) {
  auto folder = makeUnpackFolder();
  if (!folder.error.empty()) return folder.error;
  auto& commands = *platform::services().commands;
  auto unpacked = commands.run("ditto", {"-x", "-k", archive, folder.path});
  if (!unpacked.ok()) return unpacked.error;
  auto bundle = findBundle(folder.path);
  if (bundle.empty()) return "file does not exist";
  if (auto refused = verify(bundle); !refused.empty()) {
    removeTree(folder.path);
    return refused;
  }
  auto target = updateTarget(bundlePath(), installedApp());
  if (target.empty()) return "no home folder in HOME";
  // The new bundle is copied in beside the target and swapped in, so that a failed copy leaves
  // the old one whole instead of no agent at all.
  makeFolders(fs::path(target).parent_path().string(), 0755);
  if (auto error = replaceBundle(bundle, target)) return error;
  removeTree(folder.path);
  ::unlink(archive.c_str());
  commands.start("open", {"-n", target});
  end(0);
  return std::nullopt;
}

}  // namespace kestralon
