// The keychain from the keyring module (Contents/Frameworks/libkestralon-keyring.so), which holds
// libsecret and the GLib stack under it. A process that cannot reach a session bus has no keyring
// to ask, so it never loads them.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent/platform/keychain.h"

namespace kestralon::platform {

// Whether a session bus can be reached: its address is set, the user's runtime folder holds its
// socket, or a display is there on which one can be started.
bool sessionBusPossible();

// Contents/Frameworks/libkestralon-keyring.so of the running bundle.
std::string bundledKeyringModule();

// Loads the module at the first call, and only when a session bus is possible. Without it (no
// bus, or a module that cannot be loaded) every call fails, as when no keyring answers.
class ModuleKeychain : public Keychain {
 public:
  explicit ModuleKeychain(std::string module);

  Result<std::string> read(const std::string& service, const std::string& account) override;
  Status write(const std::string& service, const std::string& account,
               const std::string& value) override;
  Status remove(const std::string& service, const std::string& account) override;

 private:
  Keychain* loaded();

  std::string module_;
  std::once_flag once_;
  std::unique_ptr<Keychain> keychain_;
};

}  // namespace kestralon::platform
