/*
 * Gives each test a private temporary tree and an environment that points only into it, then puts
 * everything back. The constructor snapshots every variable in kChanged, makes root/home and
 * root/tmp, binds a loopback socket that never listens, and rewrites the environment. The
 * destructor ends the processes still marked with this root, restores the snapshot and closes the
 * socket. It then removes the tree unless the test failed or KESTRALON_KEEP_TEMP is set. The free
 * helpers scan /proc, read and write whole files, and flatten a folder into a map.
 */
#include "tests/support/temp_home.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestralon::test {
namespace {

std::optional<std::string> currentEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void restoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

// Every variable the fixture changes, restored when the test ends.
constexpr const char* kChanged[] = {"HOME",
                                    "TMPDIR",
                                    "DBUS_SESSION_BUS_ADDRESS",
                                    "DISPLAY",
                                    "WAYLAND_DISPLAY",
                                    "DBUS_SYSTEM_BUS_ADDRESS",
                                    "XDG_CONFIG_HOME",
                                    "XDG_DATA_HOME",
                                    "KESTRALON_API",
                                    "KESTRALON_TEST_HOME"};

TempHome::TempHome() {
  // Taken before any setenv below, so the destructor restores the values the test started with; a
  // variable that was absent is stored as nullopt and unset again.
  for (const char* name : kChanged) oldEnv_[name] = currentEnv(name);
  auto base = std::filesystem::temp_directory_path().string() + "/kestralon-test-XXXXXX";
  // mkdtemp replaces the six X's in place inside base's buffer, so base holds the created folder's
  // name afterwards.
  if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = base;
  home_ = root_ + "/home";
  tmp_ = root_ + "/tmp";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(tmp_);
  // Bound and never listening: a connection to it is refused at once, and no other process can
  // take the port while the test runs.
  refusingSocket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (refusingSocket_ < 0 ||
      ::bind(refusingSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(refusingSocket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no loopback port for the refusing service");
  }
  refusingURL_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("TMPDIR", tmp_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_ + "/no-session-bus").c_str(), 1);
  ::setenv("KESTRALON_API", refusingURL_.c_str(), 1);
  ::setenv("KESTRALON_TEST_HOME", root_.c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // Nor the machine's own location service, and the desktop entries land in this HOME.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root_ + "/no-system-bus").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
}

TempHome::~TempHome() {
  // Processes are ended first, while the tree still exists, so none is left writing into root_
  // while it is removed.
  endProcesses(processesMarked("KESTRALON_TEST_HOME", root_));
  for (const auto& [name, value] : oldEnv_) restoreEnv(name.c_str(), value);
  if (refusingSocket_ >= 0) ::close(refusingSocket_);
  // What a failing test leaves (its files, the agent's log) is what explains the failure.
  const char* keep = std::getenv("KESTRALON_KEEP_TEMP");
  // Returns before any removal, so the whole tree under root_ stays on disk.
  if (testing::Test::HasFailure() || (keep != nullptr && *keep != '\0')) {
    std::fprintf(stderr, "kept the test's HOME and TMPDIR in %s (the agent's log: %s)\n",
                 root_.c_str(),
                 (home_ + "/Library/Application Support/Kestralon/agente.log").c_str());
    return;
  }
  std::error_code ignored;
  // Tests may leave read-only folders behind.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // owner_all is added to directories so remove_all can list and empty them; links are skipped
    // because permissions follows a link and would change its target instead.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(root_, ignored);
}

std::string agentLogPath() {
  return std::string(std::getenv("HOME")) + "/Library/Application Support/Kestralon/agente.log";
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  // Each search restarts one past the last match, so overlapping occurrences all count: needle
  // "aa" in "aaa" gives 2.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<int> processesMarked(const std::string& name, const std::string& value) {
  const std::string mark = name + "=" + value;
  std::vector<int> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    auto pid = entry.path().filename().string();
    // Only numeric names are processes, so entries such as self are skipped; this process is
    // skipped too, so the fixture never signals itself.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(pid) == ::getpid()) continue;
    // The environment is NUL-separated; a process whose environ cannot be read gives an empty
    // stream and is not matched.
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(environ, variable, '\0');) {
      if (variable == mark) {
        found.push_back(std::stoi(pid));
        break;
      }
    }
  }
  return found;
}

void endProcesses(const std::vector<int>& pids) {
  if (pids.empty()) return;
  for (int pid : pids) ::kill(pid, SIGTERM);
  // A process gone, or a zombie its parent has yet to reap, accepts signal 0 only while it exists.
  auto alive = [](int pid) {
    // Signal 0 fails once the pid is gone; in stat the state letter follows the ") " that closes
    // the command name, and Z, a zombie, counts as ended.
    if (::kill(pid, 0) != 0) return false;
    auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto state = stat.find(") ");
    return state != std::string::npos && stat[state + 2] != 'Z';
  };
  // One deadline for all pids: the first may use the whole three seconds, and any still alive
  // after it get SIGKILL without further waiting.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int pid : pids) {
    while (alive(pid) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // When the file cannot be opened, the insertion only sets failbit on content and the result is
  // empty.
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::map<std::string, std::string> listTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code ignored;
  // symlink_status, so a root that is a link to a folder counts as absent and yields an empty map.
  if (!fs::is_directory(fs::symlink_status(root, ignored))) return tree;
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    auto relative = it->path().lexically_relative(root).string();
    auto status = it->symlink_status(ignored);
    char mode[8];
    // Four octal digits of the permission bits, e.g. a 0644 file holding hi becomes "file 0644
    // hi"; links record only their target.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.permissions()));
    if (fs::is_symlink(status)) {
      tree[relative] = "link " + fs::read_symlink(it->path(), ignored).string();
    } else if (fs::is_directory(status)) {
      tree[relative] = std::string("folder ") + mode;
    } else {
      tree[relative] = std::string("file ") + mode + " " + readFile(it->path().string());
    }
  }
  return tree;
}

}  // namespace kestralon::test
