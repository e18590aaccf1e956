/*
 * Runs the development service binary as a child process and drives it through its admin HTTP
 * paths. The constructor writes the accounts to a fresh temp folder and passes limits, faults and
 * TLS on the command line. It then reads the base URL and port from the child's "listening on"
 * line. Each later admin call opens its own cpp-httplib client, trusting the service's certificate
 * when TLS is on. Request and beacon bodies travel as hexadecimal both ways so any bytes survive
 * JSON. The destructor ends the child, then removes the temp folder, which also holds the
 * certificate.
 */
#include "tests/support/devservice.h"

#include <stdlib.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

#include "tests/support/temp_home.h"

namespace kestralon::test {
namespace {

using nlohmann::json;

// Compares ASCII letters regardless of case, as HTTP header names are compared. The unsigned char
// cast keeps bytes above 127 valid input for tolower.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads two digits per byte: "41ff" gives "A" followed by byte 0xFF. A trailing odd digit is
// ignored, and std::stoi throws on a pair that is not hexadecimal.
std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Writes two lowercase digits per byte, high nibble first, so byte 0xFF gives "ff".
std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

json accountJSON(const DevAccount& account) {
  return json{{"email", account.email},     {"password", account.password},
              {"name", account.name},       {"org", account.org},
              {"allowed", account.allowed}, {"disabled", account.disabled}};
}

// Builds a new client for each call. With TLS, the service's self-signed certificate is the CA to
// trust, and both connecting and reading give up after ten seconds.
std::unique_ptr<httplib::Client> adminClient(const std::string& url, const std::string& cert) {
  auto client = std::make_unique<httplib::Client>(url);
  if (!cert.empty()) client->set_ca_cert_path(cert.c_str());
  client->set_connection_timeout(10);
  client->set_read_timeout(10);
  return client;
}

}  // namespace

// Returns the first match in arrival order, so of two Accept headers the earlier value wins.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

int ReceivedRequest::headerCount(std::string_view name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const auto& header) {
    return sameName(header.first, name);
  }));
}

std::string devServiceExecutable() {
  return std::string(KESTRALON_BUILD_DIR) + "/devservice/kestralon-devservice";
}

json faultJSON(const DevFault& fault) {
  json value{{"delay_ms", fault.delayMs},
             {"reset", fault.reset},
             {"redirect", fault.redirect},
             {"redirect_status", fault.redirectStatus},
             {"status", fault.status},
             {"repeat", fault.repeat},
             {"json_bytes", fault.jsonBytes},
             {"malformed", fault.malformed},
             {"invalid_utf8", fault.invalidUtf8},
             {"trickle_ms", fault.trickleMs},
             {"close_after", fault.closeAfter}};
  // Hexadecimal, so that any bytes (invalid UTF-8, NUL) pass through JSON.
  if (fault.body) value["body_hex"] = toHex(*fault.body);
  return value;
}

DevService::DevService(DevServiceOptions options) {
  // mkdtemp fills in the X's in place, so dir_ itself is the buffer it rewrites.
  dir_ = (std::filesystem::temp_directory_path() / "devservice-XXXXXX").string();
  if (::mkdtemp(dir_.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  json accounts = json::array();
  for (const auto& account : options.accounts) accounts.push_back(accountJSON(account));
  writeFile(dir_ + "/accounts.json", accounts.dump());

  // Port 0 lets the service choose a free port; the one it chose comes back in its startup line.
  std::vector<std::string> args{"--port",         "0",
                                "--accounts",     dir_ + "/accounts.json",
                                "--max-attempts", std::to_string(options.maxAttempts),
                                "--lockout-s",    std::to_string(options.lockoutSeconds)};
  if (!options.updatesDir.empty()) {
    args.insert(args.end(), {"--updates", options.updatesDir});
  }
  for (const auto& [path, fault] : options.faults) {
    // One --fault argument per path, written as the path, "=", then the fault's JSON.
    args.insert(args.end(), {"--fault", path + "=" + faultJSON(fault).dump()});
  }
  if (options.tls) {
    args.insert(args.end(), {"--tls", dir_});
    // The service is expected to write its certificate as cert.pem in the folder passed to --tls.
    certFile_ = dir_ + "/cert.pem";
  }
  child_.emplace(devServiceExecutable(), args);

  const std::string marker = "listening on ";
  // Waits for a first full line of output or for the child to exit; either way the output is then
  // searched for the marker.
  bool listening = eventually(
      [&] { return child_->out().find('\n') != std::string::npos || !child_->running(); });
  auto out = child_->out();
  auto at = out.find(marker);
  if (!listening || at == std::string::npos) {
    throw std::runtime_error("kestralon-devservice did not start: " + child_->err());
  }
  url_ = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
  port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
}

DevService::DevService(std::vector<DevAccount> accounts)
    : DevService([&] {
        DevServiceOptions options;
        options.accounts = std::move(accounts);
        return options;
      }()) {}

DevService::~DevService() {
  stop();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

void DevService::stop() {
  if (child_) child_->end();
}

json DevService::get(const std::string& path) const {
  auto result = adminClient(url_, certFile_)->Get(path.c_str());
  if (!result) throw std::runtime_error("devservice admin " + path + ": no answer");
  // A 404 maps to a null value, which lastRequest reads as no request recorded.
  if (result->status == 404) return json();
  if (result->status != 200)
    throw std::runtime_error("devservice admin " + path + ": " + result->body);
  return json::parse(result->body);
}

void DevService::post(const std::string& path, const json& body) const {
  auto result = adminClient(url_, certFile_)->Post(path.c_str(), body.dump(), "application/json");
  if (!result) throw std::runtime_error("devservice admin " + path + ": no answer");
  // Any status other than 200 throws with the service's body, so a rejected admin change stops the
  // test.
  if (result->status != 200)
    throw std::runtime_error("devservice admin " + path + ": " + result->body);
}

void DevService::setFault(const std::string& path, const DevFault& fault) {
  auto body = faultJSON(fault);
  // Sends the same fault JSON as the command line, plus the path it applies to.
  body["endpoint"] = path;
  post("/_admin/fault", body);
}

void DevService::clearFault(const std::string& path) {
  post("/_admin/fault/clear", json{{"endpoint", path}});
}

void DevService::clearFaults() {
  // An empty object names no endpoint, unlike clearFault.
  post("/_admin/fault/clear", json::object());
}

void DevService::addAccount(const DevAccount& account) {
  // Sends an array in the same shape as accounts.json.
  post("/_admin/accounts", json::array({accountJSON(account)}));
}

void DevService::setShift(const std::string& email, bool open) {
  post("/_admin/shift", json{{"email", email}, {"open", open}});
}

std::optional<ReceivedRequest> DevService::lastRequest(const std::string& path) const {
  // The path travels as a query parameter that cpp-httplib escapes, so paths containing "?" or "&"
  // arrive intact.
  auto value = get(httplib::append_query_params("/_admin/last", {{"path", path}}));
  if (value.is_null()) return std::nullopt;
  ReceivedRequest request;
  request.method = value["method"].get<std::string>();
  request.target = value["target"].get<std::string>();
  // Headers arrive as [name, value] pairs and keep their order, duplicates included, which
  // headerCount depends on.
  for (const auto& header : value["headers"]) {
    request.headers.emplace_back(header[0].get<std::string>(), header[1].get<std::string>());
  }
  request.body = fromHex(value["body_hex"].get<std::string>());
  return request;
}

std::vector<ReceivedBeacon> DevService::beacons() const {
  std::vector<ReceivedBeacon> beacons;
  for (const auto& item : get("/_admin/beacons")) {
    // location is kept as raw JSON, null when the beacon carried none.
    beacons.push_back({item["email"].get<std::string>(), item["version"].get<std::string>(),
                       item["location"], fromHex(item["body_hex"].get<std::string>())});
  }
  return beacons;
}

std::vector<ReceivedLogout> DevService::logouts() const {
  std::vector<ReceivedLogout> logouts;
  for (const auto& item : get("/_admin/logouts")) {
    logouts.push_back({item["token"].get<std::string>(), item["email"].get<std::string>(),
                       item["known"].get<bool>()});
  }
  return logouts;
}

std::map<std::string, std::string> DevService::sessions() const {
  std::map<std::string, std::string> sessions;
  for (const auto& item : get("/_admin/sessions")) {
    // Keyed by token, so each token appears once.
    sessions[item["token"].get<std::string>()] = item["email"].get<std::string>();
  }
  return sessions;
}

void DevService::setManifest(const json& manifest) {
  post("/_admin/updates", json{{"manifest", manifest}});
}

void DevService::clearManifest() {
  // Sends a null manifest, so GET /app/desktop answers 404 again.
  post("/_admin/updates", json{{"manifest", nullptr}});
}

void DevService::setUpdatesDir(const std::string& dir) {
  post("/_admin/updates", json{{"dir", dir}});
}

}  // namespace kestralon::test
