/*
 * Finds which process listens on the agent's loopback port. It reads the kernel's TCP table for a
 * listening socket on that port, then scans every process's open descriptors for a link to that
 * socket's inode. A holder is passed over when it is this process or runs with this test's HOME;
 * otherwise its pid, command line and HOME are named. requireAgentPort turns a named holder into
 * an exception. agentPortAccepts only tries a connection and does not look at the table.
 */
#include "tests/support/agent_port.h"

#include <sys/socket.h>

#include <netinet/in.h>

#include <arpa/inet.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/temp_home.h"

namespace kestralon::test {
namespace {

// 47653 as /proc/net/tcp writes it; "0A" is a listening socket.
constexpr char kPortHex[] = ":BA25";
constexpr char kListening[] = "0A";

// The inode of a listener on the port, on the loopback or on every address; empty when none.
std::string listenerInode() {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    // The fields are split on whitespace. The local address comes second, as hex address and hex
    // port joined by a colon, and the inode comes tenth.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    bool address = local.starts_with("0100007F") || local.starts_with("00000000");
    if (address && local.ends_with(kPortHex) && state == kListening) return inode;
  }
  return "";
}

// Entries in environ are NUL-separated NAME=value pairs. The first entry whose name matches wins,
// and an empty string comes back when none does.
std::string environmentValue(const std::string& pid, const std::string& name) {
  auto environ = readFile("/proc/" + pid + "/environ");
  std::istringstream entries(environ);
  std::string entry;
  while (std::getline(entries, entry, '\0')) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return "";
}

}  // namespace

std::string strayPortHolder() {
  auto inode = listenerInode();
  if (inode.empty()) return "";
  const std::string socket = "socket:[" + inode + "]";
  const char* home = std::getenv("HOME");
  std::error_code ignored;
  // The error_code keeps unreadable folders from throwing. It is cleared for each process, so one
  // process whose fd folder cannot be listed does not stop the scan of the next.
  for (const auto& process : std::filesystem::directory_iterator("/proc", ignored)) {
    auto pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    bool holds = false;
    for (std::filesystem::directory_iterator fd(process.path() / "fd", ignored), end;
         !ignored && fd != end && !holds; fd.increment(ignored)) {
      holds = std::filesystem::read_symlink(fd->path(), ignored).string() == socket;
    }
    ignored.clear();
    if (!holds) continue;
    // This test's own agents run with its HOME.
    if (pid == std::to_string(::getpid())) return "";
    if (home != nullptr && environmentValue(pid, "HOME") == home) return "";
    auto command = readFile("/proc/" + pid + "/cmdline");
    // The arguments in cmdline are NUL-separated. Each NUL becomes a space, so the command ends
    // with one space before "with".
    for (char& c : command) c = c == '\0' ? ' ' : c;
    auto holderHome = environmentValue(pid, "HOME");
    return "process " + pid + " (" + command + "with HOME=" + holderHome + ")";
  }
  // Reached when the table shows a listener but no readable descriptor links to it. Another user's
  // process is the case named here, since its fd folder cannot be read.
  return "a process of another user (ss -ltnp 'sport = :47653' names it)";
}

void requireAgentPort() {
  auto holder = strayPortHolder();
  if (holder.empty()) return;
  throw std::runtime_error("127.0.0.1:47653 is held by " + holder +
                           ", which this test did not start: end it (kill with its number), or "
                           "run the tests in a network namespace of their own (see the README)");
}

bool agentPortAccepts() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47653);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

}  // namespace kestralon::test
