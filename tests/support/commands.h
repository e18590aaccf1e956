// System commands for tests: the real runner with folders of the test's choice searched first.
#pragma once

#include <string>
#include <vector>

#include "agent/platform/platform.h"

namespace kestralon::test {

// While it lives, system commands are looked up in the given folders before PATH.
class SearchFirst {
 public:
  explicit SearchFirst(std::vector<std::string> folders);
  ~SearchFirst();
  SearchFirst(const SearchFirst&) = delete;
  SearchFirst& operator=(const SearchFirst&) = delete;

 private:
  platform::Platform saved_;
};

// Writes folder/name, a command that appends its arguments (one line, separated by spaces) to
// folder/name.calls and ends with the given status.
void writeRecordingCommand(const std::string& folder, const std::string& name, int status = 0);

// The lines recorded by such a command; empty when it never ran.
std::string recordedCalls(const std::string& folder, const std::string& name);

}  // namespace kestralon::test
