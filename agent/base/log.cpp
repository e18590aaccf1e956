#include "agent/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "agent/base/files.h"
#include "agent/base/paths.h"
#include "agent/base/text.h"
#include "agent/base/version.h"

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
  int fd = ownFolder(dir) ? openLog(path, O_APPEND) : -1;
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
      line += "\\x" + toHex(std::string_view(&c, 1));
    }
  }
  line += '\n';
  std::lock_guard guard(logMutex);
  // A failed write loses the line; the agent goes on.
  (void)writeAll(logFd, line);
}

}  // namespace kestralon
