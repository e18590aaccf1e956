#include "agent/update/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/api/http_client.h"
#include "agent/base/files.h"

namespace kestralon {
namespace {

std::string failure(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

}  // namespace

ArchiveFile openArchive(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      return {-1, path + ": not a file of our own"};
    }
    if (::unlink(path.c_str()) != 0) return {-1, failure(path, errno)};
  } else if (errno != ENOENT) {
    return {-1, failure(path, errno)};
  }
  // Whatever appears at the name after the removal makes this fail rather than be written to.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return {-1, failure(path, errno)};
  return {fd, ""};
}

std::optional<std::string> downloadTo(HttpClient& client, const std::string& url,
                                      const std::string& path, std::uint64_t limit) {
  int fd = -1;
  std::uint64_t written = 0;
  std::string problem;
  DownloadSink sink;
  sink.onStatus = [&](int status) {
    if (status != 200) {
      problem = "status " + std::to_string(status);
      return false;
    }
    auto file = openArchive(path);
    if (file.fd < 0) {
      problem = file.error;
      return false;
    }
    fd = file.fd;
    return true;
  };
  sink.onBody = [&](std::string_view bytes) {
    written += bytes.size();
    if (written > limit) {
      problem = "the archive is longer than " + std::to_string(limit) + " bytes";
      return false;
    }
    if (writeAll(fd, bytes).ok()) return true;
    problem = failure(path, errno);
    return false;
  };
  auto result = client.download(url, sink);
  if (fd < 0) return !problem.empty() ? problem : result.failed() ? result.error : "no answer";
  if (result.failed()) {
    ::close(fd);
    ::unlink(path.c_str());
    return problem.empty() ? result.error : problem;
  }
  // A failure to close is ignored: every byte has been written.
  ::close(fd);
  return std::nullopt;
}

}  // namespace kestralon
