/*
 * Writes or removes the per-user launch agent file that starts the registered executable at login,
 * and tells the platform's launch agent service, when there is one, to match. The file text comes
 * from launchAgent, with the executable path escaped by xmlText. Whether start at login is on is
 * judged only by whether that file exists.
 */
#include "agent/darwin/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "agent/base/files.h"
#include "agent/base/paths.h"
#include "agent/darwin/install.h"
#include "agent/platform/platform.h"

namespace kestralon {
namespace {

std::string failure(const char* operation, const std::string& path) {
  return std::string(operation) + " " + path + ": " + std::strerror(errno);
}

// A home folder with "&" or "<" would otherwise break the file, and start at login with it.
std::string xmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Quotes are left as they are, since the text only ever lands between string tags.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string launchAgent(const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>Label</key><string>app.kestralon.agent</string>\n"
         "<key>ProgramArguments</key><array><string>" +
         xmlText(executable) +
         "</string></array>\n"
         "<key>RunAtLoad</key><true/>\n"
         "<key>KeepAlive</key><false/>\n"
         "</dict></plist>\n";
}

Status writeWhole(const std::string& path, const std::string& content) {
  // O_TRUNC makes a rewrite replace an older file wholly; the 0644 mode is subject to the
  // file-creation mask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(failure("open", path));
  if (auto written = writeAll(fd, content); !written.ok()) {
    ::close(fd);
    return fail("write " + path + ": " + written.error());
  }
  if (::close(fd) != 0) return fail(failure("close", path));
  return {};
}

}  // namespace

std::string registeredExecutable() {
  auto bundle = bundlePath();
  return (inSystemApplications(bundle) ? bundle : installedApp()) + "/Contents/MacOS/Kestralon";
}

std::string plistPath() {
  auto home = homeDir();
  return home.empty() ? "" : joinPath(home, "Library/LaunchAgents/app.kestralon.agent.plist");
}

bool autostartEnabled() {
  auto path = plistPath();
  struct stat info {};
  // stat follows links, so a link to an existing file also counts as enabled.
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

Status setAutostart(bool on) {
  auto path = plistPath();
  // Without a home nothing is written or removed, whichever way is asked.
  if (path.empty()) return fail("no home folder in HOME");
  if (on) {
    auto executable = registeredExecutable();
    (void)makeFolders(std::filesystem::path(path).parent_path().string(), 0755);
    auto written = writeWhole(path, launchAgent(executable));
    // The desktop's own start at login follows the file; its failure is not the file's.
    if (auto& agents = platform::services().launchAgents; agents && written.ok())
      static_cast<void>(agents->registered(executable));
    return written;
  }
  auto& services = platform::services();
  // A job that was never loaded cannot be unloaded: that failure is the usual one.
  static_cast<void>(services.commands->run("launchctl", {"unload", path}));
  Status removed;
  // A missing file is reported as a failure, yet the unregistering below still runs.
  if (std::remove(path.c_str()) != 0) removed = fail(failure("remove", path));
  // Off means off, also for an entry left without its file.
  if (services.launchAgents) static_cast<void>(services.launchAgents->unregistered());
  // Only the file's removal decides the outcome; the results of the unload and the unregistering
  // are dropped.
  return removed;
}

}  // namespace kestralon
