#include "agent/api/creds.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>

#include "agent/main/files.h"
#include "agent/main/log.h"
#include "agent/main/paths.h"
#include "agent/main/text.h"
#include "agent/platform/platform.h"
#include "agent/platform/private_temp.h"

namespace kestralon {
namespace {

constexpr char kService[] = "Kestralon";
constexpr char kAccount[] = "agent";

// Every stored value begins with the marker word; items already in keychains carry it, so it
// never changes. Values are written with the base64 marker; the hex one is still read.
constexpr std::string_view kMarkerWord = "kestralon1";
constexpr std::string_view kBase64Marker = "kestralon1-base64:";
constexpr std::string_view kHexMarker = "kestralon1-encoded:";
static_assert(kMarkerWord.size() == 10 && kBase64Marker.size() == 18 && kHexMarker.size() == 19 &&
              kBase64Marker.starts_with(kMarkerWord) && kHexMarker.starts_with(kMarkerWord));

std::optional<std::string> decodeHex(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t at = 0; at < digits.size(); at += 2) {
    int high = hexDigit(digits[at]);
    int low = hexDigit(digits[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

bool isBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard base64 with padding, and nothing else: no white space, no missing padding.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t at = 0; at < text.size() - padding; ++at) {
    if (!isBase64Letter(text[at])) return std::nullopt;
  }
  std::string bytes(text.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // The decoder counts the padding as bytes.
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

std::optional<std::string> encodeBase64(std::string_view bytes) {
  if (bytes.size() > INT_MAX / 4 * 3 - 3) return std::nullopt;
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// The session text from the keychain; none when the read or the decoding fails.
std::optional<std::string> readKeychain() {
  auto keychain = platform::services().keychain;
  if (!keychain) return std::nullopt;
  auto stored = keychain->read(kService, kAccount);
  if (!stored) return std::nullopt;
  auto value = trimSpace(*stored);
  if (value.starts_with(kHexMarker)) return decodeHex(value.substr(kHexMarker.size()));
  if (value.starts_with(kBase64Marker)) return decodeBase64(value.substr(kBase64Marker.size()));
  return std::string(value);
}

bool writeKeychain(const std::string& text) {
  auto keychain = platform::services().keychain;
  auto encoded = encodeBase64(text);
  if (!keychain || !encoded) return false;
  return keychain->write(kService, kAccount, std::string(kBase64Marker) + *encoded);
}

std::optional<std::string> readSessionFile() {
  auto dir = dataDir();
  if (!platform::ownFolder(dir)) return std::nullopt;
  auto path = joinPath(dir, "sesion");
  // Only a plain file: a folder or a pipe in its place is no session.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    text.emplace();
    char buffer[4096];
    for (;;) {
      auto n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) text.reset();
      if (n <= 0) break;
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

// The file holds a live token. It is written whole into a new owner-only file beside it and
// renamed into place: a crash never leaves half a session, and an older file with looser
// permissions is replaced rather than reused.
void writeSessionFile(const std::string& text) {
  auto dir = dataDir();
  if (!platform::ownFolder(dir)) return;
  auto path = joinPath(dir, "sesion");
  auto temporary = path + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return;
  bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

// At most three pieces: the first two line feeds separate them, later ones stay in the third.
Session splitSession(std::string_view text) {
  Session session;
  auto first = text.find('\n');
  session.token = text.substr(0, first);
  if (first == std::string_view::npos) return session;
  text.remove_prefix(first + 1);
  auto second = text.find('\n');
  session.user = text.substr(0, second);
  if (second == std::string_view::npos) return session;
  session.org = text.substr(second + 1);
  return session;
}

}  // namespace

std::string credFile() {
  return joinPath(dataDir(), "sesion");
}

Session loadCreds() {
  auto text = readKeychain();
  if (!text || text->empty()) text = readSessionFile();
  if (!text) return {};
  return splitSession(*text);
}

void saveCreds(const std::string& token, const std::string& user, const std::string& org) {
  auto text = token + '\n' + user + '\n' + org;
  if (writeKeychain(text)) return;
  // An older item would be read before the file at the next start and bring back the session
  // this one replaces.
  if (auto keychain = platform::services().keychain) keychain->remove(kService, kAccount);
  writeSessionFile(text);
}

void clearCreds() {
  if (auto keychain = platform::services().keychain) keychain->remove(kService, kAccount);
  ::unlink(credFile().c_str());
}

}  // namespace kestralon
