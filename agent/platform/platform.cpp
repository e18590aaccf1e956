#include "agent/platform/platform.h"

#include <mutex>

#include "agent/platform/handover_queue.h"
#include "agent/platform/linux/bundle_signature.h"
#include "agent/platform/linux/desktop_kit.h"
#include "agent/platform/linux/headless_kit.h"
#include "agent/platform/linux/keyring_module.h"
#include "agent/platform/linux/location_module.h"
#include "agent/platform/linux/spawn_commands.h"
#include "agent/platform/linux/xdg_launch_agents.h"

namespace kestralon::platform {
namespace {

std::once_flag madeOnce;
Platform current;

}  // namespace

Platform linuxServices() {
  Platform made;
  made.keychain = std::make_shared<ModuleKeychain>(bundledKeyringModule());
  std::vector<std::string> first;
  if (auto dir = bundleCommandsDir(); !dir.empty()) first.push_back(dir);
  made.commands = std::make_shared<SpawnCommands>(first);
  made.codeSignature = std::make_shared<BundleSignature>();
  made.mainQueue = std::make_shared<HandoverQueue>();
  // Made by the first location request, on the queue in use by then; the module is loaded only
  // then.
  made.makeLocationManager = [] {
    return makeSystemLocationManager(bundledGeoclueModule(), services().mainQueue);
  };
  made.launchAgents = std::make_shared<XdgLaunchAgents>();
  return made;
}

std::shared_ptr<StatusBarKit> chooseKit() {
  if (auto desktop = loadDesktopKit(bundledStatusNotifierModule(), bundledGtkModule()); desktop.kit)
    return desktop.kit;
  return std::make_shared<HeadlessKit>(std::make_shared<LoopQueue>(), true, stdout);
}

Platform& services() {
  std::call_once(madeOnce, [] {
    if (!current.commands) current = linuxServices();
  });
  return current;
}

void installServices(Platform platform) {
  std::call_once(madeOnce, [] {});
  current = std::move(platform);
}

namespace {

// The main queue when it waits for a kit; tests may have installed a queue of their own.
HandoverQueue* handover() {
  return dynamic_cast<HandoverQueue*>(services().mainQueue.get());
}

}  // namespace

void expectKitLoop() {
  if (auto* queue = handover()) queue->expectLoop();
}

void runKit(std::shared_ptr<StatusBarKit> kit, std::function<void()> onReady,
            std::function<void()> onExit) {
  // Set before the loop starts the ready callback's worker, the first reader of the kit.
  services().kit = kit;
  auto* queue = handover();
  if (queue) {
    queue->expectLoop();
    queue->handOver(std::shared_ptr<MainQueue>(kit, &kit->mainQueue()));
  }
  kit->run(std::move(onReady), std::move(onExit));
  if (queue) queue->loopEnded();
}

}  // namespace kestralon::platform
