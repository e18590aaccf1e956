// System commands, run by name with no input.
#pragma once

#include <string>
#include <vector>

#include "agent/base/result.h"

namespace kestralon::platform {

class Commands {
 public:
  virtual ~Commands() = default;

  // Runs the command and waits for it: its standard output when captureOutput is set, else
  // empty text. Fails when it cannot start ("NAME: command not found"), exits with another
  // status than 0 ("exit status N") or ends by a signal.
  virtual Result<std::string> run(const std::string& name, const std::vector<std::string>& args,
                                  bool captureOutput = false) = 0;
  // Starts the command and returns at once; the child is reaped when it ends.
  virtual Status start(const std::string& name, const std::vector<std::string>& args) = 0;
};

}  // namespace kestralon::platform
