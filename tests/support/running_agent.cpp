/*
 * Starts the agent from a copy of the built bundle, with a recording "open" command in the
 * bundle's Resources/bin, so a test can read back the address the agent opened. pagePath polls
 * those recorded calls, describe reports the agent's state through /proc, and holdingsOf counts
 * threads, resident memory and open descriptors of any pid. The destructor ends the agent.
 */
#include "tests/support/running_agent.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/agent_port.h"
#include "tests/support/commands.h"
#include "tests/support/temp_home.h"

namespace kestralon::test {

RunningAgent::RunningAgent(const std::map<std::string, std::string>& env, const std::string& bundle,
                           bool refusedSession) {
  requireAgentPort();
  auto place =
      bundle.empty() ? std::string(std::getenv("HOME")) + "/Applications/Kestralon.app" : bundle;
  if (!std::filesystem::exists(place)) copyTree(KESTRALON_BUNDLE_DIR, place);
  bin_ = place + "/Contents/Resources/bin";
  // pagePath later reads this command's calls through recordedCalls.
  writeRecordingCommand(bin_, "open");
  if (refusedSession) {
    // With refusedSession, this session file is written before the agent starts, so the agent
    // reads it at start.
    writeFile(std::string(std::getenv("HOME")) + "/Library/Application Support/Kestralon/sesion",
              "caducada\nAna\nNorte");
  }
  child_.emplace(place + "/Contents/MacOS/Kestralon", std::vector<std::string>{}, env);
}

RunningAgent::~RunningAgent() {
  // end sends SIGTERM, then SIGKILL after a grace time, and reaps the agent.
  child_->end();
}

std::string RunningAgent::pagePath(std::chrono::milliseconds limit) {
  const std::string prefix = "http://127.0.0.1:47653";
  std::string calls;
  eventually(
      [&] {
        calls = recordedCalls(bin_, "open");
        // Waits until the first recorded call starts with the agent's local address.
        return calls.starts_with(prefix);
      },
      limit);
  if (!calls.starts_with(prefix)) return "";
  return calls.substr(prefix.size(), calls.find('\n') - prefix.size());
}

std::string RunningAgent::describe() {
  std::string text = "standard error: \"" + child_->err() + "\"\n";
  // An ended agent is reported with its exit status instead of its threads.
  if (!child_->running()) return text + "ended with status " + std::to_string(child_->wait());
  auto proc = "/proc/" + std::to_string(pid());
  std::error_code ignored;
  for (std::filesystem::directory_iterator it(proc + "/task", ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    auto task = it->path().string();
    auto name = readFile(task + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // Each thread is listed with its name and the kernel function it is waiting in.
    text += "thread " + it->path().filename().string() + " " + name + " waits in " +
            readFile(task + "/wchan") + "\n";
  }
  return text;
}

Holdings holdingsOf(pid_t pid) {
  Holdings held;
  auto proc = "/proc/" + std::to_string(pid);
  std::istringstream status(readFile(proc + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // "Threads:" is 8 characters long, and stoi skips the tab that follows. The VmRSS value is in
    // kB, and stol stops at " kB".
    if (line.starts_with("Threads:")) held.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) held.residentKiB = std::stol(line.substr(6));
  }
  std::error_code ignored;
  for (std::filesystem::directory_iterator it(proc + "/fd", ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    // Each entry in fd is one open descriptor.
    ++held.files;
  }
  return held;
}

}  // namespace kestralon::test
