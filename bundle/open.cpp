// Linux stand-in for open.
//   open -n BUNDLE   starts a new instance of the bundle's program, detached from the caller
//   open ADDRESS     shows the address in the desktop's browser, or names it on the terminal
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/files.h"
#include "agent/base/paths.h"

namespace {

constexpr std::string_view kPageHost = "http://127.0.0.1:47653/";

int usage() {
  std::fputs("usage: open -n BUNDLE | open ADDRESS\n", stderr);
  return 1;
}

int startBundle(const std::string& bundle) {
  auto program = bundle + "/Contents/MacOS/Kestralon";
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "open: %s: no application to start\n", bundle.c_str());
    return 1;
  }
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    // A descriptor left open would keep the caller's sockets alive in the new instance.
    ::close_range(3, ~0U, 0);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return 0;
}

// The sign-in page's address: its path is the secret token.
bool isTokenAddress(std::string_view address) {
  if (!address.starts_with(kPageHost) || address.size() == kPageHost.size()) return false;
  for (char c : address.substr(kPageHost.size())) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("._~-").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

bool onPath(const std::string& name) {
  auto path = kestralon::envText("PATH");
  for (std::size_t at = 0; at <= path.size();) {
    auto end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    std::string candidate = end == at ? std::string(".") : path.substr(at, end - at);
    candidate += '/';
    candidate += name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The folder of the forwarding page: the data directory, or without a home a private temporary
// folder; never one that another user could read or swap.
std::string pageFolder() {
  std::string folder;
  if (!kestralon::envText("HOME").empty()) {
    folder = kestralon::dataDir();
  } else {
    auto temp = kestralon::tempDir();
    if (!temp.ok()) return "";
    folder = temp.value() + "/Kestralon";
  }
  return kestralon::makePrivateFolder(folder).ok() ? folder : "";
}

// Writes a page that forwards to the address, 0600, and gives its path; empty on a failure.
std::string writePage(const std::string& address) {
  auto folder = pageFolder();
  if (folder.empty()) return "";
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      address + "\"><script>location.replace(\"" + address +
      "\")</script></head><body></body></html>\n";
  auto path = folder + "/abrir.html";
  return kestralon::replaceFile(path, page, 0600).ok() ? path : "";
}

int openAddress(const std::string& address) {
  bool desktop =
      !kestralon::envText("DISPLAY").empty() || !kestralon::envText("WAYLAND_DISPLAY").empty();
  if (desktop && onPath("xdg-open")) {
    auto given = isTokenAddress(address) ? writePage(address) : address;
    if (!given.empty()) {
      ::execlp("xdg-open", "xdg-open", given.c_str(), static_cast<char*>(nullptr));
    }
  }
  int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return 1;
  auto line = "Abre esta dirección en tu navegador: " + address + "\n";
  bool written = kestralon::writeAll(tty, line).ok();
  ::close(tty);
  return written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Any local user can read a process's arguments while it runs, and the sign-in address carries
  // its secret: the copies above are all that is kept.
  for (int i = 1; i < argc; ++i) ::explicit_bzero(argv[i], std::strlen(argv[i]));
  if (args.size() == 2 && args[0] == "-n") return startBundle(args[1]);
  if (args.size() == 1 && !args[0].starts_with("-")) return openAddress(args[0]);
  return usage();
}
