// The per-user launch agent mechanism: what makes the launch agent file start the agent at login,
// and the entry that lists the installed agent among the user's applications.
#pragma once

#include <string>

#include "agent/base/result.h"

namespace kestralon::platform {

class LaunchAgents {
 public:
  virtual ~LaunchAgents() = default;

  // The launch agent file has just been written to start `executable` at login.
  virtual Status registered(const std::string& executable) = 0;

  // The launch agent file has just been removed.
  virtual Status unregistered() = 0;

  // Lists `executable`, the installed agent, among the user's applications.
  virtual Status listApplication(const std::string& executable) = 0;
};

}  // namespace kestralon::platform
