// The operating system services the agent uses, each behind an interface of its own.
#pragma once

#include <functional>
#include <memory>

#include "agent/platform/codesign.h"
#include "agent/platform/commands.h"
#include "agent/platform/dispatch.h"
#include "agent/platform/keychain.h"
#include "agent/platform/launch_agents.h"
#include "agent/platform/location.h"
#include "agent/platform/statusbar.h"

namespace kestralon::platform {

struct Platform {
  std::shared_ptr<Keychain> keychain;
  std::shared_ptr<Commands> commands;
  std::shared_ptr<CodeSignature> codeSignature;
  // The kit and the main queue its loop services.
  std::shared_ptr<StatusBarKit> kit;
  std::shared_ptr<MainQueue> mainQueue;
  std::function<std::unique_ptr<LocationManager>()> makeLocationManager;
  // None: the launch agent file is all there is.
  std::shared_ptr<LaunchAgents> launchAgents;
};

// The process's services: the Linux implementations unless a test installed others.
Platform& services();

// Replaces the services (tests; the entry point when it picks a kit).
void installServices(Platform platform);

// The Linux implementations.
Platform linuxServices();

}  // namespace kestralon::platform
