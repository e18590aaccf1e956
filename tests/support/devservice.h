// The real development service (kestralon-devservice) in a process of its own, for tests.
//
// Each DevService starts the binary on 127.0.0.1 at a free port and ends it on destruction.
// Everything below talks to the service's "/_admin/" path with cpp-httplib's client, never with
// the agent's own HTTP client, so a fault of the agent cannot hide behind the fixture.
//
// What the service answers (the agent's side of the API):
//   POST /agent/login   {email, password, ...} → 200 {token, user:{name,email}, org:{name}};
//                       401 {"error":"invalid_credentials"}; 403 {"error":"user_disabled"} or
//                       {"error":"agent_not_allowed"}; 429 {"error":"too_many_attempts"} after
//                       maxAttempts failures for one e-mail (forgotten after lockoutSeconds).
//   POST /agent/beacon  bearer token → 200 {ok:true, open, interval_s:300}; 401 for an unknown or
//                       ended token; 403 like login for an account disabled or not allowed since.
//   POST /agent/logout  bearer token → 200 {ok:true} and the session ends; 401 when unknown.
//   GET  /app/desktop   the manifest set by setManifest, else 404.
//   GET  /app/desktop/NAME  the file NAME of the updates folder, else 404.
//   Any other path: 404 {"error":"not_found"}; a wrong method: 405. Every request (but admin
//   ones) is recorded as the last request of its path, faulty or not.
//
// Build dependency: tests using this declare `NEEDS kestralon-devservice`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace kestralon::test {

struct DevAccount {
  std::string email;
  std::string password;
  std::string name;
  std::string org;
  bool allowed = true;    // false: login answers 403 "agent_not_allowed"
  bool disabled = false;  // true: login answers 403 "user_disabled"
};

// How one path answers badly. Fields combine: the delay comes first, then a reset or a redirect
// ends the request; otherwise the answer (the endpoint's own, or the one the fault makes) is
// spoiled and delivered as the last three fields say.
struct DevFault {
  int delayMs = 0;       // wait this long before the header
  bool reset = false;    // close the connection without any answer
  std::string redirect;  // answer redirectStatus with this Location (any URL)
  int redirectStatus = 302;
  int status = 0;                   // answer this status instead of the endpoint's answer...
  std::optional<std::string> body;  // ...with these exact bytes (empty when not given)...
  long repeat = 1;                  // ...given this many times over,
  long jsonBytes = -1;              // or a JSON object of exactly N bytes (N ≥ 13):
                                    //   {"token":"xxx…"},
  bool malformed = false;           // or a body cut off inside a JSON object.
  bool invalidUtf8 = false;         // a 0xFF byte before the end of every string value
  int trickleMs = 0;                // the body one byte per this many milliseconds
  long closeAfter = -1;             // close the connection after this many body bytes
};

// A request as the service received it.
struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the exact bytes

  // The first header of that name (any letter case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name arrived.
  int headerCount(std::string_view name) const;
};

struct ReceivedBeacon {
  std::string email;
  std::string version;
  nlohmann::json location;  // null when the report had none
  std::string body;         // the exact bytes
};

struct ReceivedLogout {
  std::string token;
  std::string email;  // empty when the token was unknown
  bool known = false;
};

struct DevServiceOptions {
  std::vector<DevAccount> accounts;
  int maxAttempts = 5;
  int lockoutSeconds = 60;
  bool tls = false;  // serve https with a new self-signed certificate (see certFile)
  std::map<std::string, DevFault> faults;  // in force from the start
  std::string updatesDir;
};

class DevService {
 public:
  // Starts the service and waits until it listens; throws when it does not start.
  explicit DevService(DevServiceOptions options = {});
  // The same with only these accounts.
  explicit DevService(std::vector<DevAccount> accounts);
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // "http://127.0.0.1:PORT" ("https://…" with tls).
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  // With tls: the PEM certificate to trust (HttpClient's extra root).
  const std::string& certFile() const { return certFile_; }
  pid_t pid() const { return child_->pid(); }

  // A fault for a path; a path ending in "/" covers every path below it.
  void setFault(const std::string& path, const DevFault& fault);
  void clearFault(const std::string& path);
  void clearFaults();

  // Adds an account, or replaces the one with the same e-mail.
  void addAccount(const DevAccount& account);
  // Opens or closes the worker's home-office shift (closed until opened).
  void setShift(const std::string& email, bool open);

  // The last request received on a path, or none.
  std::optional<ReceivedRequest> lastRequest(const std::string& path) const;
  std::vector<ReceivedBeacon> beacons() const;
  std::vector<ReceivedLogout> logouts() const;
  // Live sessions: token → e-mail.
  std::map<std::string, std::string> sessions() const;

  // The answer of GET /app/desktop; clearManifest makes it 404 again.
  void setManifest(const nlohmann::json& manifest);
  void clearManifest();
  // The folder whose files are served below /app/desktop/.
  void setUpdatesDir(const std::string& dir);

  // Ends the service now (connections then fail).
  void stop();

 private:
  nlohmann::json get(const std::string& path) const;
  void post(const std::string& path, const nlohmann::json& body) const;

  std::string dir_;
  std::string url_;
  std::string certFile_;
  int port_ = 0;
  std::optional<Child> child_;
};

// The devservice binary of this build.
std::string devServiceExecutable();
// The fault as the service's admin path reads it.
nlohmann::json faultJSON(const DevFault& fault);

}  // namespace kestralon::test
