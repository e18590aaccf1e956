// Linux stand-in for ditto.
//   ditto SOURCE DESTINATION     copies a file or a tree, keeping modes, times and symbolic links;
//                                a folder's content is merged into DESTINATION
//   ditto -x -k ARCHIVE FOLDER   unpacks a zip archive into FOLDER; refuses entries that would
//                                land outside it, and stops at a bound on size and entry count,
//                                leaving nothing of the archive behind
// --max-bytes=N and --max-entries=N lower those bounds (1 GiB and 100,000 entries).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/entry_names.h"

namespace {

namespace fs = std::filesystem;
using kestralon::standin::passesThroughLink;
using kestralon::standin::resolvesInside;
using kestralon::standin::safeName;
using kestralon::standin::staysInside;

using Error = std::optional<std::string>;

struct Limits {
  std::int64_t bytes = std::int64_t{1} << 30;
  std::int64_t entries = 100'000;
};

struct FreeReader {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct FreeWriter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct FreeEntry {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Reader = std::unique_ptr<archive, FreeReader>;
using Writer = std::unique_ptr<archive, FreeWriter>;
using Entry = std::unique_ptr<archive_entry, FreeEntry>;

std::string problem(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// Copies the current entry's data, counting it into total; stops once total passes limit.
Error copyData(archive* in, archive* out, std::int64_t& total, std::int64_t limit) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int status = archive_read_data_block(in, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return std::nullopt;
    if (status < ARCHIVE_WARN) return problem(in);
    total += static_cast<std::int64_t>(size);
    if (total > limit)
      return "the archive unpacks to more than " + std::to_string(limit) + " bytes";
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) return problem(out);
  }
}

Error copyTree(std::string source, const std::string& destination) {
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  Reader in(archive_read_disk_new());
  archive_read_disk_set_symlink_hybrid(in.get());
  archive_read_disk_set_behavior(
      in.get(), ARCHIVE_READDISK_NO_XATTR | ARCHIVE_READDISK_NO_ACL | ARCHIVE_READDISK_NO_FFLAGS);
  if (archive_read_disk_open(in.get(), source.c_str()) != ARCHIVE_OK) {
    return source + ": " + problem(in.get());
  }
  Writer out(archive_write_disk_new());
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK);
  std::int64_t copied = 0;
  for (;;) {
    Entry entry(archive_entry_new());
    int status = archive_read_next_header2(in.get(), entry.get());
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return problem(in.get());
    archive_read_disk_descend(in.get());
    std::string name = archive_entry_pathname(entry.get());
    archive_entry_set_pathname(entry.get(), (destination + name.substr(source.size())).c_str());
    if (archive_write_header(out.get(), entry.get()) < ARCHIVE_WARN) return problem(out.get());
    if (archive_entry_filetype(entry.get()) == AE_IFREG && archive_entry_size(entry.get()) > 0) {
      if (auto error = copyData(in.get(), out.get(), copied, INT64_MAX)) return error;
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return problem(out.get());
  }
  // Folder modes and times are set here, once their content is in.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return problem(out.get());
  return std::nullopt;
}

std::uint64_t little(const unsigned char* bytes, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

bool readAt(int fd, std::uint64_t offset, unsigned char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto got = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The zip library reads the whole central directory into memory before the first entry, so the
// entry count is judged first, from the end-of-central-directory records (zip64 too). A count
// that lies is caught as well: every central directory record starts with the bytes "PK\1\2",
// and there can be no more records than places where they appear in the file.
Error checkEntryCount(const std::string& archivePath, std::int64_t limit) {
  int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return archivePath + ": " + std::strerror(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return archivePath + ": " + std::strerror(errno);
  auto size = static_cast<std::uint64_t>(info.st_size);
  auto tooMany = "the archive holds more than " + std::to_string(limit) + " entries";

  // The record lies within the last 22 bytes plus the longest comment.
  std::uint64_t tailSize = std::min<std::uint64_t>(size, 22 + 0xffff);
  std::vector<unsigned char> tail(tailSize);
  if (!readAt(fd, size - tailSize, tail.data(), tail.size())) return archivePath + ": unreadable";
  for (std::int64_t at = static_cast<std::int64_t>(tailSize) - 22; at >= 0; --at) {
    const unsigned char* record = tail.data() + at;
    if (little(record, 4) != 0x06054b50) continue;
    auto declared = little(record + 10, 2);
    auto eocd = size - tailSize + static_cast<std::uint64_t>(at);
    unsigned char locator[20];
    if (eocd >= 20 && readAt(fd, eocd - 20, locator, sizeof locator) &&
        little(locator, 4) == 0x07064b50) {
      unsigned char record64[56];
      if (readAt(fd, little(locator + 8, 8), record64, sizeof record64) &&
          little(record64, 4) == 0x06064b50) {
        declared = std::max(declared, little(record64 + 32, 8));
      }
    }
    if (declared > static_cast<std::uint64_t>(limit)) return tooMany;
  }

  std::vector<unsigned char> block(1 << 16);
  std::int64_t records = 0;
  std::uint32_t window = 0;
  for (std::uint64_t offset = 0; offset < size;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
    if (!readAt(fd, offset, block.data(), want)) return archivePath + ": unreadable";
    for (std::size_t i = 0; i < want; ++i) {
      window = window >> 8 | static_cast<std::uint32_t>(block[i]) << 24;
      if (window == 0x02014b50 && ++records > limit) return tooMany;
    }
    offset += want;
  }
  return std::nullopt;
}

// What a relative path of the working directory is, judged without following it.
std::optional<std::string> linkOnDisk(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
  std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
  auto size = ::readlink(path.c_str(), target.data(), target.size());
  // A link that cannot be read is taken to lead nowhere safe.
  if (size < 0 || static_cast<std::size_t>(size) >= target.size()) return "/";
  target.resize(static_cast<std::size_t>(size));
  return target;
}

// Later entries can change where an earlier link leads (a link made below it, or in its way), so
// once everything is unpacked every link is judged again, as the folder finally stands.
Error checkEveryLink() {
  std::error_code error;
  for (fs::recursive_directory_iterator it(".", error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_symlink(error)) continue;
    auto name = it->path().lexically_relative(".").string();
    auto target = linkOnDisk(name);
    if (!target || !resolvesInside(name, *target, linkOnDisk)) {
      return "refusing \"" + name + "\": its link leads outside the folder";
    }
  }
  if (error) return "cannot read what was unpacked: " + error.message();
  return std::nullopt;
}

// Unpacks into the working directory.
Error unpackHere(const std::string& archivePath, const Limits& limits) {
  if (auto error = checkEntryCount(archivePath, limits.entries)) return error;
  Reader in(archive_read_new());
  archive_read_support_format_zip(in.get());
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    return problem(in.get());
  }
  Writer out(archive_write_disk_new());
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                     ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::int64_t entries = 0;
  std::int64_t bytes = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(in.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return archivePath + ": " + problem(in.get());
    if (++entries > limits.entries) {
      return "the archive holds more than " + std::to_string(limits.entries) + " entries";
    }
    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName != nullptr ? rawName : "";
    if (!safeName(name)) return "refusing \"" + name + "\": it lies outside the folder";
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !staysInside(name, target) ||
          !resolvesInside(name, target, linkOnDisk)) {
        return "refusing \"" + name + "\": its link leads outside the folder";
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return "refusing \"" + name + "\": not a file, folder or link";
    }
    if (const char* link = archive_entry_hardlink(entry);
        link != nullptr && (!safeName(link) || passesThroughLink(link, linkOnDisk))) {
      return "refusing \"" + name + "\": its link leads outside the folder";
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > limits.bytes - bytes) {
      return "the archive unpacks to more than " + std::to_string(limits.bytes) + " bytes";
    }
    // An archive from elsewhere brings no set-user-ID or set-group-ID programs.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return "\"" + name + "\": " + problem(out.get());
    }
    if (type == AE_IFREG) {
      if (auto error = copyData(in.get(), out.get(), bytes, limits.bytes)) return error;
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return problem(out.get());
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return problem(out.get());
  return checkEveryLink();
}

// Removes a tree even where unpacked folders were made read-only.
void removeTree(const fs::path& root) {
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(root, ignored))) {
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(root, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
  }
  fs::remove_all(root, ignored);
}

// Moves the unpacked entries into the folder; folders merge, anything else replaces.
Error mergeInto(const fs::path& from, const fs::path& to) {
  std::error_code error;
  for (const auto& item : fs::directory_iterator(from, error)) {
    auto target = to / item.path().filename();
    auto existing = fs::symlink_status(target, error);
    if (fs::exists(existing)) {
      if (fs::is_directory(existing) && item.is_directory() && !item.is_symlink()) {
        if (auto failed = mergeInto(item.path(), target)) return failed;
        continue;
      }
      fs::remove_all(target, error);
    }
    fs::rename(item.path(), target, error);
    if (error) return target.string() + ": " + error.message();
  }
  if (error) return from.string() + ": " + error.message();
  return std::nullopt;
}

Error unpack(const std::string& archivePath, const std::string& folder, const Limits& limits) {
  std::error_code error;
  auto archiveFile = fs::absolute(archivePath, error);
  auto dir = fs::absolute(folder, error).lexically_normal();
  if (error) return folder + ": " + error.message();
  // A folder made here is removed again when the unpacking fails.
  std::optional<fs::path> made;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || fs::exists(partial, error)) continue;
    if (::mkdir(partial.c_str(), 0777) != 0) {
      int failed = errno;
      if (made) removeTree(*made);
      return partial.string() + ": " + std::strerror(failed);
    }
    if (!made) made = partial;
  }
  if (!fs::is_directory(dir, error)) {
    if (made) removeTree(*made);
    return dir.string() + ": Not a directory";
  }
  auto staging = (dir / ".ditto-XXXXXX").string();
  if (::mkdtemp(staging.data()) == nullptr) {
    int code = errno;
    auto failed = dir.string() + ": " + std::strerror(code);
    if (made) removeTree(*made);
    return failed;
  }
  Error result;
  if (::chdir(staging.c_str()) != 0) {
    result = staging + ": " + std::strerror(errno);
  } else {
    result = unpackHere(archiveFile.string(), limits);
    if (::chdir("/") != 0) result = std::strerror(errno);
  }
  if (!result) result = mergeInto(staging, dir);
  removeTree(staging);
  if (result && made) removeTree(*made);
  return result;
}

std::optional<std::int64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

int usage() {
  std::fputs(
      "usage: ditto SOURCE DESTINATION\n"
      "       ditto -x -k [--max-bytes=N] [--max-entries=N] ARCHIVE FOLDER\n",
      stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Names are bytes on disk and UTF-8 in zip archives: no conversion either way.
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) std::setlocale(LC_ALL, "");
  bool extract = false;
  bool zip = false;
  Limits limits;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--max-bytes=") || arg.starts_with("--max-entries=")) {
      auto value = number(arg.substr(arg.find('=') + 1));
      if (!value) return usage();
      (arg[6] == 'b' ? limits.bytes : limits.entries) = *value;
    } else if (arg.size() > 1 && arg.front() == '-' && operands.empty()) {
      for (char flag : arg.substr(1)) {
        if (flag == 'x') {
          extract = true;
        } else if (flag == 'k') {
          zip = true;
        } else {
          return usage();
        }
      }
    } else {
      operands.emplace_back(arg);
    }
  }
  if (operands.size() != 2 || extract != zip) return usage();
  auto error =
      extract ? unpack(operands[0], operands[1], limits) : copyTree(operands[0], operands[1]);
  if (error) {
    std::fprintf(stderr, "ditto: %s\n", error->c_str());
    return 1;
  }
  return 0;
}
