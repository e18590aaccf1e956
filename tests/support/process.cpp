/*
 * Runs real processes for tests. Child forks and execs a program into a process group of its own,
 * sends its output and error to scratch files, and keeps its exit status in status_, where -2
 * means not yet reaped. runProcess wraps a Child with a time limit. The other helpers scan /proc
 * command lines, copy the bundle with cp -a and write shell scripts.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/agent_port.h"
#include "tests/support/temp_home.h"

namespace kestralon::test {
namespace {

// The pid and a running counter make each name unique within this process and across test
// processes, for example kestralon-proc-<pid>-3-out.
std::string scratchFile(const char* tag) {
  static int counter = 0;
  auto dir = std::filesystem::temp_directory_path();
  return (dir / ("kestralon-proc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
                 "-" + tag))
      .string();
}

pid_t spawnChild(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& outPath,
                 const std::string& errPath) {
  pid_t pid = ::fork();
  // The parent returns here with the child's pid, or -1 when fork fails.
  if (pid != 0) return pid;
  // Child: a process group of its own so that a test can end it with whatever it started.
  ::setpgid(0, 0);
  for (const auto& [name, value] : env) {
    // An empty value removes the variable instead of setting it to an empty string.
    if (value.empty()) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // Closes inherited descriptors 3 to 1023, so the child holds none of the test's sockets or
  // pipes.
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

int decode(int status) {
  // A death by signal becomes -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds limit) {
  Child child(program, args, env);
  ProcessResult result;
  result.exitStatus = child.wait(limit);
  // wait returns -1 both on timeout and on a signal; running tells these apart.
  result.timedOut = child.running();
  if (result.timedOut) child.kill();
  result.out = child.out();
  result.err = child.err();
  return result;
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env)
    : outPath_(scratchFile("out")), errPath_(scratchFile("err")) {
  // When fork fails, pid_ is -1, so running returns false and kill does nothing.
  pid_ = spawnChild(program, args, env, outPath_, errPath_);
}

Child::~Child() {
  if (running()) end();
  std::error_code ignored;
  std::filesystem::remove(outPath_, ignored);
  std::filesystem::remove(errPath_, ignored);
}

bool Child::running() {
  // Once reaped, the pid is not queried again, since the system may give it to another process.
  if (status_ != -2 || pid_ <= 0) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    status_ = decode(status);
    return false;
  }
  // When waitpid fails (done is -1), the child counts as not running while status_ stays -2.
  return done == 0;
}

int Child::wait(std::chrono::milliseconds limit) {
  eventually([&] { return !running(); }, limit);
  // A status still at -2 after the limit means the child is still alive.
  return status_ == -2 ? -1 : status_;
}

void Child::kill(int signal) {
  if (pid_ <= 0) return;
  ::kill(-pid_, signal);
  ::kill(pid_, signal);
  if (signal == SIGKILL) {
    int status = 0;
    // Only SIGKILL waits with a blocking waitpid, because the process cannot catch it.
    if (status_ == -2 && ::waitpid(pid_, &status, 0) == pid_) status_ = decode(status);
  }
}

void Child::end(std::chrono::milliseconds grace) {
  if (!running()) return;
  kill(SIGTERM);
  // wait also returns -1 when the child died of a signal, so running is checked again before
  // SIGKILL.
  if (wait(grace) == -1 && running()) kill(SIGKILL);
}

std::string Child::out() const {
  return readFile(outPath_);
}
std::string Child::err() const {
  return readFile(errPath_);
}

std::string agentExecutable() {
  return std::string(KESTRALON_BUNDLE_DIR) + "/Contents/MacOS/Kestralon";
}

std::string installedAgent() {
  requireAgentPort();
  // HOME must be set.
  auto bundle = std::string(std::getenv("HOME")) + "/Applications/Kestralon.app";
  if (!std::filesystem::exists(bundle)) copyTree(KESTRALON_BUNDLE_DIR, bundle);
  return bundle + "/Contents/MacOS/Kestralon";
}

void copyTree(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  auto copy = runProcess("/bin/cp", {"-a", from, to});
  // The exception carries cp's standard error.
  if (copy.exitStatus != 0) throw std::runtime_error("cp -a " + from + " " + to + ": " + copy.err);
}

std::vector<pid_t> processesWith(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    auto name = entry.path().filename().string();
    // Only all-digit entries in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    // This process is skipped because its own command line may contain the text.
    if (pid == ::getpid()) continue;
    auto line = readFile(entry.path().string() + "/cmdline");
    for (auto& c : line) {
      // cmdline separates arguments with NUL bytes; spaces let the text span arguments, such as
      // "open -n".
      if (c == '\0') c = ' ';
    }
    if (line.find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

void endProcessesWith(const std::string& text) {
  endProcesses(processesWith(text));
  // A process that has ended shows an empty command line, reaped or not.
  eventually([&] { return processesWith(text).empty(); });
}

void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

}  // namespace kestralon::test
