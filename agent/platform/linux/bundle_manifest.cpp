/*
 * Describes an application bundle folder as a text manifest and checks a bundle against one.
 * manifestOf resolves the folder, gathers every entry without following links, sorts them by path
 * and writes one line each: the escaped path, then "dir" with the octal mode, "file" with mode,
 * size and hex SHA-256, or "link" with its escaped target. compareWithManifest parses a manifest
 * strictly, gathers the bundle the same way, compares names, kinds, modes, sizes and link targets,
 * and only then hashes files. Failures carry Spanish text.
 */
#include "agent/platform/linux/bundle_manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <vector>

#include "agent/base/text.h"

namespace kestralon::platform {
namespace {

// Large enough to keep system calls rare, small enough to stay in the cache while it is hashed.
constexpr std::size_t kReadSize = 256 * 1024;
// A manifest digest must decode to exactly this many raw bytes.
constexpr std::size_t kDigestSize = 32;

struct Entry {
  std::string path;  // relative to the bundle
  char kind = 0;     // 'd', 'f' or 'l'
  unsigned mode = 0;
  std::uint64_t size = 0;
  std::string digest;  // raw SHA-256, files only
  std::string target;  // links only
};

// Zero marks any other kind, such as a device or socket, which gathering rejects.
char kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return 'd';
  if (S_ISREG(mode)) return 'f';
  if (S_ISLNK(mode)) return 'l';
  return 0;
}

std::string escapeField(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    // Control bytes, space, DEL and '%' become '%' and two upper-case hex digits, e.g. a space
    // gives "%20" and '%' gives "%25"; this keeps tabs and newlines, the field and line
    // separators, out of fields.
    if (c <= ' ' || c == 0x7f || c == '%') {
      out += '%';
      out += toHex(std::string_view(reinterpret_cast<const char*>(&c), 1), HexCase::upper);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Only the one spelling that escapeField writes is accepted.
std::optional<std::string> unescapeField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    // Two digits must follow the '%'; i + 2 equal to the size would read past the end.
    if (i + 2 >= field.size()) return std::nullopt;
    int high = hexDigit(field[i + 1]);
    int low = hexDigit(field[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Re-escaping must give back the same text, which rejects lower-case hex, escapes of bytes that
  // need none and raw bytes that need one; e.g. "%2f" decodes to '/' but escapes back as "/".
  // Empty results are rejected too.
  if (out.empty() || escapeField(out) != field) return std::nullopt;
  return out;
}

std::string octal(unsigned mode) {
  char text[8];
  // Four octal digits with leading zeros, e.g. 0755 gives "0755"; gathered modes are masked to
  // 07777, so they fit.
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

std::optional<unsigned> parseMode(std::string_view field) {
  unsigned mode = 0;
  // Exactly four octal digits, so the value is at most 07777 and matches what octal writes.
  if (field.size() != 4) return std::nullopt;
  for (char c : field) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  return mode;
}

std::optional<std::uint64_t> parseSize(std::string_view field) {
  std::uint64_t size = 0;
  // Leading zeros are refused so each size has one spelling: "0" passes, "007" does not.
  if (field.empty() || (field.size() > 1 && field[0] == '0')) return std::nullopt;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), size);
  // from_chars fails on signs and on values beyond 64 bits; trailing characters are refused too.
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return size;
}

// Always yields at least one part: an empty text gives one empty part, and two adjacent separators
// give an empty part between them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// The manifest's lines, or nothing when one of them is not in the one form signing writes.
std::optional<std::vector<Entry>> parseManifest(std::string_view text) {
  std::vector<Entry> entries;
  while (!text.empty()) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    auto fields = split(text.substr(0, end), '\t');
    text.remove_prefix(end + 1);
    // Each kind needs at least three fields; the exact count per kind is checked below.
    if (fields.size() < 3) return std::nullopt;
    Entry entry;
    auto path = unescapeField(fields[0]);
    // Strictly ascending, so no path is listed twice.
    if (!path || (!entries.empty() && !(entries.back().path < *path))) return std::nullopt;
    entry.path = std::move(*path);
    if (fields[1] == "dir" && fields.size() == 3) {
      auto mode = parseMode(fields[2]);
      if (!mode) return std::nullopt;
      entry.kind = 'd';
      entry.mode = *mode;
    } else if (fields[1] == "file" && fields.size() == 5) {
      auto mode = parseMode(fields[2]);
      auto size = parseSize(fields[3]);
      auto digest = hexField(fields[4]);
      if (!mode || !size || !digest || digest->size() != kDigestSize) return std::nullopt;
      entry.kind = 'f';
      entry.mode = *mode;
      entry.size = *size;
      entry.digest = std::move(*digest);
    } else if (fields[1] == "link" && fields.size() == 3) {
      auto target = unescapeField(fields[2]);
      if (!target) return std::nullopt;
      entry.kind = 'l';
      entry.target = std::move(*target);
    } else {
      return std::nullopt;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The bundle's real path, which must be a folder.
Result<std::string> canonicalFolder(const std::string& bundle) {
  // realpath resolves every link, giving an absolute root with none in it; every later path and
  // containment check is built on it.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(bundle.c_str(), nullptr), &std::free);
  struct stat info {};
  if (!real || ::stat(real.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail(bundle + " no es una carpeta");
  }
  return std::string(real.get());
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Every entry below the folder, without following links; of the signature folder only the
// folder itself.
Status gatherBelow(const std::string& root, const std::string& relative, std::vector<Entry>& out) {
  auto folder = relative.empty() ? root : root + "/" + relative;
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  auto unreadable = "no se puede leer " + (relative.empty() ? std::string(".") : relative);
  if (!dir) return fail(unreadable);
  std::vector<std::string> folders;
  for (;;) {
    // Cleared so that a null from readdir can tell the end of the folder from a read error.
    errno = 0;
    auto* item = ::readdir(dir.get());
    if (item == nullptr) {
      if (errno != 0) return fail(unreadable);
      break;
    }
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    auto path = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
    struct stat info {};
    if (::fstatat(::dirfd(dir.get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
      return fail("no se puede leer " + path);
    Entry entry;
    entry.kind = kindOf(info.st_mode);
    if (entry.kind == 0) return fail(path + " no es un archivo, carpeta ni enlace");
    // Permission bits plus the set-user, set-group and sticky bits.
    entry.mode = info.st_mode & 07777;
    entry.size = static_cast<std::uint64_t>(info.st_size);
    if (entry.kind == 'd' && path != kSignatureFolder) folders.push_back(path);
    entry.path = std::move(path);
    out.push_back(std::move(entry));
  }
  // Closed before descending, so open folder handles do not pile up with depth.
  dir.reset();
  for (const auto& inner : folders) {
    if (auto gathered = gatherBelow(root, inner, out); !gathered.ok()) return gathered;
  }
  return {};
}

// The bundle folder itself as ".", then everything below it.
Status gather(const std::string& root, std::vector<Entry>& out) {
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail("no se puede leer .");
  Entry self;
  self.path = std::string(kBundleItself);
  self.kind = 'd';
  self.mode = info.st_mode & 07777;
  out.push_back(std::move(self));
  return gatherBelow(root, "", out);
}

// Manifests signed before the bundle folder and the signature folder were listed lack them.
bool mayBeUnlisted(std::string_view path) {
  return path == kBundleItself || path == kSignatureFolder;
}

std::optional<std::string> linkTarget(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  auto size = ::readlink(path.c_str(), target.data(), target.size());
  // readlink writes no terminating zero and truncates silently, so a result filling the buffer
  // counts as unreadable.
  if (size < 0 || static_cast<std::size_t>(size) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(size));
  return target;
}

// Whether the link stays inside the bundle both by the text of its target (relative, never
// climbing above the bundle, so it survives a move) and once every link on the way is followed.
bool staysInside(const std::string& root, const std::string& relative, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto components = split(relative, '/');
  // Start from the link's own folder by dropping the link's name.
  components.pop_back();
  for (auto part : split(target, '/')) {
    if (part.empty() || part == ".") continue;
    // Climbing above the bundle fails: for link "a/b/l", target "../../x" ends at "x", but
    // "../../../x" runs out of folders.
    if (part == "..") {
      if (components.empty()) return false;
      components.pop_back();
    } else {
      components.push_back(part);
    }
  }
  std::error_code error;
  // The link's path is then resolved with every link followed; the added '/' keeps a sibling such
  // as root + "2" from passing as inside.
  auto resolved = std::filesystem::weakly_canonical(root + "/" + relative, error).string();
  return !error && (resolved == root || resolved.starts_with(root + "/"));
}

class Hasher {
 public:
  // The SHA-256 method, context and read buffer are made once and reused for every file; a null
  // method or context makes each digest fail.
  Hasher()
      : digest_(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
        context_(EVP_MD_CTX_new()),
        buffer_(new unsigned char[kReadSize]) {}
  ~Hasher() {
    EVP_MD_CTX_free(context_);
    EVP_MD_free(digest_);
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // The raw SHA-256 of the regular file and its size, or nothing when it cannot be read as one.
  std::optional<std::string> digest(const std::string& path, std::uint64_t& size) {
    // O_NOFOLLOW makes a link in the file's place fail the open instead of hashing its target.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    // fstat on the open descriptor checks the very file being read; EVP_DigestInit_ex resets the
    // context, so it can be reused for the next file.
    bool ok = digest_ != nullptr && context_ != nullptr && ::fstat(fd, &info) == 0 &&
              S_ISREG(info.st_mode) && EVP_DigestInit_ex(context_, digest_, nullptr) == 1;
    if (ok) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    size = 0;
    while (ok) {
      auto got = ::read(fd, buffer_.get(), kReadSize);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ok = got == 0;
        break;
      }
      // The size is counted from bytes read, not from stat, so a file that changed length after
      // gathering fails the size comparison.
      size += static_cast<std::uint64_t>(got);
      ok = EVP_DigestUpdate(context_, buffer_.get(), static_cast<std::size_t>(got)) == 1;
    }
    ::close(fd);
    std::string out(kDigestSize, '\0');
    unsigned length = 0;
    if (!ok ||
        EVP_DigestFinal_ex(context_, reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
        length != kDigestSize)
      return std::nullopt;
    return out;
  }

 private:
  EVP_MD* digest_;
  EVP_MD_CTX* context_;
  std::unique_ptr<unsigned char[]> buffer_;
};

bool byPath(const Entry& a, const Entry& b) {
  return a.path < b.path;
}

}  // namespace

// Nothing when fromHex refuses the text as lower-case hex.
std::optional<std::string> hexField(std::string_view hex) {
  auto bytes = fromHex(hex, HexCase::lower, true);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

Result<std::string> manifestOf(const std::string& bundle) {
  auto folder = canonicalFolder(bundle);
  if (!folder.ok()) return fail(folder.error());
  const auto& root = folder.value();
  std::vector<Entry> entries;
  if (auto gathered = gather(root, entries); !gathered.ok()) return fail(gathered.error());
  std::string text;
  // Sorting by path gives the strictly ascending order that parseManifest demands.
  std::sort(entries.begin(), entries.end(), byPath);
  Hasher hasher;
  for (const auto& entry : entries) {
    // The entry for the bundle itself stands for the root, not a path below it.
    auto full = entry.path == kBundleItself ? root : root + "/" + entry.path;
    auto line = escapeField(entry.path);
    if (entry.kind == 'd') {
      line += "\tdir\t" + octal(entry.mode);
    } else if (entry.kind == 'f') {
      std::uint64_t size = 0;
      auto digest = hasher.digest(full, size);
      if (!digest) return fail("no se puede leer " + entry.path);
      line += "\tfile\t" + octal(entry.mode) + "\t" + std::to_string(size) + "\t" + toHex(*digest);
    } else {
      auto target = linkTarget(full);
      if (!target) return fail("no se puede leer " + entry.path);
      // An outward link fails the whole manifest rather than being listed.
      if (!staysInside(root, entry.path, *target)) {
        return fail("el enlace " + entry.path + " sale del paquete");
      }
      line += "\tlink\t" + escapeField(*target);
    }
    text += line + "\n";
  }
  return text;
}

Status compareWithManifest(const std::string& bundle, std::string_view manifest) {
  auto expected = parseManifest(manifest);
  if (!expected) return fail("manifiesto dañado");
  auto folder = canonicalFolder(bundle);
  if (!folder.ok()) return fail(folder.error());
  const auto& root = folder.value();
  std::vector<Entry> found;
  if (auto gathered = gather(root, found); !gathered.ok()) return gathered;
  std::sort(found.begin(), found.end(), byPath);

  // Views into the parsed entries, which outlive the map; each index marks its line in seen.
  std::unordered_map<std::string_view, std::size_t> listed;
  listed.reserve(expected->size());
  for (std::size_t i = 0; i < expected->size(); ++i) listed.emplace((*expected)[i].path, i);
  std::vector<bool> seen(expected->size());
  // Pointers into found and expected, neither changed after this, so they stay valid for the
  // hashing pass.
  std::vector<std::pair<const Entry*, const Entry*>> files;  // found, listed

  // Names, kinds, modes, sizes and links first: they cost no reading.
  for (const auto& entry : found) {
    // Another local account must never be able to change the installed bundle.
    if (entry.kind != 'l' && (entry.mode & 022) != 0) {
      return fail(entry.path + " lo pueden escribir otros usuarios");
    }
    auto at = listed.find(entry.path);
    // The bundle itself and the signature folder may be absent from the manifest; they have
    // already passed the write check above.
    if (at == listed.end() && mayBeUnlisted(entry.path)) continue;
    if (at == listed.end()) return fail("sobra " + entry.path);
    const auto& wanted = (*expected)[at->second];
    seen[at->second] = true;
    if (entry.kind != wanted.kind) return fail(entry.path + " cambió");
    if (entry.kind != 'l' && entry.mode != wanted.mode)
      return fail(entry.path + " cambió de permisos");
    if (entry.kind == 'f') {
      if (entry.size != wanted.size) return fail(entry.path + " cambió");
      files.emplace_back(&entry, &wanted);
    } else if (entry.kind == 'l') {
      auto target = linkTarget(root + "/" + entry.path);
      if (!target || *target != wanted.target) return fail(entry.path + " cambió");
      if (!staysInside(root, entry.path, *target))
        return fail("el enlace " + entry.path + " sale del paquete");
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) return fail("falta " + (*expected)[i].path);
  }
  // The signature folder's two items are never gathered, so they are checked here: one that is
  // missing or writable by group or others fails.
  for (auto name : {"CodeResources", "CodeSignature"}) {
    auto path = std::string(kSignatureFolder) + "/" + name;
    struct stat info {};
    if (::lstat((root + "/" + path).c_str(), &info) != 0 || (info.st_mode & 022) != 0) {
      return fail(path + " lo pueden escribir otros usuarios");
    }
  }

  Hasher hasher;
  for (auto [entry, wanted] : files) {
    std::uint64_t size = 0;
    auto digest = hasher.digest(root + "/" + entry->path, size);
    if (!digest) return fail("no se puede leer " + entry->path);
    // Both the digest and the byte count read must match the listed file.
    if (*digest != wanted->digest || size != wanted->size) return fail(entry->path + " cambió");
  }
  return {};
}

}  // namespace kestralon::platform
