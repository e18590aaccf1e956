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
  // None until the normal run starts one (runKit).
  std::shared_ptr<StatusBarKit> kit;
  // The main queue: serviced by the kit's loop once it runs.
  std::shared_ptr<MainQueue> mainQueue;
  std::function<std::unique_ptr<LocationManager>()> makeLocationManager;
  // None: the launch agent file is all there is.
  std::shared_ptr<LaunchAgents> launchAgents;
};

// The process's services: the Linux implementations unless a test installed others.
Platform& services();

// Replaces the services (tests).
void installServices(Platform platform);

// The Linux implementations. They load nothing and connect to nothing until first used, and
// choose no status-bar kit.
Platform linuxServices();

// The normal run, on the main thread before its workers start: a kit's loop will serve the main
// queue on this thread, so work queued until it starts waits for it instead of being refused.
void expectKitLoop();

// The status-bar kit for this session: the desktop kit when a display is present and its module
// loads, else the headless one. The desktop kit connects to the display as it loads, so only the
// normal run calls this, on the main thread, just before it runs the kit.
std::shared_ptr<StatusBarKit> chooseKit();

// Makes the kit the process's own and the server of the main queue (work queued before runs
// first), and hands it the calling (main) thread; returns only if the kit's loop ends.
void runKit(std::shared_ptr<StatusBarKit> kit, std::function<void()> onReady,
            std::function<void()> onExit);

}  // namespace kestralon::platform
