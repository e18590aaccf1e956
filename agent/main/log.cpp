#include "agent/main/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "agent/main/paths.h"
#include "agent/main/version.h"
#include "agent/platform/private_temp.h"

namespace kestralon {
namespace {

constexpr off_t kLogLimit = 524288;

std::mutex logMutex;
int logFd = STDERR_FILENO;

void routeLog(int fd) {
  std::lock_guard guard(logMutex);
  logFd = fd;
}

}  // namespace

std::string dataDir() {
  auto home = envText("HOME");
  auto base = home.empty() ? envOr("TMPDIR", "/tmp") : home + "/Library/Application Support";
  auto dir = joinPath(base, "Kestralon");
  std::error_code ignored;
  if (!std::filesystem::is_directory(dir, ignored)) {
    // Parents too are made 0700 (before the file-creation mask); failures are ignored.
    std::string partial;
    std::size_t at = 0;
    while (at != std::string::npos) {
      at = dir.find('/', at + 1);
      partial = dir.substr(0, at);
      if (!partial.empty()) ::mkdir(partial.c_str(), 0700);
    }
  }
  return dir;
}

// Opens the log for appending, or truncating; only a regular file. A FIFO of that name would
// block the open until a reader came, and a device or socket is no log.
int openLog(const std::string& path, int mode) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | mode, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void setupLog() {
  auto dir = dataDir();
  auto path = joinPath(dir, "agente.log");
  // Without a home the data directory lies in a shared place (/tmp), where another user could
  // have made it first: its log is then not written.
  int fd = platform::ownFolder(dir) ? openLog(path, O_APPEND) : -1;
  if (fd >= 0) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > kLogLimit) {
      ::close(fd);
      // Emptied in one go, and still appended to, so that lines another start writes meanwhile
      // are never overwritten.
      fd = openLog(path, O_TRUNC);
    }
  }
  if (fd >= 0) routeLog(fd);
  logLine("Kestralon " + std::string(Version) + " inicia");
}

void logToStderr() {
  routeLog(STDERR_FILENO);
}

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  if (message.ends_with('\n')) message.remove_suffix(1);
  // One call, one line: texts from outside (an offered version) must not forge lines of their own,
  // such as a "login en" line with another address.
  for (char c : message) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      static constexpr char kDigits[] = "0123456789abcdef";
      line += "\\x";
      line += kDigits[byte >> 4];
      line += kDigits[byte & 0xf];
    }
  }
  line += '\n';
  std::lock_guard guard(logMutex);
  std::size_t written = 0;
  while (written < line.size()) {
    auto n = ::write(logFd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed write loses the line; the agent goes on
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace kestralon
