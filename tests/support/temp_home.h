// A fresh temporary HOME and TMPDIR for one test, and bus addresses that lead nowhere, so that no
// test reaches the user's own keyring or the machine's location service.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kestralon::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& tmp() const { return tmp_; }

 private:
  std::string root_;
  std::string home_;
  std::string tmp_;
  std::optional<std::string> oldHome_;
  std::optional<std::string> oldTmp_;
  std::optional<std::string> oldBus_;
  std::optional<std::string> oldSystemBus_;
  std::optional<std::string> oldConfigHome_;
  std::optional<std::string> oldDataHome_;
};

// Reads a whole file; empty text when it cannot be read.
std::string readFile(const std::string& path);
// Writes a whole file, creating parent folders.
void writeFile(const std::string& path, const std::string& content);

// Every entry below root by relative path: "file MODE CONTENT", "folder MODE" or "link TARGET".
// Empty when root does not exist.
std::map<std::string, std::string> listTree(const std::string& root);

}  // namespace kestralon::test
