/*
 * Signs the agent in and out at the service. login sends the credentials with the host name, OS
 * text and build version, and maps each failing answer to a message for the worker. On success it
 * stores the credentials, fills the shared state and wakes whatever waits on state.wake. logout
 * ends the session at the service when a token is held, then clears it locally regardless of the
 * answer.
 */
#include "agent/main/signin.h"

#include <unistd.h>

#include "agent/api/call.h"
#include "agent/api/creds.h"
#include "agent/api/records.h"
#include "agent/base/text.h"
#include "agent/base/version.h"
#include "agent/main/state.h"
#include "agent/platform/platform.h"

namespace kestralon {
namespace {

std::string hostName() {
  char name[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminating zero even when the name fills
  // it; any failure gives an empty name.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

Status login(const std::string& email, const std::string& password) {
  nlohmann::json body = {
      {"email", email},       {"hostname", hostName()},          {"model", osModel()},
      {"password", password}, {"version", std::string(Version)},
  };
  LoginAnswer answer;
  auto out = fields(answer);
  auto result = call("POST", "/agent/login", "", &body, &out);

  if (result.failed()) return fail("Sin conexión. Revisa tu internet e intenta de nuevo.");
  if (result.status == 401) return fail("Correo o contraseña incorrectos.");
  if (result.status == 403 && answer.error == "agent_not_allowed")
    return fail("Kestralon para computadora es solo para trabajadores de oficina / home office.");
  if (result.status == 403 && answer.error == "user_disabled")
    return fail("Tu usuario está desactivado. Habla con tu administrador.");
  if (result.status == 429) return fail("Demasiados intentos. Espera un minuto.");
  // Catches every other status of 300 or more, and a success whose answer carries no token, e.g.
  // 200 with an empty token gives "No se pudo entrar (200)".
  if (result.status >= 300 || answer.token.empty())
    return fail("No se pudo entrar (" + std::to_string(result.status) + "). Intenta de nuevo.");

  saveCreds(answer.token, answer.user.name, answer.org.name);
  state.set([&](AgentState& s) {
    s.token = answer.token;
    s.user = answer.user.name;
    s.org = answer.org.name;
    s.lastErr.clear();
  });
  state.wake.post();
  return {};
}

void logout() {
  std::string token;
  {
    std::lock_guard guard(state.lock);
    // Copied under the lock so that the network call below runs without holding it.
    token = state.token;
  }
  if (!token.empty()) {
    nlohmann::json empty = nlohmann::json::object();
    call("POST", "/agent/logout", token, &empty, nullptr);
  }
  clearCreds();
  state.set([](AgentState& s) {
    s.token.clear();
    s.user.clear();
    s.org.clear();
    s.open = false;
    s.lastErr.clear();
  });
}

std::string osModel() {
  auto result = platform::services().commands->run("sw_vers", {"-productVersion"}, true);
  if (!result.ok()) return "macOS";
  return "macOS " + std::string(trimSpace(result.value()));
}

}  // namespace kestralon
