#include "agent/main/entry.h"

#include <thread>

#include "agent/api/call.h"
#include "agent/api/creds.h"
#include "agent/api/instance.h"
#include "agent/base/files.h"
#include "agent/base/log.h"
#include "agent/base/paths.h"
#include "agent/darwin/install.h"
#include "agent/main/beacon.h"
#include "agent/main/check.h"
#include "agent/main/signin.h"
#include "agent/main/state.h"
#include "agent/platform/diagnostic.h"
#include "agent/platform/platform.h"
#include "agent/server/server.h"
#include "agent/tray/menu.h"
#include "agent/tray/status.h"
#include "agent/update/updater.h"
#include "config.h"

namespace kestralon {

void earlyStartup() {
  baseURL = envOr("KESTRALON_API", KESTRALON_DEFAULT_BASE_URL);
}

bool isCheckRun(const std::vector<std::string>& args) {
  return args.size() == 3 && args[0] == "-check";
}

void runTray() {
  platform::runKit(platform::chooseKit(), onReady, [] {});
}

namespace {

int normalRun() {
  setupLog();
  // The platform's own lines, held until now, go where the agent's go.
  platform::setDiagnosticWriter(&logLine);
  if (installIfNeeded()) return 0;
  if (!singleInstance()) {
    logLine("ya hay un Kestralon corriendo");
    return 0;
  }
  // No other worker exists yet and the menu is not built: written directly.
  auto session = loadCreds();
  state.token = session.token;
  state.user = session.user;
  state.org = session.org;
  state.refresh = refreshTray;
  // A report started before the kit's loop runs waits for it to gather its position.
  platform::expectKitLoop();
  std::thread(serveLogin, login).detach();
  std::thread(loop).detach();
  std::thread(updater, endProcess).detach();
  runTray();
  return 0;
}

}  // namespace

int agentMain(int argc, char** argv) {
  earlyStartup();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (isCheckRun(args)) {
    // The password stays readable by every local user in the process list while the run lasts;
    // wipe it from our own argument memory now that it is copied.
    for (char* at = argv[3]; *at != '\0'; ++at) *at = 'x';
    platform::setDiagnosticWriter(&logLine);
    return runCheck(args[1], args[2]);
  }
  return normalRun();
}

}  // namespace kestralon
