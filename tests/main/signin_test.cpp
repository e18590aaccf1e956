// Sign-in and sign-out against the development service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "agent/api/call.h"
#include "agent/api/creds.h"
#include "agent/main/entry.h"
#include "agent/main/signin.h"
#include "agent/main/state.h"
#include "agent/platform/platform.h"
#include "tests/support/agent_state.h"
#include "tests/support/commands.h"
#include "tests/support/devservice.h"
#include "tests/support/fake_keychain.h"
#include "tests/support/process.h"
#include "tests/support/result_check.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

using test::DevFault;

// The account used for sign-ins that succeed. The other accounts in SetUp exist only to be
// refused.
const test::DevAccount kAna{"ana@example.com", "clave-ana", "Ana María Pérez", "Oficina Norte"};

// Fixture that clears the shared state, installs a fake keychain and points baseURL at a fresh
// development service. TearDown clears the state again and restores the Linux platform services,
// so no test leaks into the next.
class SignInTest : public testing::Test {
 protected:
  void SetUp() override {
    test::resetState();
    keychain = test::installFakeKeychain();
    // One account is not allowed to use the agent and one is disabled, and each maps to its own
    // refusal message.
    service.emplace(std::vector<test::DevAccount>{
        kAna,
        {"fuera@example.com", "x", "Fuera", "Campo", /*allowed=*/false},
        {"baja@example.com", "x", "Baja", "Norte", true, /*disabled=*/true},
    });
    baseURL = service->url();
  }
  void TearDown() override {
    test::resetState();
    platform::installServices(platform::linuxServices());
  }

  std::shared_ptr<test::FakeKeychain> keychain;
  std::optional<test::DevService> service;
};

TEST_F(SignInTest, SuccessStoresTheSessionFillsTheStateAndWakesTheLoop) {
  {
    // Fields from an earlier report are set first to show which ones sign-in resets: lastErr is
    // cleared, while lastOK, source and open are kept.
    std::lock_guard guard(state.lock);
    state.lastErr = "Sin conexión";
    state.lastOK = std::chrono::system_clock::now();
    state.source = "ip";
    state.open = true;
  }
  EXPECT_TRUE(test::succeeded(login(kAna.email, kAna.password)));

  // The stored credentials and the in-memory state must agree on token, user and org.
  auto stored = loadCreds();
  EXPECT_FALSE(stored.token.empty());
  EXPECT_EQ(stored.user, kAna.name);
  EXPECT_EQ(stored.org, kAna.org);
  {
    std::lock_guard guard(state.lock);
    EXPECT_EQ(state.token, stored.token);
    EXPECT_EQ(state.user, kAna.name);
    EXPECT_EQ(state.org, kAna.org);
    EXPECT_EQ(state.lastErr, "");
    EXPECT_NE(state.lastOK, std::chrono::system_clock::time_point{});
    EXPECT_EQ(state.source, "ip");
    EXPECT_TRUE(state.open);
  }
  // A successful sign-in posts to the wake queue so the loop runs at once.
  EXPECT_TRUE(state.wake.pending());
  // The stored token is a live session at the service.
  EXPECT_EQ(service->sessions().count(stored.token), 1u);
}

TEST_F(SignInTest, SendsTheFiveMembersInKeyOrderWithoutAuthorization) {
  // A fake sw_vers is placed first on the search path. Its padded output must show up trimmed in
  // the request as "macOS 14.5".
  auto bin = std::string(std::getenv("TMPDIR")) + "/bin";
  test::writeScript(bin + "/sw_vers", "echo ' 14.5 '\n");
  test::SearchFirst first({bin});
  // The buffer is zero-filled and one byte is held back, so the host name always ends with a
  // terminator.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);

  // The result is ignored because only the request matters here. The password's spaces must be
  // sent untouched.
  static_cast<void>(login("ana@example.com", " con espacios "));

  auto request = service->lastRequest("/agent/login");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  // Members appear in sorted key order: email, hostname, model, password, version.
  EXPECT_EQ(request->body, std::string("{\"email\":\"ana@example.com\",\"hostname\":\"") + host +
                               "\",\"model\":\"macOS 14.5\",\"password\":\" con espacios \","
                               "\"version\":\"0.2.10\"}");
  // Sign-in sends no Authorization header at all.
  EXPECT_EQ(request->headerCount("Authorization"), 0);
  EXPECT_EQ(request->header("Content-Type"), "application/json");
  EXPECT_EQ(request->header("User-Agent"), "KestralonAgent/0.2.10");
}

TEST_F(SignInTest, EachRefusalGivesItsMessageAndChangesNothing) {
  struct Case {
    std::string email;
    std::string password;
    std::optional<DevFault> fault;
    std::string message;
  };
  // Builds an answer for the login path with the given status and an optional body.
  auto status = [](int code, std::optional<std::string> body = std::nullopt) {
    DevFault fault;
    fault.status = code;
    fault.body = std::move(body);
    return fault;
  };
  // A 401 means wrong credentials whatever its body, even one with a token. The disallowed-agent
  // error only counts as an exact match: a trailing space or upper case falls to the generic
  // message. A 200 without a usable token fails with its code, and so do 302 and 500 even with a
  // token.
  const Case cases[] = {
      {kAna.email, "mala", std::nullopt, "Correo o contraseña incorrectos."},
      {kAna.email, kAna.password, status(401, R"({"token":"t","error":"agent_not_allowed"})"),
       "Correo o contraseña incorrectos."},
      {"fuera@example.com", "x", std::nullopt,
       "Kestralon para computadora es solo para trabajadores de oficina / home office."},
      {"baja@example.com", "x", std::nullopt,
       "Tu usuario está desactivado. Habla con tu administrador."},
      {kAna.email, kAna.password, status(429), "Demasiados intentos. Espera un minuto."},
      {kAna.email, kAna.password, status(200, "{}"), "No se pudo entrar (200). Intenta de nuevo."},
      {kAna.email, kAna.password, status(200), "No se pudo entrar (200). Intenta de nuevo."},
      {kAna.email, kAna.password, status(200, "no es json"),
       "No se pudo entrar (200). Intenta de nuevo."},
      {kAna.email, kAna.password, status(403, R"({"error":"agent_not_allowed "})"),
       "No se pudo entrar (403). Intenta de nuevo."},
      {kAna.email, kAna.password, status(403, R"({"error":"AGENT_NOT_ALLOWED"})"),
       "No se pudo entrar (403). Intenta de nuevo."},
      {kAna.email, kAna.password, status(403), "No se pudo entrar (403). Intenta de nuevo."},
      {kAna.email, kAna.password, status(302, R"({"token":"t"})"),
       "No se pudo entrar (302). Intenta de nuevo."},
      {kAna.email, kAna.password, status(500, R"({"token":"t"})"),
       "No se pudo entrar (500). Intenta de nuevo."},
      {kAna.email, kAna.password, status(404), "No se pudo entrar (404). Intenta de nuevo."},
  };
  for (const auto& c : cases) {
    // Each case sets its own answer and clears it afterwards, so a case without one meets the real
    // accounts.
    if (c.fault) service->setFault("/agent/login", *c.fault);
    EXPECT_TRUE(test::failedWith(login(c.email, c.password), c.message));
    service->clearFaults();
    // After every refusal, the state, the wake queue and the store are still as empty as at the
    // start.
    std::lock_guard guard(state.lock);
    EXPECT_EQ(state.token, "");
    EXPECT_EQ(state.user, "");
    EXPECT_EQ(state.lastErr, "");
    EXPECT_FALSE(state.wake.pending());
    EXPECT_EQ(loadCreds().token, "");
  }
}

TEST_F(SignInTest, AnUnreachableServiceGivesTheConnectionMessage) {
  service->stop();
  EXPECT_TRUE(test::failedWith(login(kAna.email, kAna.password),
                               "Sin conexión. Revisa tu internet e intenta de nuevo."));
  // The unclosed IPv6 bracket leaves the URL unparsable, and that gives the same connection
  // message as a stopped service.
  baseURL = "http://[::1";
  EXPECT_TRUE(test::failedWith(login(kAna.email, kAna.password),
                               "Sin conexión. Revisa tu internet e intenta de nuevo."));
}

TEST_F(SignInTest, Status201WithATokenSignsIn) {
  DevFault fault;
  fault.status = 201;
  // Name and org are read from the nested user.name and org.name members.
  fault.body = R"({"token":"tok-201","user":{"name":"Bea"},"org":{"name":"Sur"}})";
  service->setFault("/agent/login", fault);
  EXPECT_TRUE(test::succeeded(login("x@example.com", "y")));
  EXPECT_EQ(loadCreds().token, "tok-201");
  std::lock_guard guard(state.lock);
  EXPECT_EQ(state.user, "Bea");
  EXPECT_EQ(state.org, "Sur");
}

TEST_F(SignInTest, ASecondSignInWhileTheSlotIsFullLeavesOneSignal) {
  ASSERT_TRUE(test::succeeded(login(kAna.email, kAna.password)));
  auto first = loadCreds().token;
  ASSERT_TRUE(test::succeeded(login(kAna.email, kAna.password)));
  EXPECT_NE(loadCreds().token, first);
  // The two sign-ins posted twice, but the slot holds one signal: the zero-second wait takes it
  // and nothing stays pending.
  EXPECT_TRUE(state.wake.waitFor(std::chrono::seconds(0)));
  EXPECT_FALSE(state.wake.pending());
  // The earlier session is replaced, not ended at the service.
  EXPECT_TRUE(service->logouts().empty());
}

TEST_F(SignInTest, SignOutEndsTheSessionClearsTheStoreAndKeepsTheLastReport) {
  ASSERT_TRUE(test::succeeded(login(kAna.email, kAna.password)));
  auto token = loadCreds().token;
  // Report fields are set after sign-in. Sign-out must keep lastOK and source but clear open and
  // lastErr along with the identity.
  auto reported = std::chrono::system_clock::now();
  {
    std::lock_guard guard(state.lock);
    state.lastOK = reported;
    state.source = "corelocation";
    state.open = true;
    state.lastErr = "Sin conexión";
  }
  logout();

  auto logouts = service->logouts();
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].token, token);
  auto request = service->lastRequest("/agent/logout");
  ASSERT_TRUE(request);
  // Sign-out posts an empty JSON object and carries the session's token as a bearer token.
  EXPECT_EQ(request->body, "{}");
  EXPECT_EQ(request->header("Authorization"), "Bearer " + token);
  EXPECT_EQ(loadCreds().token, "");
  // The keychain entry for this service and account is removed, not just emptied.
  EXPECT_FALSE(keychain->stored("Kestralon", "agent"));
  std::lock_guard guard(state.lock);
  EXPECT_EQ(state.token, "");
  EXPECT_EQ(state.user, "");
  EXPECT_EQ(state.org, "");
  EXPECT_FALSE(state.open);
  EXPECT_EQ(state.lastErr, "");
  EXPECT_EQ(state.lastOK, reported);
  EXPECT_EQ(state.source, "corelocation");
}

TEST_F(SignInTest, SignOutWhileSignedOutSendsNothingAndStillClears) {
  // The file holds a token but the state holds none. No sign-out request goes out, yet the file
  // and the user are still cleared.
  test::writeFile(credFile(), "viejo\nA\nB");
  {
    std::lock_guard guard(state.lock);
    state.user = "A";
  }
  logout();
  EXPECT_FALSE(service->lastRequest("/agent/logout"));
  EXPECT_FALSE(std::filesystem::exists(credFile()));
  std::lock_guard guard(state.lock);
  EXPECT_EQ(state.user, "");
}

TEST_F(SignInTest, SignOutIgnoresAnUnreachableService) {
  ASSERT_TRUE(test::succeeded(login(kAna.email, kAna.password)));
  // With the service gone, the sign-out request cannot be sent, and the local session is still
  // cleared.
  service->stop();
  logout();
  EXPECT_EQ(loadCreds().token, "");
  std::lock_guard guard(state.lock);
  EXPECT_EQ(state.token, "");
}

TEST(OsModel, IsMacOSWithTheTrimmedProductVersionOrAlone) {
  auto bin = std::string(std::getenv("TMPDIR")) + "/bin";
  // The bin folder is put first on the search path. Each case recreates it, so the case without a
  // script really has no sw_vers there.
  test::SearchFirst first({bin});
  struct Case {
    std::string script;  // empty: no sw_vers at all
    std::string model;
  };
  // Output is trimmed of white space at both ends, spaces beyond ASCII included. A failing exit
  // status, or no sw_vers at all, leaves the bare "macOS".
  const Case cases[] = {
      {"[ \"$1\" = -productVersion ] && printf '14.5\\n'", "macOS 14.5"},
      {"printf '  12  \\n\\n'", "macOS 12"},
      // White space beyond ASCII: no-break, em and ideographic spaces, next line.
      {"printf '\\302\\240 14.5\\342\\200\\203\\n'", "macOS 14.5"},
      {"printf '\\343\\200\\20014.5\\302\\205'", "macOS 14.5"},
      // A zero-width space is no white space, nor is a byte that is not UTF-8.
      {"printf '\\342\\200\\21314.5'", "macOS \u200b14.5"},
      {"printf '14.5\\377 '", "macOS 14.5\xff"},
      {"echo 14.5; exit 3", "macOS"},
      {"", "macOS"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(bin);
    std::filesystem::create_directories(bin);
    if (!c.script.empty()) test::writeScript(bin + "/sw_vers", c.script + "\n");
    EXPECT_EQ(osModel(), c.model) << c.script;
  }
}

}  // namespace
}  // namespace kestralon
