#include "agent/darwin/install.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/base/log.h"
#include "agent/base/paths.h"
#include "agent/darwin/autostart.h"
#include "agent/darwin/replace.h"
#include "agent/platform/executable.h"
#include "agent/platform/platform.h"

namespace kestralon {
namespace {

constexpr std::string_view kBundleInside = ".app/Contents/MacOS/";
constexpr std::string_view kSystemApplications = "/Applications/";

// pkill reads its pattern as an extended regular expression; the path must match literally.
std::string literalPattern(const std::string& text) {
  std::string pattern;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

bool isInstalledCopy(const std::string& bundle, const std::string& installed) {
  if (bundle == installed) return true;
  // A home reached through a link: the running path is resolved, the installed one is not.
  auto resolved = realPath(installed);
  return !resolved.empty() && bundle == resolved;
}

// The applications menu starts what the login starts; rewritten at every start, like the launch
// agent file, so a moved home or a new version keeps it right.
void listApplication() {
  if (auto& agents = platform::services().launchAgents)
    static_cast<void>(agents->listApplication(registeredExecutable()));
}

}  // namespace

std::string bundlePathFrom(const std::string& executable, const std::string& startDir) {
  auto path = executable;
  if (!path.empty() && path.front() != '/') {
    if (path.size() > 2 && path.starts_with("./")) path.erase(0, 2);
    if (!startDir.empty()) path = startDir + "/" + path;
  }
  auto resolved = realPath(path);
  auto at = resolved.find(kBundleInside);
  if (at == std::string::npos) return "";
  return resolved.substr(0, at + 4);
}

std::string bundlePath() {
  return bundlePathFrom(platform::executablePath(), "");
}

bool inSystemApplications(const std::string& bundle) {
  return bundle.starts_with(kSystemApplications);
}

std::string installedApp() {
  auto home = homeDir();
  return home.empty() ? "" : joinPath(home, "Applications/Kestralon.app");
}

bool installIfNeeded() {
  auto bundle = bundlePath();
  auto installed = installedApp();
  if (bundle.empty() || inSystemApplications(bundle) || isInstalledCopy(bundle, installed)) {
    static_cast<void>(setAutostart(true));
    listApplication();
    return false;
  }
  if (installed.empty()) {
    logLine("instalar: no home folder in HOME");
    return false;
  }
  auto& commands = *platform::services().commands;
  (void)makeFolders(std::filesystem::path(installed).parent_path().string(), 0755);
  // No copy running is the usual case, and pkill fails for it.
  static_cast<void>(
      commands.run("pkill", {"-f", literalPattern(installed + "/Contents/MacOS/Kestralon")}));
  if (auto replaced = replaceBundle(bundle, installed); !replaced.ok()) {
    logLine("instalar: " + replaced.error());
    return false;
  }
  static_cast<void>(setAutostart(true));
  listApplication();
  static_cast<void>(commands.start("open", {"-n", installed}));
  return true;
}

}  // namespace kestralon
