#include "devservice/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

namespace devservice {
namespace {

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

Answer errorAnswer(int status, const std::string& code) {
  return jsonAnswer(status, json{{"error", code}});
}

// The body as JSON, or none.
std::optional<json> parseBody(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string textMember(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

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

std::optional<Fault> Service::faultFor(const std::string& path) {
  std::lock_guard guard(lock_);
  auto exact = settings_.faults.find(path);
  if (exact != settings_.faults.end()) return exact->second;
  // A key ending in "/" stands for every path below it.
  for (const auto& [key, fault] : settings_.faults) {
    if (key.ends_with('/') && path.size() > key.size() && path.starts_with(key)) return fault;
  }
  return std::nullopt;
}

void Service::handle(const httplib::Request& request, httplib::Response& response) {
  if (request.path.starts_with("/_admin/")) {
    admin(request, response);
    return;
  }
  {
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

  Fault fault = faultFor(request.path).value_or(Fault{});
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
  if (fault.replacesAnswer()) {
    answer.status = fault.status ? fault.status : 200;
    if (fault.malformed) {
      answer.body = "{\"token\":\"abc\",\"user\":{\"name\":";
    } else if (fault.jsonBytes >= 0) {
      answer.body = jsonOfSize(fault.jsonBytes);
    } else if (fault.body) {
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
  if (fault.invalidUtf8) answer.body = spoilStrings(answer.body);
  deliver(answer, fault, response);
}

const Account* Service::findAccount(const std::string& email) const {
  for (const auto& account : settings_.accounts) {
    if (lower(account.email) == lower(email)) return &account;
  }
  return nullptr;
}

std::string Service::bearer(const httplib::Request& request) const {
  auto header = request.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  return header.starts_with(prefix) ? header.substr(prefix.size()) : std::string();
}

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
  failures.count = 0;
  if (account->disabled) return errorAnswer(403, "user_disabled");
  if (!account->allowed) return errorAnswer(403, "agent_not_allowed");
  auto token = randomToken();
  sessions_[token] = account->email;
  return jsonAnswer(200, json{{"token", token},
                              {"user", {{"name", account->name}, {"email", account->email}}},
                              {"org", {{"name", account->org}}}});
}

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
  bool open = shifts_.count(email) ? shifts_[email] : false;
  return jsonAnswer(200, json{{"ok", true}, {"open", open}, {"interval_s", 300}});
}

Answer Service::logout(const httplib::Request& request) {
  auto token = bearer(request);
  std::lock_guard guard(lock_);
  auto session = sessions_.find(token);
  bool known = !token.empty() && session != sessions_.end();
  logouts_.push_back(
      json{{"token", token}, {"email", known ? session->second : ""}, {"known", known}});
  if (!known) return errorAnswer(401, "unauthorized");
  sessions_.erase(session);
  return jsonAnswer(200, json{{"ok", true}});
}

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
  if (!std::filesystem::is_regular_file(file, error)) return errorAnswer(404, "not_found");
  Answer answer;
  answer.file = file.string();
  answer.type = "application/zip";
  return answer;
}

void Service::admin(const httplib::Request& request, httplib::Response& response) {
  auto reply = [&](int status, const json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
  };
  auto body = request.method == "POST" ? parseBody(request.body) : std::optional<json>(json());
  if (!body) return reply(400, json{{"error", "not JSON"}});
  const std::string& path = request.path;
  std::lock_guard guard(lock_);

  if (path == "/_admin/fault" && request.method == "POST") {
    Fault fault;
    std::string error;
    auto endpoint = body->is_object() ? textMember(*body, "endpoint") : "";
    if (endpoint.empty()) return reply(400, json{{"error", "endpoint missing"}});
    if (!readFault(*body, fault, error)) return reply(400, json{{"error", error}});
    settings_.faults[endpoint] = fault;
    return reply(200, json{{"ok", true}});
  }
  if (path == "/_admin/fault/clear" && request.method == "POST") {
    auto endpoint = body->is_object() ? textMember(*body, "endpoint") : "";
    if (endpoint.empty()) {
      settings_.faults.clear();
    } else {
      settings_.faults.erase(endpoint);
    }
    return reply(200, json{{"ok", true}});
  }
  if (path == "/_admin/accounts" && request.method == "POST") {
    std::vector<Account> added;
    std::string error;
    if (!readAccounts(*body, added, error)) return reply(400, json{{"error", error}});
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
    return reply(200, json{{"ok", true}});
  }
  if (path == "/_admin/shift" && request.method == "POST") {
    if (!body->is_object() || !body->contains("open") || !(*body)["open"].is_boolean()) {
      return reply(400, json{{"error", "email and open expected"}});
    }
    shifts_[textMember(*body, "email")] = (*body)["open"].get<bool>();
    return reply(200, json{{"ok", true}});
  }
  if (path == "/_admin/updates" && request.method == "POST") {
    if (!body->is_object()) return reply(400, json{{"error", "object expected"}});
    if (body->contains("manifest")) {
      const json& manifest = (*body)["manifest"];
      settings_.manifest = manifest.is_null() ? std::nullopt : std::optional<json>(manifest);
    }
    if (body->contains("dir")) settings_.updatesDir = textMember(*body, "dir");
    return reply(200, json{{"ok", true}});
  }
  if (path == "/_admin/last" && request.method == "GET") {
    auto it = last_.find(request.get_param_value("path"));
    if (it == last_.end()) return reply(404, json{{"error", "nothing received"}});
    json headers = json::array();
    for (const auto& [name, value] : it->second.headers) headers.push_back({name, value});
    return reply(200, json{{"method", it->second.method},
                           {"target", it->second.target},
                           {"headers", headers},
                           {"body_hex", toHex(it->second.body)}});
  }
  if (path == "/_admin/beacons" && request.method == "GET") return reply(200, json(beacons_));
  if (path == "/_admin/logouts" && request.method == "GET") return reply(200, json(logouts_));
  if (path == "/_admin/sessions" && request.method == "GET") {
    json sessions = json::array();
    for (const auto& [token, email] : sessions_)
      sessions.push_back({{"token", token}, {"email", email}});
    return reply(200, sessions);
  }
  reply(404, json{{"error", "unknown admin path"}});
}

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
