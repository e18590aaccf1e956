// A fresh temporary HOME and TMPDIR for one test, and bus addresses that lead nowhere, so that no
// test reaches the user's own keyring or the machine's location service. Agents started by the test
// reach no real service (KESTRALON_API names a loopback port that refuses) and no desktop (DISPLAY
// and WAYLAND_DISPLAY are unset) unless the test sets them for a process. Every process that still
// carries the test's mark (KESTRALON_TEST_HOME) when the test ends is ended by pid, those started
// by `open -n` too.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestralon::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& tmp() const { return tmp_; }
  // The service address every process of the test gets unless it is given another.
  const std::string& refusingURL() const { return refusingURL_; }

 private:
  std::string root_;
  std::string home_;
  std::string tmp_;
  std::string refusingURL_;
  int refusingSocket_ = -1;
  std::map<std::string, std::optional<std::string>> oldEnv_;
};

// Processes other than this one whose environment holds NAME=VALUE exactly.
std::vector<int> processesMarked(const std::string& name, const std::string& value);
// Ends the processes by pid: SIGTERM first, so that they can write what they have to, then
// SIGKILL to those still there after the grace time.
void endProcesses(const std::vector<int>& pids);

// The agent's log in the current HOME.
std::string agentLogPath();
// How often needle occurs in text.
int countOf(const std::string& text, const std::string& needle);

// Reads a whole file; empty text when it cannot be read.
std::string readFile(const std::string& path);
// Writes a whole file, creating parent folders.
void writeFile(const std::string& path, const std::string& content);

// Every entry below root by relative path: "file MODE CONTENT", "folder MODE" or "link TARGET".
// Empty when root does not exist.
std::map<std::string, std::string> listTree(const std::string& root);

}  // namespace kestralon::test
