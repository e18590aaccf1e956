// System commands through posix_spawn; the bundle's own stand-ins come before PATH.
#pragma once

#include <string>
#include <vector>

#include "agent/platform/commands.h"

namespace kestralon::platform {

class SpawnCommands : public Commands {
 public:
  // searchFirst: folders searched before PATH (the bundle's Contents/Resources/bin).
  explicit SpawnCommands(std::vector<std::string> searchFirst = {});

  Result<std::string> run(const std::string& name, const std::vector<std::string>& args,
                          bool captureOutput = false) override;
  Status start(const std::string& name, const std::vector<std::string>& args) override;

  // The executable that a name resolves to, or empty when none is found.
  std::string resolve(const std::string& name) const;

 private:
  std::vector<std::string> searchFirst_;
};

// Contents/Resources/bin of the bundle that holds the running executable, or empty.
std::string bundleCommandsDir();

}  // namespace kestralon::platform
