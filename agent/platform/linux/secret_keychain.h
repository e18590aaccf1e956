// The keychain on Linux: a Secret Service item through libsecret. Built as a module of its own
// (libkestralon-keyring.so), loaded only where a session bus can be reached.
#pragma once

#include "agent/platform/keychain.h"

namespace kestralon::platform {

class SecretKeychain : public Keychain {
 public:
  Result<std::string> read(const std::string& service, const std::string& account) override;
  Status write(const std::string& service, const std::string& account,
               const std::string& value) override;
  Status remove(const std::string& service, const std::string& account) override;
};

}  // namespace kestralon::platform

// The module's entry point.
extern "C" kestralon::platform::Keychain* kestralon_secret_keychain();
