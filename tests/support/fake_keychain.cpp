/*
 * Keeps keychain items in a map keyed by service and account, guarded by a mutex so tests and the
 * agent can use it from different threads. Each failure flag is checked before anything else, and
 * write also refuses items the platform's record-size check rejects. stored and setStored reach
 * the map directly, with no flags or checks. installFakeKeychain replaces only the keychain in the
 * process's installed services.
 */
#include "tests/support/fake_keychain.h"

#include "agent/platform/platform.h"

namespace kestralon::test {

Result<std::string> FakeKeychain::read(const std::string& service, const std::string& account) {
  // Checked first, so even an existing item is refused.
  if (failRead) return fail("read refused");
  auto value = stored(service, account);
  if (!value) return fail("no such item");
  return *value;
}

Status FakeKeychain::write(const std::string& service, const std::string& account,
                           const std::string& value) {
  if (failWrite) return fail("write refused");
  if (!platform::fitsItemRecord(service, account, value)) return fail(platform::kTooLarge);
  setStored(service, account, value);
  return {};
}

Status FakeKeychain::remove(const std::string& service, const std::string& account) {
  if (failRemove) return fail("remove refused");
  std::lock_guard guard(mutex_);
  // erase returns 0 when the pair is absent.
  if (items_.erase({service, account}) != 1) return fail("no such item");
  return {};
}

std::optional<std::string> FakeKeychain::stored(const std::string& service,
                                                const std::string& account) const {
  std::lock_guard guard(mutex_);
  auto found = items_.find({service, account});
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

void FakeKeychain::setStored(const std::string& service, const std::string& account,
                             std::string value) {
  std::lock_guard guard(mutex_);
  items_[{service, account}] = std::move(value);
}

std::shared_ptr<FakeKeychain> installFakeKeychain() {
  auto fake = std::make_shared<FakeKeychain>();
  auto services = platform::services();
  services.keychain = fake;
  platform::installServices(std::move(services));
  return fake;
}

}  // namespace kestralon::test
