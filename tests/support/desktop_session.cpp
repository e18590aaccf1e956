/*
 * Runs a private X desktop for tests. start creates a runtime folder and an Xvfb display, and
 * startTray and startBus add a tray panel and a session bus. launch and tool run programs with
 * env(), which points them at that display, bus and folder. guarded wraps every long-lived process
 * in setpriv so it is killed if the test process dies, and the destructor ends them clients first.
 * Window queries and screenshots go through xdotool and ImageMagick, looked up on PATH at each
 * call. start must come first, because env(), startTray and startBus use the display or the
 * runtime folder it sets.
 */
#include "tests/support/desktop_session.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/support/temp_home.h"

namespace kestralon::test {
namespace {

using namespace std::chrono_literals;

// Only a line ended by a newline counts, so a caller polling partial output never takes
// half-written text: "12" gives "", and "12\n3" gives "12".
std::string firstLine(const std::string& text) {
  auto end = text.find('\n');
  return end == std::string::npos ? "" : text.substr(0, end);
}

}  // namespace

// Walks PATH in order and returns the first executable match. Empty entries are skipped rather
// than read as the current folder, and with PATH unset only /usr/bin and /bin are searched.
std::string DesktopSession::findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Checks in the order given, so with {"Xvfb", "trayer"} and neither installed it returns "Xvfb".
std::string DesktopSession::missingProgram(const std::vector<std::string>& names) {
  for (const auto& name : names)
    if (findProgram(name).empty()) return name;
  return "";
}

DesktopSession::~DesktopSession() {
  // Clients first, the display last.
  launched_.clear();
  tray_.reset();
  bus_daemon_.reset();
  xvfb_.reset();
  std::error_code ignored;
  // The runtime folder goes last, after the bus daemon listening on a socket inside it has been
  // reset.
  if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
}

std::unique_ptr<Child> DesktopSession::guarded(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& env) {
  // A test that crashes or times out takes its helpers with it.
  std::vector<std::string> wrapped = {"--pdeathsig", "KILL", "--", program};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  // setpriv sets the parent-death signal and then runs the program in its own place, with the
  // environment passed through as given.
  return std::make_unique<Child>(findProgram("setpriv"), wrapped, env);
}

bool DesktopSession::start() {
  auto base = std::filesystem::temp_directory_path().string() + "/kestralon-desktop-XXXXXX";
  // mkdtemp rewrites the six X's in place, hence the writable buffer. The 0700 mode on the next
  // line keeps the runtime folder private, as XDG_RUNTIME_DIR expects.
  if (::mkdtemp(base.data()) == nullptr) return false;
  runtime_ = base;
  ::chmod(runtime_.c_str(), 0700);
  // Xvfb picks a free display and writes its number on standard output.
  xvfb_ = guarded(findProgram("Xvfb"),
                  {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"},
                  {});
  // The wait also ends if Xvfb exits; the empty first line then fails the start below, just as a
  // timeout does.
  if (!eventually([&] { return !firstLine(xvfb_->out()).empty() || !xvfb_->running(); }, 10s)) {
    return false;
  }
  auto number = firstLine(xvfb_->out());
  if (number.empty()) return false;
  // A reported "99" becomes display ":99".
  display_ = ":" + number;
  return true;
}

bool DesktopSession::startTray() {
  tray_ = guarded(findProgram("trayer"),
                  {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
                   "--SetDockType", "true", "--transparent", "false", "--tint", "0x303030"},
                  env());
  // Success means trayer's window, with class name "panel", is visible on this display.
  return eventually([&] { return findWindow({"--classname", "panel"}).has_value(); }, 10s);
}

bool DesktopSession::startBus() {
  // No service folders: nothing on this bus starts a daemon of its own.
  auto config = runtime_ + "/bus.conf";
  writeFile(config,
            "<busconfig><type>session</type><listen>unix:path=" + runtime_ +
                "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                "</policy></busconfig>");
  // --print-address=1 writes the address clients connect to on standard output, and that first
  // line becomes bus_.
  bus_daemon_ = guarded(findProgram("dbus-daemon"),
                        {"--config-file=" + config, "--nofork", "--print-address=1"}, {});
  if (!eventually([&] { return !firstLine(bus_daemon_->out()).empty() || !bus_daemon_->running(); },
                  10s)) {
    return false;
  }
  bus_ = firstLine(bus_daemon_->out());
  return !bus_.empty();
}

// Values are read from the session fields at call time, so a call before start leaves DISPLAY and
// XDG_RUNTIME_DIR empty as well.
std::map<std::string, std::string> DesktopSession::env() const {
  // An empty value unsets the variable: no bus means no bus at all, not the caller's. No
  // accessibility bridge: it would look for a bus of its own.
  return {{"DISPLAY", display_},
          {"WAYLAND_DISPLAY", ""},
          {"NO_AT_BRIDGE", "1"},
          {"DBUS_SESSION_BUS_ADDRESS", bus_},
          {"XDG_RUNTIME_DIR", runtime_}};
}

Child& DesktopSession::launch(const std::string& program, const std::vector<std::string>& args,
                              std::map<std::string, std::string> extraEnv) {
  auto all = env();
  // Extra variables override the session's, so a test can, for example, point one program at a
  // different DBUS_SESSION_BUS_ADDRESS.
  for (auto& [name, value] : extraEnv) all[name] = value;
  launched_.push_back(guarded(program, args, all));
  // The reference stays valid as more programs are launched: the vector moves only the owning
  // pointers, never the Child objects.
  return *launched_.back();
}

ProcessResult DesktopSession::tool(const std::string& name,
                                   const std::vector<std::string>& args) const {
  // Runs with the session environment and a ten-second limit, and is not wrapped in setpriv.
  return runProcess(findProgram(name), args, env(), 10s);
}

std::optional<std::string> DesktopSession::findWindow(
    const std::vector<std::string>& searchArgs) const {
  std::vector<std::string> args = {"search", "--onlyvisible"};
  args.insert(args.end(), searchArgs.begin(), searchArgs.end());
  auto found = tool("xdotool", args);
  auto window = firstLine(found.out);
  // xdotool search prints one id per line and exits non-zero when nothing matches; only the first
  // id is kept.
  if (found.exitStatus != 0 || window.empty()) return std::nullopt;
  return window;
}

std::optional<Geometry> DesktopSession::geometry(const std::string& window) const {
  auto shown = tool("xdotool", {"getwindowgeometry", "--shell", window});
  if (shown.exitStatus != 0) return std::nullopt;
  Geometry geometry;
  std::stringstream lines(shown.out);
  // --shell prints KEY=VALUE lines such as "WIDTH=120". Other keys are skipped, and a missing key
  // leaves its field at 0.
  for (std::string line; std::getline(lines, line);) {
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    auto name = line.substr(0, equals);
    int value = std::atoi(line.c_str() + equals + 1);
    if (name == "X") geometry.x = value;
    if (name == "Y") geometry.y = value;
    if (name == "WIDTH") geometry.width = value;
    if (name == "HEIGHT") geometry.height = value;
  }
  return geometry;
}

bool DesktopSession::screenshot(const std::string& path) const {
  return tool("import", {"-window", "root", path}).exitStatus == 0;
}

int DesktopSession::countColour(const std::string& png, const Geometry& area, int red, int green,
                                int blue) {
  // ImageMagick geometry WxH+X+Y: an area at 700,0 of 100 by 28 becomes "100x28+700+0". +repage
  // drops the offset, so txt: lists the crop from 0,0.
  auto crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
              std::to_string(area.x) + "+" + std::to_string(area.y);
  auto pixels =
      runProcess(findProgram("convert"), {png, "-crop", crop, "+repage", "txt:-"}, {}, 10s);
  int count = 0;
  std::stringstream lines(pixels.out);
  for (std::string line; std::getline(lines, line);) {
    // "x,y: (r,g,b…)  #RRGGBB  srgb(…)"
    int r = 0, g = 0, b = 0;
    auto open = line.find(": (");
    // Lines without ": (", such as txt:'s header line, or without three numbers after it, are
    // skipped.
    if (open == std::string::npos ||
        std::sscanf(line.c_str() + open + 3, "%d,%d,%d", &r, &g, &b) != 3) {
      continue;
    }
    // Each channel may differ by up to 40. Against 48,48,48, a pixel 80,60,20 counts (differences
    // 32, 12, 28), but 90,48,48 does not.
    if (std::abs(r - red) <= 40 && std::abs(g - green) <= 40 && std::abs(b - blue) <= 40) ++count;
  }
  return count;
}

}  // namespace kestralon::test
