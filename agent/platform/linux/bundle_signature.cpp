/*
 * Seals a bundle with an Ed25519 signature over its manifest, and checks such seals. signBundle
 * makes the signature folder, strips group and other write bits, builds the manifest, signs it and
 * writes the two signature files. readSeal parses those files back into a Seal.
 * designatedRequirement verifies a Seal against its own key; check verifies it against a given
 * requirement and then compares the bundle on disk with the manifest. Signing and verifying both
 * frame the manifest through signedMessage, so the identifier is covered by the signature too.
 */
#include "agent/platform/linux/bundle_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "agent/base/files.h"
#include "agent/base/text.h"
#include "agent/platform/linux/bundle_manifest.h"
#include "agent/platform/linux/ed25519_key.h"

namespace kestralon::platform {
namespace {

constexpr std::string_view kManifestFile = "CodeResources";
constexpr std::string_view kSignatureFile = "CodeSignature";
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;
// readSeal reads no more than 64 << 20 = 67,108,864 bytes of the manifest.
constexpr std::size_t kManifestLimit = 64 << 20;

// The parsed signature folder: key and signature hold raw bytes, decoded from hex and checked by
// readSeal to be 32 and 64 bytes long.
struct Seal {
  std::string manifest;
  std::string identifier;
  std::string key;
  std::string signature;
};

// These are the exact bytes that are signed and verified, so any change here invalidates every
// existing signature. Example: identifier "a" and manifest "M" give "kestralon bundle signature
// 1\nidentifier a\nM".
std::string signedMessage(std::string_view identifier, std::string_view manifest) {
  std::string message = "kestralon bundle signature 1\nidentifier ";
  message += identifier;
  message += '\n';
  message += manifest;
  return message;
}

// A regular file's content, read without following a link; nothing past the limit.
Result<std::string> readPlainFile(const std::string& path, std::size_t limit) {
  return readFile(path, {.limit = limit, .followLink = false});
}

Status writeFile(const std::string& path, std::string_view content) {
  // O_NOFOLLOW refuses a link at the final path, and O_TRUNC drops any older content. The mode
  // 0644 applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  bool written = writeAll(fd, content).ok();
  // close is attempted even after a failed write, and a failing close also counts as a failed
  // write.
  written = ::close(fd) == 0 && written;
  if (!written) return fail(path + ": " + std::strerror(errno));
  return {};
}

// The value of the line "NAME value" at the front of text, which it then leaves.
std::optional<std::string_view> takeLine(std::string_view& text, std::string_view name) {
  // Text without a line feed yields nothing and is left as it is.
  auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  auto line = text.substr(0, end);
  text.remove_prefix(end + 1);
  // The line is consumed even when its name does not match. Example: with the name "key", the line
  // "key ab" gives "ab", while "keyab" or "key" gives nothing.
  if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ' ')
    return std::nullopt;
  return line.substr(name.size() + 1);
}

// The signature folder's two files; fails when it is missing, holds anything else or is
// malformed.
Result<Seal> readSeal(const std::string& bundle) {
  Seal seal;
  struct stat info {};
  if (::stat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail("firma no válida: " + bundle + " no es una carpeta");
  }
  auto folder = bundle + "/" + std::string(kSignatureFolder);
  // Only a missing folder reports the bundle as unsigned rather than as damaged.
  if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) {
    return fail("sin firma: " + bundle);
  }
  std::set<std::string> names;
  std::error_code error;
  // A link or a plain file in place of the folder leaves names empty, which fails the comparison
  // below.
  if (S_ISDIR(info.st_mode)) {
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
      names.insert(it->path().filename().string());
  }
  // The folder must hold exactly these two names; an extra entry, a missing one or a listing error
  // all count as damage.
  if (error ||
      names != std::set<std::string>{std::string(kManifestFile), std::string(kSignatureFile)}) {
    return fail("firma no válida: firma dañada");
  }
  auto manifest = readPlainFile(folder + "/" + std::string(kManifestFile), kManifestLimit);
  auto signature = readPlainFile(folder + "/" + std::string(kSignatureFile), 4096);
  std::string_view text;
  // A failed read leaves text empty, so each takeLine yields nothing and the check below reports
  // damage.
  if (signature.ok()) text = signature.value();
  auto identifier = takeLine(text, "identifier");
  auto key = takeLine(text, "key");
  auto bytes = takeLine(text, "signature");
  auto rawKey = key ? hexField(*key) : std::nullopt;
  auto rawSignature = bytes ? hexField(*bytes) : std::nullopt;
  // text.empty() rejects any bytes after the third line. The sizes demand 64 and 128 hex
  // characters.
  if (!manifest.ok() || !identifier || !rawKey || rawKey->size() != kPublicKeySize ||
      !rawSignature || rawSignature->size() != kSignatureSize || !text.empty()) {
    return fail("firma no válida: firma dañada");
  }
  seal.manifest = std::move(manifest).value();
  seal.identifier = *identifier;
  seal.key = std::move(*rawKey);
  seal.signature = std::move(*rawSignature);
  return seal;
}

// Takes the write permission of group and others from every folder and file of the bundle, which
// is checked never to have any.
Status closeToOthers(const std::string& bundle) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Links and other types are passed over, as are entries already without 022. Otherwise chmod
  // clears only the group and other write bits; for example, 0775 becomes 0755 and 0666 becomes
  // 0644.
  auto close = [](const fs::path& path, fs::file_status status) {
    if (status.type() != fs::file_type::directory && status.type() != fs::file_type::regular)
      return true;
    auto mode = static_cast<unsigned>(status.permissions()) & 07777;
    return (mode & 022) == 0 || ::chmod(path.c_str(), mode & ~022u) == 0;
  };
  // The recursive iterator never yields the bundle folder itself, so it is closed first.
  if (!close(bundle, fs::symlink_status(bundle, error)))
    return fail(bundle + ": " + std::strerror(errno));
  // The iterator follows no directory links by default, so only entries inside the bundle are
  // changed.
  for (fs::recursive_directory_iterator it(bundle, error), end; !error && it != end;
       it.increment(error)) {
    if (!close(it->path(), it->symlink_status(error)))
      return fail(it->path().string() + ": " + std::strerror(errno));
  }
  // A listing error ends the loop and is reported with the filesystem's message, not errno.
  if (error) return fail(bundle + ": " + error.message());
  return {};
}

bool sealVerifies(const Seal& seal, std::string_view publicKey) {
  return verifySignature(publicKey, signedMessage(seal.identifier, seal.manifest), seal.signature);
}

}  // namespace

// Only the seal's own consistency is checked: the files are not compared with the manifest.
Result<Requirement> BundleSignature::designatedRequirement(const std::string& bundle) {
  auto read = readSeal(bundle);
  if (!read.ok()) return fail(read.error());
  const auto& seal = read.value();
  if (!sealVerifies(seal, seal.key))
    return fail("firma no válida: la firma no corresponde al manifiesto");
  return Requirement{seal.identifier, seal.key};
}

// The cheap tests run first (identifier, key, signature), and only then the walk over the bundle
// in compareWithManifest.
Status BundleSignature::check(const std::string& bundle, const Requirement& requirement) {
  auto read = readSeal(bundle);
  if (!read.ok()) return fail(read.error());
  const auto& seal = read.value();
  if (seal.identifier != requirement.identifier)
    return fail("firma no válida: otro identificador (" + seal.identifier + ")");
  if (seal.key != requirement.publicKey) return fail("firma no válida: firmado por otra identidad");
  if (!sealVerifies(seal, requirement.publicKey))
    return fail("firma no válida: la firma no corresponde al manifiesto");
  auto same = compareWithManifest(bundle, seal.manifest);
  if (!same.ok()) return fail("firma no válida: " + same.error());
  return {};
}

Status signBundle(const std::string& bundle, const std::string& keyFile) {
  struct stat info {};
  auto contents = bundle + "/Contents";
  if (::lstat(contents.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail(bundle + " no es un paquete: falta Contents");
  // The signature folder is made first, so that the manifest can list it with its mode.
  auto folder = bundle + "/" + std::string(kSignatureFolder);
  std::error_code ignored;
  // Any old signature is discarded, with errors ignored; the mkdir below fails if anything
  // remains.
  std::filesystem::remove_all(folder, ignored);
  // chmod sets exactly 0755, whatever the umask took from mkdir.
  if (::mkdir(folder.c_str(), 0755) != 0 || ::chmod(folder.c_str(), 0755) != 0)
    return fail(folder + ": " + std::strerror(errno));
  // A bundle that cannot be signed is left without a signature, never with a half-made one.
  auto unsigned_ = [&](const std::string& error) -> Status {
    std::filesystem::remove_all(folder, ignored);
    return fail(error);
  };
  // Closing runs before manifestOf, so the manifest records the modes that compareWithManifest
  // later requires.
  if (auto closed = closeToOthers(bundle); !closed.ok()) return unsigned_(closed.error());
  auto manifest = manifestOf(bundle);
  if (!manifest.ok()) return unsigned_(manifest.error());
  auto signing = signWithKeyFile(keyFile, signedMessage(kBundleIdentifier, manifest.value()));
  if (!signing.ok()) return unsigned_(signing.error());
  const auto& signature = signing.value();

  auto written = writeFile(folder + "/" + std::string(kManifestFile), manifest.value());
  if (!written.ok()) return written;
  // Every line ends in a line feed, which takeLine needs; after the last one, readSeal finds text
  // empty.
  return writeFile(folder + "/" + std::string(kSignatureFile),
                   "identifier " + std::string(kBundleIdentifier) + "\nkey " +
                       toHex(signature.publicKey) + "\nsignature " + toHex(signature.signature) +
                       "\n");
}

}  // namespace kestralon::platform
