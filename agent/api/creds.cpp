#include "agent/api/creds.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>

#include "agent/base/files.h"
#include "agent/base/log.h"
#include "agent/base/paths.h"
#include "agent/base/text.h"
#include "agent/platform/platform.h"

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
  auto bytes = fromHex(digits);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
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
  if (!ownFolder(dir)) return std::nullopt;
  // Only a plain file: a folder or a pipe in its place is no session.
  auto text = readFile(joinPath(dir, "sesion"));
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

// The file holds a live token: owner-only, and replaced whole, so a crash never leaves half a
// session.
void writeSessionFile(const std::string& text) {
  auto dir = dataDir();
  if (!ownFolder(dir)) return;
  (void)replaceFile(joinPath(dir, "sesion"), text, 0600);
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
