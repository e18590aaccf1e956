#include "agent/darwin/apply_update.h"

#include <fcntl.h>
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

#include "agent/base/files.h"
#include "agent/base/paths.h"
#include "agent/base/version.h"
#include "agent/base/version_compare.h"
#include "agent/darwin/install.h"
#include "agent/darwin/replace.h"
#include "agent/platform/platform.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;

// "kestralon-upd" and random digits in the user's private temporary directory.
Result<std::string> makeUnpackFolder() {
  auto temp = tempDir();
  if (!temp.ok()) return fail(temp.error());
  auto base = joinPath(temp.value(), "kestralon-upd");
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::uint32_t number = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&number), sizeof number) != 1) {
      return fail("no random source for " + base);
    }
    auto path = base + std::to_string(number);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return fail(path + ": " + std::strerror(errno));
  }
  return fail(base + ": no free name");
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

// Judged without following links: a link could lead anywhere, or be turned elsewhere later.
bool realFolder(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string firstApp(const std::string& folder) {
  for (const auto& name : sortedNames(folder)) {
    if (name.ends_with(".app") && realFolder(folder + "/" + name)) return folder + "/" + name;
  }
  return "";
}

// Whether the bundle is signed with the key built into this executable; the running agent must
// be signed itself.
Status verify(const std::string& bundle) {
  auto& signatures = *platform::services().codeSignature;
  auto own = signatures.designatedRequirement(bundlePath());
  if (!own.ok()) return fail(own.error());
  return signatures.check(bundle, platform::builtInRequirement());
}

// A small regular file's content, read without following a link.
Result<std::string> readSmallFile(const std::string& path) {
  return readFile(path, {.limit = 1 << 20, .followLink = false});
}

// Whether the bundle holds the offered version and it is newer than the running one.
Status checkVersion(const std::string& bundle, const std::string& offered) {
  auto plist = readSmallFile(bundle + "/Contents/Info.plist");
  auto shortVersion =
      plist.ok() ? plistString(plist.value(), "CFBundleShortVersionString") : std::nullopt;
  auto build = plist.ok() ? plistString(plist.value(), "CFBundleVersion") : std::nullopt;
  if (!shortVersion) return fail("el paquete no dice su versión");
  if (*shortVersion != offered || (build && *build != offered)) {
    return fail("el paquete trae la versión " + *shortVersion + " y no la ofrecida " + offered);
  }
  if (!newer(*shortVersion, Version)) {
    return fail("el paquete trae la versión " + *shortVersion + ", que no es más nueva que " +
                std::string(Version));
  }
  return {};
}

}  // namespace

std::optional<std::string> plistString(std::string_view plist, std::string_view key) {
  auto keyText = "<key>" + std::string(key) + "</key>";
  auto at = plist.find(keyText);
  if (at == std::string_view::npos) return std::nullopt;
  at = plist.find_first_not_of(" \t\r\n", at + keyText.size());
  if (at == std::string_view::npos || plist.substr(at, 8) != "<string>") return std::nullopt;
  at += 8;
  auto end = plist.find("</string>", at);
  if (end == std::string_view::npos) return std::nullopt;
  auto value = plist.substr(at, end - at);
  // Version texts need no entities; a value with markup in it is not one.
  if (value.find_first_of("<&") != std::string_view::npos) return std::nullopt;
  return std::string(value);
}

std::string findBundle(const std::string& folder) {
  auto found = firstApp(folder);
  if (!found.empty()) return found;
  for (const auto& name : sortedNames(folder)) {
    if (!realFolder(folder + "/" + name)) continue;
    found = firstApp(folder + "/" + name);
    if (!found.empty()) return found;
  }
  return "";
}

std::string updateTarget(const std::string& running, const std::string& installed) {
  return inSystemApplications(running) ? running : installed;
}

Status applyUpdate(const std::string& archive, const std::string& offered, const ProcessEnd& end) {
  auto made = makeUnpackFolder();
  if (!made.ok()) return fail(made.error());
  const auto& folder = made.value();
  // Whatever fails from here on, nothing of the unpacked archive stays behind.
  auto failed = [&](const std::string& error) -> Status {
    removeTree(folder);
    return fail(error);
  };
  auto& commands = *platform::services().commands;
  auto unpacked = commands.run("ditto", {"-x", "-k", archive, folder});
  if (!unpacked.ok()) return failed(unpacked.error());
  auto bundle = findBundle(folder);
  if (bundle.empty()) return failed("file does not exist");
  auto target = updateTarget(bundlePath(), installedApp());
  if (target.empty()) return failed("no home folder in HOME");
  // The copy beside the target is the one checked and then swapped in, so nothing can change
  // between the check and the swap; a failed copy leaves the old bundle whole.
  (void)makeFolders(fs::path(target).parent_path().string(), 0755);
  auto staging = stageBundle(bundle, target);
  if (!staging.ok()) return failed(staging.error());
  const auto& staged = staging.value();
  auto accepted = verify(staged.bundle);
  if (accepted.ok()) accepted = checkVersion(staged.bundle, offered);
  if (!accepted.ok()) {
    discardStaged(staged);
    return failed(accepted.error());
  }
  if (auto swapped = swapStaged(staged, target); !swapped.ok()) return failed(swapped.error());
  removeTree(folder);
  ::unlink(archive.c_str());
  // Its failure is ignored: the new bundle is in place either way.
  static_cast<void>(commands.start("open", {"-n", target}));
  end(0);
  return {};
}

}  // namespace kestralon
