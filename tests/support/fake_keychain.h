// An in-memory keychain for tests, with failures to order.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/platform/keychain.h"

namespace kestralon::test {

class FakeKeychain : public platform::Keychain {
 public:
  Result<std::string> read(const std::string& service, const std::string& account) override;
  // Refuses what the platform refuses: an item over the record limit.
  Status write(const std::string& service, const std::string& account,
               const std::string& value) override;
  // Fails when there is no such item.
  Status remove(const std::string& service, const std::string& account) override;

  // The value as stored, whatever its form; and any value put in directly.
  std::optional<std::string> stored(const std::string& service, const std::string& account) const;
  void setStored(const std::string& service, const std::string& account, std::string value);

  std::atomic<bool> failRead{false};
  std::atomic<bool> failWrite{false};
  std::atomic<bool> failRemove{false};

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// Puts a fresh fake in place of the process's keychain and returns it.
std::shared_ptr<FakeKeychain> installFakeKeychain();

}  // namespace kestralon::test
