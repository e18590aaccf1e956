/*
 * Cleans and joins paths as text, reads the environment, and makes and checks the agent's folders.
 * The folder checks share userFolder, which uses lstat so a link never passes, and differ only in
 * which permission bits they forbid. dataDir is derived from homeDir, or from TMPDIR or /tmp
 * without a home, and is made on each call. tempDir tries TMPDIR, then XDG_RUNTIME_DIR, and only
 * then makes "tmp" inside dataDir after checking that dataDir is an own folder.
 */
#include "agent/base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kestralon {
namespace {

// A real folder (not a link) owned by this user, whatever its mode.
bool userFolder(const std::string& path, struct stat& info) {
  return !path.empty() && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid();
}

std::string notOwn(const std::string& path) {
  return "no hay carpeta temporal privada: " + path + " no es una carpeta propia";
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  // Each pass takes the text up to the next slash or the end; empty elements from doubled or
  // trailing slashes are skipped along with ".".
  while (begin <= path.size()) {
    auto end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A leading ".." of a relative path is kept and stacks, while at the root it is dropped:
      // "a/../../b" gives "../b" and "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // When every element cancels, as in "a/..", the result is "." and never empty text.
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view first, std::string_view second) {
  std::string joined(first);
  if (!joined.empty() && !second.empty()) joined += '/';
  joined += second;
  return cleanPath(joined);
}

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

std::string envOr(const char* name, std::string_view fallback) {
  auto value = envText(name);
  // A variable set to empty text also takes the fallback.
  return value.empty() ? std::string(fallback) : value;
}

std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string result = resolved;
  ::free(resolved);
  return result;
}

std::string homeDir() {
  auto home = envText("HOME");
  if (home.empty() || home.front() != '/') return "";
  home = cleanPath(home);
  return home == "/" ? "" : home;
}

std::string dataDir() {
  // A relative home would put the session wherever the process happens to stand, and the root
  // folder's Library is the system's own: both count as no home.
  auto home = homeDir();
  // With HOME=/Users/x the base is "/Users/x/Library/Application Support", and the directory
  // becomes that plus "/Kestralon".
  auto base = home.empty() ? envOr("TMPDIR", "/tmp") : home + "/Library/Application Support";
  auto dir = joinPath(base, "Kestralon");
  // A failure shows where the directory is used: the log and the session refuse a folder that is
  // not the user's own.
  (void)makeFolders(dir, 0700);
  return dir;
}

Status makeFolders(const std::string& path, unsigned mode) {
  struct stat info {};
  if (path.empty()) return fail("no folder to make");
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  // Each prefix that ends before a slash is made in turn, so "/a/b" makes "/a" and then, on the
  // final pass with npos, the whole path. mkdir failures, such as a folder that already exists,
  // are ignored and judged only by the stat after the loop, which follows links.
  for (auto at = path.find('/', 1);; at = path.find('/', at + 1)) {
    ::mkdir(path.substr(0, at).c_str(), mode);
    if (at == std::string::npos) break;
  }
  if (::stat(path.c_str(), &info) != 0) return fail(path + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return fail(path + ": not a folder");
  return {};
}

bool ownFolder(const std::string& path) {
  struct stat info {};
  return userFolder(path, info) && (info.st_mode & 022) == 0;
}

bool privateFolder(const std::string& path) {
  struct stat info {};
  return userFolder(path, info) && (info.st_mode & 077) == 0;
}

Status makePrivateFolder(const std::string& path) {
  // An existing entry is accepted here and left to privateFolder, which rejects links, other
  // owners and any group or other bits.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(path + ": " + std::strerror(errno));
  }
  if (!privateFolder(path)) return fail(path + ": not a private folder of this user's");
  return {};
}

Result<std::string> tempDir() {
  if (auto tmp = envText("TMPDIR"); !tmp.empty()) return tmp;
  struct stat info {};
  if (auto runtime = envText("XDG_RUNTIME_DIR"); !runtime.empty() && runtime.front() == '/' &&
                                                 userFolder(runtime, info) &&
                                                 (info.st_mode & 0777) == 0700) {
    return runtime;
  }
  auto data = dataDir();
  while (data.size() > 1 && data.back() == '/') data.pop_back();
  // Before a folder is made inside it, the data directory must not be writable by group or others.
  if (data.empty() || !ownFolder(data)) return fail(notOwn(data));
  auto folder = data + "/tmp";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(folder + ": " + std::strerror(errno));
  }
  if (!userFolder(folder, info)) return fail(notOwn(folder));
  // A "tmp" folder that already existed with another mode is brought to 0700 rather than refused.
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return fail(folder + ": " + std::strerror(errno));
  }
  return folder;
}

}  // namespace kestralon
