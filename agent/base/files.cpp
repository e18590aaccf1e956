/*
 * Wraps POSIX calls for whole-file work. writeAll loops until every byte is out, readFile reads a
 * regular file in 4 KB pieces up to a limit, and replaceFile writes a temporary sibling and
 * renames it over the path. Each failure carries the operation, the path and errno's text, so
 * failure must run before any other call can change errno.
 */
#include "agent/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestralon {
namespace {

Failure failure(const char* operation, const std::string& path) {
  return fail(std::string(operation) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    // A write that takes no bytes while some remain would otherwise loop forever.
    if (n == 0) return fail("nothing written");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> readFile(const std::string& path, ReadRules rules) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (rules.followLink ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return failure("open", path);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(path + ": not a regular file");
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      auto error = failure("read", path);
      ::close(fd);
      return error;
    }
    if (got == 0) break;
    // The limit is checked before appending, so content never exceeds it; with a limit of 4096, a
    // file of 4097 bytes fails on the second read.
    if (content.size() + static_cast<std::size_t>(got) > rules.limit) {
      ::close(fd);
      return fail(path + ": too large");
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

Status replaceFile(const std::string& path, std::string_view content, unsigned mode) {
  auto temporary = path + ".XXXXXX";
  // mkostemp swaps the six X's for a unique name in the same directory, which keeps the later
  // rename within one file system.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return failure("create", temporary);
  Status status;
  // The mode is set on the descriptor before any content is written.
  if (::fchmod(fd, mode) != 0) {
    status = failure("chmod", temporary);
  } else if (auto written = writeAll(fd, content); !written.ok()) {
    status = fail("write " + temporary + ": " + written.error());
  } else if (::fsync(fd) != 0) {
    status = failure("sync", temporary);
  }
  // A failed close counts only when no earlier step failed.
  if (::close(fd) != 0 && status.ok()) status = failure("close", temporary);
  if (status.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    status = failure("rename", path);
  }
  if (!status.ok()) ::unlink(temporary.c_str());
  return status;
}

void endProcess(int status) {
  // _Exit runs no atexit handlers or destructors, which would otherwise flush the stdio buffers.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace kestralon
