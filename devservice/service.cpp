/*
 * Answers every request the server receives. handle records each non-admin request by path, looks
 * up a fault for that path, and then stalls, drops the connection, redirects, sends the fault's
 * body or calls the endpoint handler, passing the result to deliver. Requests below /_admin/ skip
 * both recording and faults and go to a fixed table of handlers that read and change the same
 * state. One mutex, lock_, guards the settings, sessions, sign-in failure counts, shifts and
 * records. It is not recursive, so a function that takes it must not be called while it is held.
 */
#include "devservice/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

namespace devservice {
namespace {

// Lowers ASCII letters byte by byte; the cast to unsigned char keeps bytes above 0x7F non-negative
// for std::tolower. Used to compare e-mails in any letter case.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

Answer jsonAnswer(int status, const json& body) {
  Answer answer;
  answer.status = status;
  answer.body = body.dump();
  return answer;
}

// Example: errorAnswer(404, "not_found") gives status 404 with the body {"error":"not_found"} and
// the default JSON content type.
Answer errorAnswer(int status, const std::string& code) {
  return jsonAnswer(status, json{{"error", code}});
}

Answer okAnswer() {
  return jsonAnswer(200, json{{"ok", true}});
}

// The body as JSON, or none.
std::optional<json> parseBody(const std::string& body) {
  // An empty body also fails to parse, so handlers answer 400 to a POST without one.
  try {
    return json::parse(body);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// A missing member or one that is not a string both read as "", so {"email":5} gives the same
// email as no email at all.
std::string textMember(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The ".*" pattern matches every path for each of the six methods. The lambda keeps a pointer to
// this Service, so it must stay alive while the server handles requests.
void Service::install(httplib::Server& server) {
  auto route = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  server.Get(".*", route);
  server.Post(".*", route);
  server.Put(".*", route);
  server.Patch(".*", route);
  server.Delete(".*", route);
  server.Options(".*", route);
}

// Takes lock_ itself, so handle calls it only after its own locked block has ended. The exact path
// is tried first. Otherwise the map's key order decides between prefix keys, so "/app/" wins over
// "/app/desktop/" for "/app/desktop/a.zip".
std::optional<Fault> Service::faultFor(const std::string& path) {
  std::lock_guard guard(lock_);
  auto exact = settings_.faults.find(path);
  if (exact != settings_.faults.end()) return exact->second;
  // A key ending in "/" stands for every path below it.
  for (const auto& [key, fault] : settings_.faults) {
    // The size test keeps "/x/" from matching the path "/x/" itself here; that case is found by
    // the exact lookup above.
    if (key.ends_with('/') && path.size() > key.size() && path.starts_with(key)) return fault;
  }
  return std::nullopt;
}

void Service::handle(const httplib::Request& request, httplib::Response& response) {
  // Admin calls are never recorded or faulted, so even a fault keyed "/" leaves the admin
  // interface usable.
  if (request.path.starts_with("/_admin/")) {
    admin(request, response);
    return;
  }
  {
    // Keyed by path without the query, so each request replaces the previous one for the same
    // path; target keeps the query as sent.
    Received received{request.method, request.target, {}, request.body};
    for (const auto& [name, value] : request.headers) {
      // Added by the server library, not sent by the client.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      received.headers.emplace_back(name, value);
    }
    std::lock_guard guard(lock_);
    last_[request.path] = std::move(received);
  }

  // With no fault the default Fault changes nothing and the endpoint answers normally.
  Fault fault = faultFor(request.path).value_or(Fault{});
  // The sleep runs without the lock, so other requests go on meanwhile; it precedes reset and
  // redirect, so a delay combines with either.
  if (fault.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
  if (fault.reset) {
    resetConnection(request);
    return;
  }
  if (!fault.redirect.empty()) {
    response.status = fault.redirectStatus;
    response.set_header("Location", fault.redirect);
    return;
  }

  Answer answer;
  // The endpoint handler is not called at all, so a faulted login creates no session and counts no
  // failure. A fault with only a body answers 200.
  if (fault.replacesAnswer()) {
    answer.status = fault.status ? fault.status : 200;
    // Only one body source applies, in this order: malformed, then jsonBytes, then body. A status
    // alone gives an empty body.
    if (fault.malformed) {
      answer.body = "{\"token\":\"abc\",\"user\":{\"name\":";
    } else if (fault.jsonBytes >= 0) {
      answer.body = jsonOfSize(fault.jsonBytes);
    } else if (fault.body) {
      // Example: body "ab" with repeat 3 gives "ababab".
      answer.body.reserve(fault.body->size() * static_cast<std::size_t>(fault.repeat));
      for (long i = 0; i < fault.repeat; ++i) answer.body += *fault.body;
    }
  } else if (request.path == "/agent/login") {
    answer = request.method == "POST" ? login(request) : errorAnswer(405, "method_not_allowed");
  } else if (request.path == "/agent/beacon") {
    answer = request.method == "POST" ? beacon(request) : errorAnswer(405, "method_not_allowed");
  } else if (request.path == "/agent/logout") {
    answer = request.method == "POST" ? logout(request) : errorAnswer(405, "method_not_allowed");
  } else if (request.path == "/app/desktop" || request.path.starts_with("/app/desktop/")) {
    answer = request.method == "GET" ? desktop(request) : errorAnswer(405, "method_not_allowed");
  } else {
    answer = errorAnswer(404, "not_found");
  }
  // Applied after the answer is built, so it spoils fault bodies and endpoint bodies alike.
  if (fault.invalidUtf8) answer.body = spoilStrings(answer.body);
  deliver(answer, fault, response);
}

// Linear scan in insertion order, ignoring letter case; callers hold lock_.
const Account* Service::findAccount(const std::string& email) const {
  for (const auto& account : settings_.accounts) {
    if (lower(account.email) == lower(email)) return &account;
  }
  return nullptr;
}

// The prefix match is case-sensitive: "Bearer abc" gives "abc", while "bearer abc" gives "", which
// callers treat as no session.
std::string Service::bearer(const httplib::Request& request) const {
  auto header = request.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  return header.starts_with(prefix) ? header.substr(prefix.size()) : std::string();
}

// Failures are counted per lowercased e-mail even when no such account exists. The limit is
// checked before the password, so after maxAttempts failures even the right password gets 429.
// Example with 5 and 60 s: five wrong passwords set count to 5, and a sixth try within 60 s of the
// latest failure gets 429. Each failure moves last forward; a 429 does not.
Answer Service::login(const httplib::Request& request) {
  auto body = parseBody(request.body);
  if (!body || !body->is_object()) return errorAnswer(400, "bad_request");
  auto email = textMember(*body, "email");
  auto password = textMember(*body, "password");

  std::lock_guard guard(lock_);
  auto now = std::chrono::steady_clock::now();
  auto& failures = failures_[lower(email)];
  if (failures.count > 0 && now - failures.last > settings_.lockout) failures.count = 0;
  if (failures.count >= settings_.maxAttempts) return errorAnswer(429, "too_many_attempts");
  const Account* account = findAccount(email);
  if (!account || account->password != password) {
    ++failures.count;
    failures.last = now;
    return errorAnswer(401, "invalid_credentials");
  }
  // Reset before the account checks, so 403 answers for disabled or not allowed accounts never
  // count as failures.
  failures.count = 0;
  if (account->disabled) return errorAnswer(403, "user_disabled");
  if (!account->allowed) return errorAnswer(403, "agent_not_allowed");
  auto token = randomToken();
  // The session keeps the account's stored e-mail, not the letter case typed at sign-in.
  sessions_[token] = account->email;
  return jsonAnswer(200, json{{"token", token},
                              {"user", {{"name", account->name}, {"email", account->email}}},
                              {"org", {{"name", account->org}}}});
}

// The token is checked before the body, so a bad token with a bad body gets 401. The account is
// looked up on every beacon, so an account replaced through /_admin/accounts changes live sessions
// at once.
Answer Service::beacon(const httplib::Request& request) {
  auto token = bearer(request);
  std::lock_guard guard(lock_);
  auto session = sessions_.find(token);
  if (token.empty() || session == sessions_.end()) return errorAnswer(401, "unauthorized");
  const std::string& email = session->second;
  const Account* account = findAccount(email);
  if (!account || account->disabled) return errorAnswer(403, "user_disabled");
  if (!account->allowed) return errorAnswer(403, "agent_not_allowed");
  auto body = parseBody(request.body);
  if (!body || !body->is_object()) return errorAnswer(400, "bad_request");
  json record{{"email", email},
              {"version", textMember(*body, "version")},
              {"location", body->contains("location") ? (*body)["location"] : json()},
              {"body_hex", toHex(request.body)}};
  // Enough history for any test, bounded for long demo runs.
  if (beacons_.size() >= 10'000) beacons_.pop_front();
  beacons_.push_back(std::move(record));
  // The lookup uses the account's stored e-mail and is case-sensitive; count() avoids inserting an
  // entry. interval_s is always 300.
  bool open = shifts_.count(email) ? shifts_[email] : false;
  return jsonAnswer(200, json{{"ok", true}, {"open", open}, {"interval_s", 300}});
}

Answer Service::logout(const httplib::Request& request) {
  auto token = bearer(request);
  std::lock_guard guard(lock_);
  auto session = sessions_.find(token);
  bool known = !token.empty() && session != sessions_.end();
  // Every attempt is recorded, unknown tokens included, before the 401; a second logout with the
  // same token is recorded with known false.
  logouts_.push_back(
      json{{"token", token}, {"email", known ? session->second : ""}, {"known", known}});
  if (!known) return errorAnswer(401, "unauthorized");
  sessions_.erase(session);
  return jsonAnswer(200, json{{"ok", true}});
}

// The bare path serves the manifest; anything below it is a file under updatesDir. Example:
// /app/desktop/v2/a.zip maps to updatesDir/v2/a.zip, while /app/desktop/../x, an absolute name or
// an empty name gives 404.
Answer Service::desktop(const httplib::Request& request) {
  std::lock_guard guard(lock_);
  if (request.path == "/app/desktop") {
    if (!settings_.manifest) return errorAnswer(404, "not_found");
    return jsonAnswer(200, *settings_.manifest);
  }
  std::string name = request.path.substr(std::string("/app/desktop/").size());
  std::filesystem::path relative(name);
  bool inside = !name.empty() && relative.is_relative() &&
                std::none_of(relative.begin(), relative.end(),
                             [](const std::filesystem::path& part) { return part == ".."; });
  if (settings_.updatesDir.empty() || !inside) return errorAnswer(404, "not_found");
  auto file = std::filesystem::path(settings_.updatesDir) / relative;
  std::error_code error;
  // The error_code overload reports failure instead of throwing, so a missing file or unreadable
  // path becomes 404.
  if (!std::filesystem::is_regular_file(file, error)) return errorAnswer(404, "not_found");
  Answer answer;
  // No body is set; deliver sends the file, and the type is zip whatever the file's extension.
  answer.file = file.string();
  answer.type = "application/zip";
  return answer;
}

// A POST body must parse as JSON before the route is even looked up, so a bad body on an unknown
// path gets 400, not 404. A GET gets null. Handlers run under lock_ and must not lock it again,
// and admin replies bypass deliver.
void Service::admin(const httplib::Request& request, httplib::Response& response) {
  using Handler = Answer (Service::*)(const httplib::Request&, const json&);
  struct Route {
    const char* method;
    const char* path;
    Handler handler;
  };
  static const Route routes[] = {
      {"POST", "/_admin/fault", &Service::setFault},
      {"POST", "/_admin/fault/clear", &Service::clearFault},
      {"POST", "/_admin/accounts", &Service::addAccounts},
      {"POST", "/_admin/shift", &Service::setShift},
      {"POST", "/_admin/updates", &Service::setUpdates},
      {"GET", "/_admin/last", &Service::lastReceived},
      {"GET", "/_admin/beacons", &Service::beaconsReceived},
      {"GET", "/_admin/logouts", &Service::logoutsReceived},
      {"GET", "/_admin/sessions", &Service::openSessions},
  };
  auto reply = [&](const Answer& answer) {
    response.status = answer.status;
    response.set_content(answer.body, answer.type);
  };
  auto body = request.method == "POST" ? parseBody(request.body) : std::optional<json>(json());
  if (!body) return reply(errorAnswer(400, "not JSON"));
  for (const auto& route : routes) {
    if (request.method == route.method && request.path == route.path) {
      std::lock_guard guard(lock_);
      return reply((this->*route.handler)(request, *body));
    }
  }
  reply(errorAnswer(404, "unknown admin path"));
}

// The endpoint and the fault's settings share one object, and readFault reads that same object.
// Example: {"endpoint":"/agent/login","status":500}. It replaces any fault already set for that
// endpoint.
Answer Service::setFault(const httplib::Request&, const json& body) {
  auto endpoint = body.is_object() ? textMember(body, "endpoint") : "";
  if (endpoint.empty()) return errorAnswer(400, "endpoint missing");
  Fault fault;
  std::string error;
  if (!readFault(body, fault, error)) return errorAnswer(400, error);
  settings_.faults[endpoint] = fault;
  return okAnswer();
}

// Without an endpoint, every fault.
Answer Service::clearFault(const httplib::Request&, const json& body) {
  auto endpoint = body.is_object() ? textMember(body, "endpoint") : "";
  if (endpoint.empty()) {
    settings_.faults.clear();
  } else {
    settings_.faults.erase(endpoint);
  }
  return okAnswer();
}

// An account of an e-mail already known, in any letter case, takes the old one's place.
Answer Service::addAccounts(const httplib::Request&, const json& body) {
  // Parsing goes into a local vector, so a bad item leaves the stored accounts as they were. Two
  // items with the same e-mail in one batch end with the later one.
  std::vector<Account> added;
  std::string error;
  if (!readAccounts(body, added, error)) return errorAnswer(400, error);
  for (auto& account : added) {
    auto same =
        std::find_if(settings_.accounts.begin(), settings_.accounts.end(),
                     [&](const Account& a) { return lower(a.email) == lower(account.email); });
    if (same != settings_.accounts.end()) {
      *same = std::move(account);
    } else {
      settings_.accounts.push_back(std::move(account));
    }
  }
  return okAnswer();
}

Answer Service::setShift(const httplib::Request&, const json& body) {
  if (!body.is_object() || !body.contains("open") || !body["open"].is_boolean()) {
    return errorAnswer(400, "email and open expected");
  }
  // The key is the email text exactly as given, "" when absent. beacon looks it up by the
  // account's stored e-mail, so the letter case must match.
  shifts_[textMember(body, "email")] = body["open"].get<bool>();
  return okAnswer();
}

// A null manifest takes the manifest away; a member left out leaves its setting as it is.
Answer Service::setUpdates(const httplib::Request&, const json& body) {
  if (!body.is_object()) return errorAnswer(400, "object expected");
  if (body.contains("manifest")) {
    const json& manifest = body["manifest"];
    settings_.manifest = manifest.is_null() ? std::nullopt : std::optional<json>(manifest);
  }
  // A "dir" that is not text sets an empty folder, which turns file downloads off.
  if (body.contains("dir")) settings_.updatesDir = textMember(body, "dir");
  return okAnswer();
}

Answer Service::lastReceived(const httplib::Request& request, const json&) {
  // The path comes from the query, for example /_admin/last?path=/agent/login. Headers come back
  // as [name, value] pairs and the body as hex.
  auto it = last_.find(request.get_param_value("path"));
  if (it == last_.end()) return errorAnswer(404, "nothing received");
  json headers = json::array();
  for (const auto& [name, value] : it->second.headers) headers.push_back({name, value});
  return jsonAnswer(200, json{{"method", it->second.method},
                              {"target", it->second.target},
                              {"headers", headers},
                              {"body_hex", toHex(it->second.body)}});
}

Answer Service::beaconsReceived(const httplib::Request&, const json&) {
  // Beacons come in arrival order, with the oldest dropped beyond 10 000.
  return jsonAnswer(200, json(beacons_));
}

Answer Service::logoutsReceived(const httplib::Request&, const json&) {
  return jsonAnswer(200, json(logouts_));
}

Answer Service::openSessions(const httplib::Request&, const json&) {
  // Entries come in token order, the map's order.
  json sessions = json::array();
  for (const auto& [token, email] : sessions_)
    sessions.push_back({{"token", token}, {"email", email}});
  return jsonAnswer(200, sessions);
}

// Entries are appended to accounts, so callers can gather several sources. On the first bad item
// it returns false with the earlier items already appended. Non-boolean allowed or disabled
// members keep the defaults true and false.
bool readAccounts(const json& value, std::vector<Account>& accounts, std::string& error) {
  if (value.is_object()) return readAccounts(json::array({value}), accounts, error);
  if (!value.is_array()) {
    error = "accounts: a JSON array of objects expected";
    return false;
  }
  for (const auto& item : value) {
    if (!item.is_object() || !item.contains("email") || !item["email"].is_string() ||
        !item.contains("password") || !item["password"].is_string()) {
      error = "accounts: every account needs a text email and password";
      return false;
    }
    Account account;
    account.email = item["email"].get<std::string>();
    account.password = item["password"].get<std::string>();
    account.name = textMember(item, "name");
    account.org = textMember(item, "org");
    if (item.contains("allowed") && item["allowed"].is_boolean())
      account.allowed = item["allowed"].get<bool>();
    if (item.contains("disabled") && item["disabled"].is_boolean()) {
      account.disabled = item["disabled"].get<bool>();
    }
    accounts.push_back(std::move(account));
  }
  return true;
}

}  // namespace devservice
