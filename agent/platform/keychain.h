// The keychain: one generic password item, named by service and account.
#pragma once

#include <optional>
#include <string>

namespace kestralon::platform {

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The stored value, or none on any failure (no such item included).
  virtual std::optional<std::string> read(const std::string& service,
                                          const std::string& account) = 0;
  // Creates the item or replaces its value. Refuses values over the platform's item limit.
  virtual bool write(const std::string& service, const std::string& account,
                     const std::string& value) = 0;
  virtual bool remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace kestralon::platform
