// System commands, run by name with no input.
#pragma once

#include <string>
#include <vector>

namespace kestralon::platform {

struct CommandResult {
  bool started = false;
  int exitStatus = -1;  // the exit code, or -1 when it did not exit normally
  std::string error;    // empty on success
  std::string output;   // standard output, only when asked for

  bool ok() const { return error.empty(); }
};

class Commands {
 public:
  virtual ~Commands() = default;

  // Runs the command and waits for it. Output is discarded unless captureOutput is set.
  virtual CommandResult run(const std::string& name, const std::vector<std::string>& args,
                            bool captureOutput = false) = 0;
  // Starts the command and returns at once; the child is reaped when it ends.
  virtual bool start(const std::string& name, const std::vector<std::string>& args) = 0;
};

}  // namespace kestralon::platform
