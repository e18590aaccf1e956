/*
 * Runs the self-update loop: updater passes the build-time periods and a keepGoing that always
 * holds to updaterWith, which sleeps and then calls checkUpdate over and over. Each check asks the
 * service for a manifest, builds the archive's path in the temporary directory, streams the
 * archive there through downloadTo and hands it to applyUpdate. applyUpdate ends the process
 * through end once it installs.
 */
#include "agent/update/updater.h"

#include <unistd.h>

#include <thread>

#include "agent/api/call.h"
#include "agent/api/http_client.h"
#include "agent/api/records.h"
#include "agent/base/log.h"
#include "agent/base/paths.h"
#include "agent/base/version.h"
#include "agent/base/version_compare.h"
#include "agent/update/download.h"
#include "agent/update/periods.h"

namespace kestralon {

void updater(const ProcessEnd& end) {
  updaterWith(
      Version, firstCheckDelay, checkInterval, [] { return true; }, end);
}

void updaterWith(std::string_view version, std::chrono::milliseconds first,
                 std::chrono::milliseconds every, const std::function<bool()>& keepGoing,
                 const ProcessEnd& end) {
  // Exactly "dev" returns at once, so a development build never sleeps and never calls the
  // service.
  if (version == "dev") return;
  std::this_thread::sleep_for(first);
  for (;;) {
    checkUpdate(end);
    // keepGoing is asked only after a check, so one check always runs once first has passed.
    if (!keepGoing()) return;
    std::this_thread::sleep_for(every);
  }
}

std::string updateDest(std::string_view version) {
  auto folder = tempDir();
  if (!folder.ok()) return "";
  return joinPath(folder.value(), "Kestralon-" + std::string(version) + ".zip");
}

void checkUpdate(const ProcessEnd& end) {
  Manifest manifest;
  auto out = fields(manifest);
  auto asked = call("GET", "/app/desktop", "", nullptr, &out);
  // Any of these ends the check without a log line. A slash is refused because the version goes
  // into the archive's file name built by updateDest.
  if (asked.failed() || asked.status != 200 || manifest.version.empty() ||
      !newer(manifest.version, Version) || manifest.mac.empty() ||
      manifest.version.find('/') != std::string::npos) {
    return;
  }
  logLine("actualizando a " + manifest.version);
  auto archive = updateDest(manifest.version);
  if (archive.empty()) {
    logLine("actualizar: " + tempDir().error());
    return;
  }
  if (!downloadTo(httpClient(), baseURL + "/app/desktop/" + manifest.mac, archive).ok()) return;
  // A failed installation leaves its archive behind unless it is removed here.
  if (auto applied = applyUpdate(archive, manifest.version, end); !applied.ok()) {
    logLine("actualizar: " + applied.error());
    ::unlink(archive.c_str());
  }
}

}  // namespace kestralon
