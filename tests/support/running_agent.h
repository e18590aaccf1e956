// The agent as a user runs it, in a process of its own, with a way to learn its sign-in page.
//
// The agent starts from a copy of the built bundle whose `open` stand-in records the addresses it
// is given instead of showing them, so the test learns the page's secret address as soon as the
// agent opens it: at a start without a session, or when the service refuses the stored session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "tests/support/process.h"

namespace kestralon::test {

class RunningAgent {
 public:
  // Copies the bundle to the given place (by default the installed copy in HOME, from which the
  // agent goes on instead of installing itself) and starts it with the environment changes.
  // With refusedSession, a session file whose token no service knows is stored first: the first
  // report is refused and the agent opens its page.
  explicit RunningAgent(const std::map<std::string, std::string>& env = {},
                        const std::string& bundle = "", bool refusedSession = true);
  ~RunningAgent();
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

  Child& process() { return *child_; }
  pid_t pid() const { return child_->pid(); }
  // The sign-in page's path ("/" and its token) once the agent has opened it; empty when it did
  // not within the limit.
  std::string pagePath(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // What the agent is doing, for a failure message: its standard error, whether it runs, and
  // where each of its threads waits.
  std::string describe();

 private:
  std::string bin_;
  std::optional<Child> child_;
};

// What a process holds, read from /proc.
struct Holdings {
  int threads = 0;
  int files = 0;         // open descriptors
  long residentKiB = 0;  // resident memory
};
Holdings holdingsOf(pid_t pid);

}  // namespace kestralon::test
