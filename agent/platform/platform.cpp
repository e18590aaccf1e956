#include "agent/platform/platform.h"

#include <mutex>

#include "agent/platform/linux/bundle_signature.h"
#include "agent/platform/linux/denied_location.h"
#include "agent/platform/linux/desktop_kit.h"
#include "agent/platform/linux/headless_kit.h"
#include "agent/platform/linux/keyring_module.h"
#include "agent/platform/linux/spawn_commands.h"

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
  if (auto desktop = loadDesktopKit(bundledStatusNotifierModule(), bundledGtkModule()); desktop.kit) {
    made.kit = desktop.kit;
    made.mainQueue = desktop.queue;
  } else {
    auto queue = std::make_shared<LoopQueue>();
    made.mainQueue = queue;
    made.kit = std::make_shared<HeadlessKit>(queue, true, stdout);
  }
  made.makeLocationManager = [] { return std::make_unique<DeniedLocationManager>(); };
  return made;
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

}  // namespace kestralon::platform
