/*
 * Runs external commands by resolving a name to an executable file and starting it with
 * posix_spawn. resolve searches the searchFirst_ directories before those of PATH, and takes a
 * name containing a slash as a path. run waits for the child, collecting its standard output when
 * asked, and turns a non-zero exit or a signal into a failure. start spawns the child in a new
 * session and leaves a detached thread to reap it. Each child gets /dev/null for the streams that
 * are not piped and keeps no descriptors above 2. bundleCommandsDir finds the Resources/bin folder
 * beside a bundle's MacOS folder.
 */
#include "agent/platform/linux/spawn_commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent/platform/executable.h"

extern char** environ;

namespace kestralon::platform {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Splits at colons, and an empty field becomes ".". Example: ":/bin::" gives ".", "/bin", ".",
// ".".
std::vector<std::string> splitPath(const char* value) {
  std::vector<std::string> dirs;
  // An unset PATH adds no directories.
  if (value == nullptr) return dirs;
  std::string all = value;
  std::size_t begin = 0;
  for (;;) {
    auto end = all.find(':', begin);
    auto dir = all.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    dirs.push_back(dir.empty() ? "." : dir);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return dirs;
}

struct Spawned {
  pid_t pid = -1;
  int outputFd = -1;
};

// Starts the command with /dev/null for every stream (standard output piped when asked).
Result<Spawned> spawn(const std::string& path, const std::string& name,
                      const std::vector<std::string>& args, bool captureOutput, bool detach) {
  Spawned result;
  int pipeFds[2] = {-1, -1};
  // O_CLOEXEC keeps both pipe ends out of other programs. The child still gets the write end as
  // descriptor 1, because dup2 clears the flag on the copy.
  if (captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else is passed on: a started program would otherwise hold the agent's sockets (the
  // single-instance listener among them) for as long as it lives.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with no blocked signals and every signal at its default action, whatever the
  // agent has set for itself.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // With detach, the child leads a new session of its own.
  if (detach) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<char*> argv;
  // argv[0] is the name as given, not the resolved path.
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&result.pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent drops its write end, so reading in run sees end of file once the child closes its
  // output.
  if (captureOutput) ::close(pipeFds[1]);
  if (rc != 0) {
    if (captureOutput) ::close(pipeFds[0]);
    return fail(std::strerror(rc));
  }
  result.outputFd = captureOutput ? pipeFds[0] : -1;
  return result;
}

}  // namespace

SpawnCommands::SpawnCommands(std::vector<std::string> searchFirst)
    : searchFirst_(std::move(searchFirst)) {}

std::string SpawnCommands::resolve(const std::string& name) const {
  // A name with a slash is used as given, relative to the current directory when it is not
  // absolute.
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  auto dirs = searchFirst_;
  for (auto& dir : splitPath(std::getenv("PATH"))) dirs.push_back(dir);
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    auto candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

Result<std::string> SpawnCommands::run(const std::string& name,
                                       const std::vector<std::string>& args, bool captureOutput) {
  auto path = resolve(name);
  if (path.empty()) return fail(name + ": command not found");
  auto spawned = spawn(path, name, args, captureOutput, false);
  if (!spawned.ok()) return fail(path + ": " + spawned.error());
  const auto& child = spawned.value();
  std::string output;
  if (child.outputFd >= 0) {
    char buffer[4096];
    for (;;) {
      // Output is read to end of file before waiting, so a child that fills the pipe is not left
      // blocked on it.
      auto n = ::read(child.outputFd, buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(child.outputFd);
  }
  int status = 0;
  // Retries on EINTR until the child is reaped.
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A zero exit returns the output, which is always empty when capture was not asked for.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return fail(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return output;
}

Status SpawnCommands::start(const std::string& name, const std::vector<std::string>& args) {
  auto path = resolve(name);
  if (path.empty()) return fail(name + ": command not found");
  auto spawned = spawn(path, name, args, false, true);
  if (!spawned.ok()) return fail(path + ": " + spawned.error());
  const auto& child = spawned.value();
  // Reaped by a waiter of its own so that started children never linger as zombies.
  std::thread([pid = child.pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::string bundleCommandsDir() {
  std::filesystem::path exe = runningFile();
  if (exe.empty()) return "";
  std::error_code error;
  auto dir = exe.parent_path().parent_path() / "Resources" / "bin";
  // Example: /App/Contents/MacOS/agent gives /App/Contents/Resources/bin. It is used only when the
  // parent folder is named MacOS and that directory exists.
  if (exe.parent_path().filename() != "MacOS" || !std::filesystem::is_directory(dir, error)) {
    return "";
  }
  return dir.string();
}

}  // namespace kestralon::platform
