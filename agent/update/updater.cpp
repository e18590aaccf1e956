#include "agent/update/updater.h"

#include <unistd.h>

#include <thread>

#include "agent/api/call.h"
#include "agent/api/http_client.h"
#include "agent/api/records.h"
#include "agent/main/entry.h"
#include "agent/main/log.h"
#include "agent/main/paths.h"
#include "agent/main/version.h"
#include "agent/update/download.h"
#include "agent/update/periods.h"
#include "agent/update/version_compare.h"

namespace kestralon {

void updater() {
  updaterWith(Version, firstCheckDelay, checkInterval, [] { return true; });
}

void updaterWith(std::string_view version, std::chrono::milliseconds first,
                 std::chrono::milliseconds every, const std::function<bool()>& keepGoing) {
  if (version == "dev") return;
  std::this_thread::sleep_for(first);
  for (;;) {
    checkUpdate();
    if (!keepGoing()) return;
    std::this_thread::sleep_for(every);
  }
}

std::string updateDest(std::string_view version) {
  auto folder = tempDir();
  if (folder.path.empty()) return "";
  return joinPath(folder.path, "Kestralon-" + std::string(version) + ".zip");
}

void checkUpdate(const ProcessEnd& end) {
  Manifest manifest;
  auto out = fields(manifest);
  auto asked = call("GET", "/app/desktop", "", nullptr, &out);
  if (asked.failed() || asked.status != 200 || manifest.version.empty() ||
      !newer(manifest.version, Version) || manifest.mac.empty() ||
      manifest.version.find('/') != std::string::npos) {
    return;
  }
  logLine("actualizando a " + manifest.version);
  auto archive = updateDest(manifest.version);
  if (archive.empty()) {
    logLine("actualizar: " + tempDir().error);
    return;
  }
  if (downloadTo(httpClient(), baseURL + "/app/desktop/" + manifest.mac, archive)) return;
  if (auto applied = applyUpdate(archive, manifest.version, end); !applied.ok()) {
    logLine("actualizar: " + applied.error());
    ::unlink(archive.c_str());
  }
}

}  // namespace kestralon
