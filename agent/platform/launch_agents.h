// The per-user launch agent mechanism: what makes the launch agent file start the agent at login,
// and the entry that lists the installed agent among the user's applications.
#pragma once

#include <optional>
#include <string>

namespace kestralon::platform {

class LaunchAgents {
 public:
  virtual ~LaunchAgents() = default;

  // The launch agent file has just been written to start `executable` at login.
  virtual std::optional<std::string> registered(const std::string& executable) = 0;

  // The launch agent file has just been removed.
  virtual std::optional<std::string> unregistered() = 0;

  // Lists `executable`, the installed agent, among the user's applications.
  virtual std::optional<std::string> listApplication(const std::string& executable) = 0;
};

}  // namespace kestralon::platform
