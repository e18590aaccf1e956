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
constexpr std::size_t kManifestLimit = 64 << 20;

struct Seal {
  std::string manifest;
  std::string identifier;
  std::string key;
  std::string signature;
  std::string error;
};

std::string signedMessage(std::string_view identifier, std::string_view manifest) {
  std::string message = "kestralon bundle signature 1\nidentifier ";
  message += identifier;
  message += '\n';
  message += manifest;
  return message;
}

// A regular file's content, read without following a link; nothing past the limit.
std::optional<std::string> readPlainFile(const std::string& path, std::size_t limit) {
  auto content = readFile(path, {.limit = limit, .followLink = false});
  if (!content.ok()) return std::nullopt;
  return std::move(content).value();
}

std::string writeFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return path + ": " + std::strerror(errno);
  bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  written = ::close(fd) == 0 && written;
  return written ? "" : path + ": " + std::strerror(errno);
}

// The value of the line "NAME value" at the front of text, which it then leaves.
std::optional<std::string_view> takeLine(std::string_view& text, std::string_view name) {
  auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  auto line = text.substr(0, end);
  text.remove_prefix(end + 1);
  if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ' ')
    return std::nullopt;
  return line.substr(name.size() + 1);
}

// The signature folder's two files; an error when it is missing, holds anything else or is
// malformed.
Seal readSeal(const std::string& bundle) {
  Seal seal;
  struct stat info {};
  if (::stat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    seal.error = "firma no válida: " + bundle + " no es una carpeta";
    return seal;
  }
  auto folder = bundle + "/" + std::string(kSignatureFolder);
  if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) {
    seal.error = "sin firma: " + bundle;
    return seal;
  }
  std::set<std::string> names;
  std::error_code error;
  if (S_ISDIR(info.st_mode)) {
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
      names.insert(it->path().filename().string());
  }
  if (error ||
      names != std::set<std::string>{std::string(kManifestFile), std::string(kSignatureFile)}) {
    seal.error = "firma no válida: firma dañada";
    return seal;
  }
  auto manifest = readPlainFile(folder + "/" + std::string(kManifestFile), kManifestLimit);
  auto signature = readPlainFile(folder + "/" + std::string(kSignatureFile), 4096);
  std::string_view text;
  if (signature) text = *signature;
  auto identifier = takeLine(text, "identifier");
  auto key = takeLine(text, "key");
  auto bytes = takeLine(text, "signature");
  auto rawKey = key ? hexField(*key) : std::nullopt;
  auto rawSignature = bytes ? hexField(*bytes) : std::nullopt;
  if (!manifest || !identifier || !rawKey || rawKey->size() != kPublicKeySize || !rawSignature ||
      rawSignature->size() != kSignatureSize || !text.empty()) {
    seal.error = "firma no válida: firma dañada";
    return seal;
  }
  seal.manifest = std::move(*manifest);
  seal.identifier = *identifier;
  seal.key = std::move(*rawKey);
  seal.signature = std::move(*rawSignature);
  return seal;
}

// Takes the write permission of group and others from every folder and file of the bundle, which
// is checked never to have any.
std::string closeToOthers(const std::string& bundle) {
  namespace fs = std::filesystem;
  std::error_code error;
  auto close = [](const fs::path& path, fs::file_status status) {
    if (status.type() != fs::file_type::directory && status.type() != fs::file_type::regular)
      return true;
    auto mode = static_cast<unsigned>(status.permissions()) & 07777;
    return (mode & 022) == 0 || ::chmod(path.c_str(), mode & ~022u) == 0;
  };
  if (!close(bundle, fs::symlink_status(bundle, error)))
    return bundle + ": " + std::strerror(errno);
  for (fs::recursive_directory_iterator it(bundle, error), end; !error && it != end;
       it.increment(error)) {
    if (!close(it->path(), it->symlink_status(error)))
      return it->path().string() + ": " + std::strerror(errno);
  }
  return error ? bundle + ": " + error.message() : "";
}

bool sealVerifies(const Seal& seal, std::string_view publicKey) {
  return verifySignature(publicKey, signedMessage(seal.identifier, seal.manifest), seal.signature);
}

}  // namespace

RequirementResult BundleSignature::designatedRequirement(const std::string& bundle) {
  auto seal = readSeal(bundle);
  if (!seal.error.empty()) return {std::nullopt, seal.error};
  if (!sealVerifies(seal, seal.key))
    return {std::nullopt, "firma no válida: la firma no corresponde al manifiesto"};
  return {Requirement{seal.identifier, seal.key}, ""};
}

std::string BundleSignature::check(const std::string& bundle, const Requirement& requirement) {
  auto seal = readSeal(bundle);
  if (!seal.error.empty()) return seal.error;
  if (seal.identifier != requirement.identifier)
    return "firma no válida: otro identificador (" + seal.identifier + ")";
  if (seal.key != requirement.publicKey) return "firma no válida: firmado por otra identidad";
  if (!sealVerifies(seal, requirement.publicKey))
    return "firma no válida: la firma no corresponde al manifiesto";
  auto difference = compareWithManifest(bundle, seal.manifest);
  return difference.empty() ? "" : "firma no válida: " + difference;
}

std::string signBundle(const std::string& bundle, const std::string& keyFile) {
  struct stat info {};
  auto contents = bundle + "/Contents";
  if (::lstat(contents.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return bundle + " no es un paquete: falta Contents";
  // The signature folder is made first, so that the manifest can list it with its mode.
  auto folder = bundle + "/" + std::string(kSignatureFolder);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (::mkdir(folder.c_str(), 0755) != 0 || ::chmod(folder.c_str(), 0755) != 0)
    return folder + ": " + std::strerror(errno);
  // A bundle that cannot be signed is left without a signature, never with a half-made one.
  auto unsigned_ = [&](const std::string& error) {
    std::filesystem::remove_all(folder, ignored);
    return error;
  };
  if (auto error = closeToOthers(bundle); !error.empty()) return unsigned_(error);
  auto manifest = manifestOf(bundle);
  if (!manifest.error.empty()) return unsigned_(manifest.error);
  auto signature = signWithKeyFile(keyFile, signedMessage(kBundleIdentifier, manifest.text));
  if (!signature.error.empty()) return unsigned_(signature.error);

  auto error = writeFile(folder + "/" + std::string(kManifestFile), manifest.text);
  if (!error.empty()) return error;
  return writeFile(folder + "/" + std::string(kSignatureFile),
                   "identifier " + std::string(kBundleIdentifier) + "\nkey " +
                       toHex(signature.publicKey) + "\nsignature " + toHex(signature.signature) +
                       "\n");
}

}  // namespace kestralon::platform
