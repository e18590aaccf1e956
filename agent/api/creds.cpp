#include "agent/api/creds.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "agent/base/files.h"
#include "agent/base/log.h"
#include "agent/base/paths.h"
#include "agent/base/result.h"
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

Result<std::string> decodeHex(std::string_view digits) {
  return fromHex(digits);
}

bool isBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard base64 with padding, and nothing else: no white space, no missing padding.
Result<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return fail("base64 of a wrong length");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t at = 0; at < text.size() - padding; ++at) {
    if (!isBase64Letter(text[at])) return fail("a character that is not base64");
  }
  std::string bytes(text.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0) return fail("base64 that cannot be decoded");
  // The decoder counts the padding as bytes.
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

Result<std::string> encodeBase64(std::string_view bytes) {
  if (bytes.size() > INT_MAX / 4 * 3 - 3) return fail("too long for base64");
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// The session text from the keychain, or why the read or the decoding failed.
Result<std::string> readKeychain() {
  auto keychain = platform::services().keychain;
  if (!keychain) return fail("no keychain");
  auto stored = keychain->read(kService, kAccount);
  if (!stored.ok()) return stored;
  auto value = trimSpace(stored.value());
  if (value.starts_with(kHexMarker)) return decodeHex(value.substr(kHexMarker.size()));
  if (value.starts_with(kBase64Marker)) return decodeBase64(value.substr(kBase64Marker.size()));
  return std::string(value);
}

Status writeKeychain(const std::string& text) {
  auto keychain = platform::services().keychain;
  if (!keychain) return fail("no keychain");
  auto encoded = encodeBase64(text);
  if (!encoded.ok()) return fail(encoded.error());
  return keychain->write(kService, kAccount, std::string(kBase64Marker) + encoded.value());
}

Result<std::string> readSessionFile() {
  auto dir = dataDir();
  if (!ownFolder(dir)) return fail("the data directory is not the user's own: " + dir);
  // Only a plain file: a folder or a pipe in its place is no session.
  return readFile(joinPath(dir, "sesion"));
}

// The file holds a live token: owner-only, and replaced whole, so a crash never leaves half a
// session.
Status writeSessionFile(const std::string& text) {
  auto dir = dataDir();
  if (!ownFolder(dir)) return fail("the data directory is not the user's own: " + dir);
  return replaceFile(joinPath(dir, "sesion"), text, 0600);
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
  if (!text.ok() || text.value().empty()) text = readSessionFile();
  if (!text.ok()) return {};
  return splitSession(text.value());
}

void saveCreds(const std::string& token, const std::string& user, const std::string& org) {
  auto text = token + '\n' + user + '\n' + org;
  if (writeKeychain(text).ok()) return;
  // An older item would be read before the file at the next start and bring back the session
  // this one replaces.
  if (auto keychain = platform::services().keychain) {
    static_cast<void>(keychain->remove(kService, kAccount));
  }
  // Nothing reports it: the session then lives only until the agent ends.
  static_cast<void>(writeSessionFile(text));
}

void clearCreds() {
  if (auto keychain = platform::services().keychain) {
    static_cast<void>(keychain->remove(kService, kAccount));
  }
  ::unlink(credFile().c_str());
}

}  // namespace kestralon
