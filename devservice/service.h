// The development Kestralon service: the agent's API on a loopback port, with accounts from a
// file, switchable faults, and a record of what it received, read through "/_admin/".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace devservice {

using nlohmann::json;

struct Account {
  std::string email;
  std::string password;
  std::string name;
  std::string org;
  bool allowed = true;
  bool disabled = false;
};

// Reads one account or an array of them; false when the JSON does not hold them.
bool readAccounts(const json& value, std::vector<Account>& accounts, std::string& error);

// Ways to answer badly, per endpoint.
struct Fault {
  int delayMs = 0;                  // wait before the header
  bool reset = false;               // close the connection with no answer at all
  std::string redirect;             // answer with this Location...
  int redirectStatus = 302;         // ...and this status
  int status = 0;                   // answer this status instead of the endpoint's own answer
  std::optional<std::string> body;  // the answer's exact body (instead of the endpoint's)
  long repeat = 1;                  // the body given this many times over
  long jsonBytes = -1;              // a JSON object of exactly this many bytes (at least 13)
  bool malformed = false;           // a body cut short inside a JSON object
  bool invalidUtf8 = false;         // a byte 0xFF before the end of every string value
  int trickleMs = 0;                // send the body one byte per this many milliseconds
  long closeAfter = -1;             // close the connection after this many bytes of body

  bool replacesAnswer() const { return status != 0 || body || jsonBytes >= 0 || malformed; }
};

bool readFault(const json& value, Fault& fault, std::string& error);

// An answer before delivery: a text body, or a file streamed from disk.
struct Answer {
  int status = 200;
  std::string body;
  std::string file;
  std::string type = "application/json";
  std::string location;
};

struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Settings {
  std::vector<Account> accounts;
  int maxAttempts = 5;
  std::chrono::seconds lockout{60};
  std::string updatesDir;
  std::optional<json> manifest;
  std::map<std::string, Fault> faults;
};

class Service {
 public:
  explicit Service(Settings settings) : settings_(std::move(settings)) {}

  // Routes every path of the server here.
  void install(httplib::Server& server);

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  void admin(const httplib::Request& request, httplib::Response& response);

  Answer login(const httplib::Request& request);
  Answer beacon(const httplib::Request& request);
  Answer logout(const httplib::Request& request);
  Answer desktop(const httplib::Request& request);

  // The "/_admin/" routes, one each; they run with lock_ held, and body is the request's JSON
  // (null for a GET).
  Answer setFault(const httplib::Request& request, const json& body);
  Answer clearFault(const httplib::Request& request, const json& body);
  Answer addAccounts(const httplib::Request& request, const json& body);
  Answer setShift(const httplib::Request& request, const json& body);
  Answer setUpdates(const httplib::Request& request, const json& body);
  Answer lastReceived(const httplib::Request& request, const json& body);
  Answer beaconsReceived(const httplib::Request& request, const json& body);
  Answer logoutsReceived(const httplib::Request& request, const json& body);
  Answer openSessions(const httplib::Request& request, const json& body);

  std::optional<Fault> faultFor(const std::string& path);
  const Account* findAccount(const std::string& email) const;
  std::string bearer(const httplib::Request& request) const;

  std::mutex lock_;
  Settings settings_;
  std::map<std::string, std::string> sessions_;  // token → e-mail
  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point last;
  };
  std::map<std::string, Failures> failures_;  // per e-mail
  std::map<std::string, bool> shifts_;        // e-mail → open
  std::map<std::string, Received> last_;      // path → last request
  std::deque<json> beacons_;
  std::vector<json> logouts_;
};

// Sends the answer as the fault says (trickling, cut short, or whole).
void deliver(const Answer& answer, const Fault& fault, httplib::Response& response);
// The answer's body with a byte 0xFF before the closing quote of each string value.
std::string spoilStrings(const std::string& body);
// A JSON object of exactly n bytes (n ≥ 13): {"token":"xxx…"}.
std::string jsonOfSize(long n);
// Closes the request's connection at once, without an answer.
void resetConnection(const httplib::Request& request);

// A self-signed certificate for 127.0.0.1 and localhost, written as PEM files into dir.
bool makeCertificate(const std::string& dir, std::string& certPath, std::string& keyPath,
                     std::string& error);

std::string randomToken();
std::string toHex(const std::string& bytes);

}  // namespace devservice
