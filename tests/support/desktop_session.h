// A desktop of a test's own: an Xvfb display and, on demand, a tray panel and a session bus.
// Everything it starts dies with it, and with the test process if that ends first.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kestralon::test {

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class DesktopSession {
 public:
  DesktopSession() = default;
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // The first of these programs that is not installed, or empty when all are.
  static std::string missingProgram(const std::vector<std::string>& names);
  // The program's path on PATH, or empty.
  static std::string findProgram(const std::string& name);

  // Starts Xvfb on a free display; false when it did not come up.
  bool start();
  // Starts a panel that hosts X11 tray icons at the top right corner.
  bool startTray();
  // Starts a session bus of its own; false when it did not come up.
  bool startBus();

  const std::string& display() const { return display_; }
  const std::string& busAddress() const { return bus_; }
  // The environment of a program on this desktop: the display, the bus (or none) and a private
  // runtime folder.
  std::map<std::string, std::string> env() const;

  // Starts a program on this desktop; it is ended with the session.
  Child& launch(const std::string& program, const std::vector<std::string>& args,
                std::map<std::string, std::string> extraEnv = {});
  // Runs a short tool (xdotool, import, gdbus…) on this desktop and returns its result.
  ProcessResult tool(const std::string& name, const std::vector<std::string>& args) const;

  // The first visible window whose name or class matches, by xdotool's search.
  std::optional<std::string> findWindow(const std::vector<std::string>& searchArgs) const;
  std::optional<Geometry> geometry(const std::string& window) const;
  // Saves the whole screen as a PNG file.
  bool screenshot(const std::string& path) const;
  // Counts the pixels of the PNG file within the area that are close to the colour.
  static int countColour(const std::string& png, const Geometry& area, int red, int green,
                         int blue);

  const std::string& runtimeDir() const { return runtime_; }

 private:
  std::unique_ptr<Child> guarded(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env);

  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> tray_;
  std::unique_ptr<Child> bus_daemon_;
  std::vector<std::unique_ptr<Child>> launched_;
  std::string display_;
  std::string bus_;
  std::string runtime_;
};

}  // namespace kestralon::test
