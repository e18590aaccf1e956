/*
 * Decides whether a session bus is reachable and, behind the Keychain interface, loads the keyring
 * module lazily. ModuleKeychain::loaded resolves the module's entry function once under a
 * std::once_flag. Concurrent first calls therefore load the module at most once, and a failed load
 * is never retried. read, write and remove each forward to the loaded keychain, or fail with
 * kNoModule when there is none.
 */
#include "agent/platform/linux/keyring_module.h"

#include <utility>

#include "agent/platform/linux/bundled_module.h"
#include "agent/platform/linux/desktop_kit.h"
#include "agent/platform/linux/secret_keychain.h"

namespace kestralon::platform {
namespace {

constexpr char kNoModule[] = "no session bus or no keyring module";

}  // namespace

bool sessionBusPossible() {
  // With neither address nor socket, the bus library starts a bus for the display.
  return sessionBusKnown() || displayPresent();
}

std::string bundledKeyringModule() {
  return bundledModule("libkestralon-keyring.so");
}

ModuleKeychain::ModuleKeychain(std::string module) : module_(std::move(module)) {}

Keychain* ModuleKeychain::loaded() {
  std::call_once(once_, [this] {
    if (!sessionBusPossible()) return;
    // The looked-up symbol is cast to the type of the kestralon_secret_keychain entry point this
    // file includes.
    auto make = reinterpret_cast<decltype(&kestralon_secret_keychain)>(
        moduleFunction(module_, "kestralon_secret_keychain"));
    // The entry point returns a heap object, which keychain_ owns from then on.
    if (make != nullptr) keychain_.reset(make());
  });
  return keychain_.get();
}

Result<std::string> ModuleKeychain::read(const std::string& service, const std::string& account) {
  auto* keychain = loaded();
  if (keychain == nullptr) return fail(kNoModule);
  return keychain->read(service, account);
}

Status ModuleKeychain::write(const std::string& service, const std::string& account,
                             const std::string& value) {
  auto* keychain = loaded();
  if (keychain == nullptr) return fail(kNoModule);
  return keychain->write(service, account, value);
}

Status ModuleKeychain::remove(const std::string& service, const std::string& account) {
  auto* keychain = loaded();
  if (keychain == nullptr) return fail(kNoModule);
  return keychain->remove(service, account);
}

}  // namespace kestralon::platform
