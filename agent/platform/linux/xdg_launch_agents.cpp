#include "agent/platform/linux/xdg_launch_agents.h"

#include "agent/base/files.h"
#include "agent/base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kestralon::platform {
namespace {

constexpr const char* kEntryName = "app.kestralon.agent.desktop";

// The base folder from its variable; a relative or empty value counts as unset, as the base
// directory rules say, and a missing home gives nothing rather than a system folder.
std::string baseFolder(const char* variable, const char* underHome) {
  auto set = envText(variable);
  if (!set.empty() && set.front() == '/') return set;
  auto home = homeDir();
  return home.empty() ? "" : home + "/" + underHome;
}

std::string failure(const char* operation, const std::string& path) {
  return std::string(operation) + " " + path + ": " + std::strerror(errno);
}

// Desktops watch these folders: a reader sees the old entry or the new one, never half of one.
Status writeEntry(const std::string& path, const std::string& content) {
  if (path.empty()) return fail("no home folder in HOME");
  auto folder = std::filesystem::path(path).parent_path();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return replaceFile(path, content, 0644);
}

}  // namespace

std::string autostartEntryPath() {
  auto base = baseFolder("XDG_CONFIG_HOME", ".config");
  return base.empty() ? "" : base + "/autostart/" + kEntryName;
}

std::string applicationsEntryPath() {
  auto base = baseFolder("XDG_DATA_HOME", ".local/share");
  return base.empty() ? "" : base + "/applications/" + kEntryName;
}

std::string desktopString(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::string desktopExecArgument(const std::string& path) {
  // Quoted whole, so no reserved character of the command line splits or expands it; "%" would
  // start a field code.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  return desktopString(quoted);
}

std::string desktopEntry(const std::string& executable) {
  auto bundle = std::filesystem::path(executable).parent_path().parent_path();
  auto icon = (bundle / "Resources" / "icon.png").string();
  // GLib looks for the program before it expands field codes, so it would look for "%%" in the
  // name and refuse the entry: such a path is handed to env instead.
  auto exec = desktopExecArgument(executable);
  if (executable.find('%') != std::string::npos) exec = "env " + exec;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestralon\n"
         "Exec=" +
         exec +
         "\n"
         "TryExec=" +
         desktopString(executable) +
         "\n"
         "Icon=" +
         desktopString(icon) +
         "\n"
         "Terminal=false\n"
         "Categories=Utility;\n";
}

Status XdgLaunchAgents::registered(const std::string& executable) {
  return writeEntry(autostartEntryPath(), desktopEntry(executable));
}

Status XdgLaunchAgents::unregistered() {
  auto path = autostartEntryPath();
  if (path.empty()) return fail("no home folder in HOME");
  if (std::remove(path.c_str()) != 0) return fail(failure("remove", path));
  return {};
}

Status XdgLaunchAgents::listApplication(const std::string& executable) {
  return writeEntry(applicationsEntryPath(), desktopEntry(executable));
}

}  // namespace kestralon::platform
