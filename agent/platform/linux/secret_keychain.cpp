#include "agent/platform/linux/secret_keychain.h"

namespace kestralon::platform {

// Placeholder until the Secret Service lands: every call fails, so the session store uses its file.
std::optional<std::string> SecretKeychain::read(const std::string&, const std::string&) {
  return std::nullopt;
}
bool SecretKeychain::write(const std::string&, const std::string&, const std::string&) {
  return false;
}
bool SecretKeychain::remove(const std::string&, const std::string&) { return false; }

}  // namespace kestralon::platform
