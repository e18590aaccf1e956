#include "agent/platform/linux/keyring_module.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "agent/platform/linux/bundled_module.h"
#include "agent/platform/linux/desktop_kit.h"
#include "agent/platform/linux/secret_keychain.h"

namespace kestralon::platform {
namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool sessionBusPossible() {
  if (isSet("DBUS_SESSION_BUS_ADDRESS")) return true;
  // Where the bus library looks when no address is set.
  if (isSet("XDG_RUNTIME_DIR")) {
    std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
  }
  // With neither, it starts a bus for the display.
  return displayPresent();
}

std::string bundledKeyringModule() {
  return bundledModule("libkestralon-keyring.so");
}

ModuleKeychain::ModuleKeychain(std::string module) : module_(std::move(module)) {}

Keychain* ModuleKeychain::loaded() {
  std::call_once(once_, [this] {
    if (!sessionBusPossible()) return;
    auto make = reinterpret_cast<decltype(&kestralon_secret_keychain)>(
        moduleFunction(module_, "kestralon_secret_keychain"));
    if (make != nullptr) keychain_.reset(make());
  });
  return keychain_.get();
}

std::optional<std::string> ModuleKeychain::read(const std::string& service,
                                                const std::string& account) {
  auto* keychain = loaded();
  if (keychain == nullptr) return std::nullopt;
  return keychain->read(service, account);
}

bool ModuleKeychain::write(const std::string& service, const std::string& account,
                           const std::string& value) {
  auto* keychain = loaded();
  return keychain != nullptr && keychain->write(service, account, value);
}

bool ModuleKeychain::remove(const std::string& service, const std::string& account) {
  auto* keychain = loaded();
  return keychain != nullptr && keychain->remove(service, account);
}

}  // namespace kestralon::platform
