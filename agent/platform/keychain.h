// The keychain: one generic password item, named by service and account.
#pragma once

#include <cstddef>
#include <string>

#include "agent/base/result.h"

namespace kestralon::platform {

// One item write is a record of at most 4,096 bytes: service, account and value, plus the fixed
// fields that name the item's kind and tag its attributes.
constexpr std::size_t kItemRecordLimit = 4096;
constexpr std::size_t kItemRecordFixed = 36;

// The failure of a write that does not fit.
inline constexpr char kTooLarge[] = "the item is larger than one keychain record";

// Whether an item of this service, account and value fits one write.
inline bool fitsItemRecord(const std::string& service, const std::string& account,
                           const std::string& value) {
  return service.size() + account.size() + value.size() + kItemRecordFixed <= kItemRecordLimit;
}

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The stored value, or a failure of any kind (no such item included).
  virtual Result<std::string> read(const std::string& service, const std::string& account) = 0;
  // Creates the item or replaces its value. Refuses values over the platform's item limit.
  virtual Status write(const std::string& service, const std::string& account,
                       const std::string& value) = 0;
  virtual Status remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace kestralon::platform
