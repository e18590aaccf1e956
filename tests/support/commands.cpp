/*
 * SearchFirst swaps the current platform's command runner for one that searches the given folders
 * first, and puts the saved services back when it is destroyed. A recording command is a shell
 * script that appends its arguments to a .calls file beside it, and recordedCalls reads that file
 * back.
 */
#include "tests/support/commands.h"

#include <memory>

#include "agent/platform/linux/spawn_commands.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace kestralon::test {

SearchFirst::SearchFirst(std::vector<std::string> folders) : saved_(platform::services()) {
  auto changed = saved_;
  changed.commands = std::make_shared<platform::SpawnCommands>(std::move(folders));
  platform::installServices(changed);
}

SearchFirst::~SearchFirst() {
  platform::installServices(saved_);
}

void writeRecordingCommand(const std::string& folder, const std::string& name, int status) {
  // $0 is the script's own path, so the lines go to folder/name.calls whatever the working
  // directory is.
  writeScript(folder + "/" + name,
              "echo \"$*\" >> \"$0.calls\"\nexit " + std::to_string(status) + "\n");
}

std::string recordedCalls(const std::string& folder, const std::string& name) {
  return readFile(folder + "/" + name + ".calls");
}

}  // namespace kestralon::test
