// Real processes for tests: the agent's bundle, the development service, fake commands.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kestralon::test {

struct ProcessResult {
  int exitStatus = -1;  // -1 when it did not exit normally or timed out
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs a program with the given environment changes (an empty value unsets the variable),
// standard input from /dev/null, and waits at most the limit (then kills it).
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// A process left running; ended on destruction unless it has ended.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the end; the exit status, or -1 on a signal or when the limit passed.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool running();
  void kill(int signal = 9);
  // SIGTERM to its group, then SIGKILL after a grace time, and reaped: a process that handles
  // SIGTERM gets to finish what it writes (a sanitizer's report among it).
  void end(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // Standard output and error so far (they go to files).
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int status_ = -2;
  std::string outPath_;
  std::string errPath_;
};

// The agent executable inside the built bundle.
std::string agentExecutable();

// The agent as a user runs it: the built bundle copied to HOME/Applications/Kestralon.app (once),
// so that a start goes on instead of installing itself. Returns its executable.
std::string installedAgent();

// Copies a file or a tree with modes, times and links (cp -a).
void copyTree(const std::string& from, const std::string& to);

// Processes (other than this one) whose command line contains the text.
std::vector<pid_t> processesWith(const std::string& text);

// Ends every process whose command line contains the text and waits until they are gone; for
// processes that a test started indirectly, such as an agent started by `open -n`.
void endProcessesWith(const std::string& text);

// Waits until the predicate holds or the limit passes; true when it held.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    struct timespec pause {
      0, 20'000'000
    };
    nanosleep(&pause, nullptr);
  }
  return predicate();
}

// Writes an executable shell script.
void writeScript(const std::string& path, const std::string& body);

}  // namespace kestralon::test
