// The sign-in page with the real sign-in against the development service, over loopback HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "agent/api/bounded_server.h"
#include "agent/api/call.h"
#include "agent/main/entry.h"
#include "agent/main/signin.h"
#include "agent/main/state.h"
#include "agent/platform/platform.h"
#include "agent/server/pages.h"
#include "agent/server/server.h"
#include "tests/server/http_exchange.h"
#include "tests/support/agent_state.h"
#include "tests/support/devservice.h"
#include "tests/support/fake_keychain.h"
#include "tests/support/process.h"

namespace kestralon {
namespace {

// A token different from the one in the other page test.
const std::string kToken = "fedcba9876543210fedcba9876543210";
const std::string kRoute = "/" + kToken;
const std::string kEncoded = "application/x-www-form-urlencoded";
const std::string kRefused = "Correo o contraseña incorrectos.";

// Spaces around the password and markup in the names: both must pass the page untouched.
const test::DevAccount kAna{"ana@example.com", " clave de Ana ", "Ana María Pérez",
                            "Oficina <Norte>"};
// A second account, used to sign in over an existing session.
const test::DevAccount kBeto{"beto@example.com", "clave-beto", "Beto", "Sucursal Sur"};

struct Session {
  std::string token, user, org;
};

// A copy of the session taken under state.lock while server workers may be writing it.
Session session() {
  std::lock_guard guard(state.lock);
  return {state.token, state.user, state.org};
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// State is reset and the fake keychain installed before the development service starts with both
// accounts. baseURL points at that service before the server thread starts, so the real login
// reaches it.
class SignInPage : public testing::Test {
 protected:
  void SetUp() override {
    test::resetState();
    test::installFakeKeychain();
    service_.emplace(std::vector<test::DevAccount>{kAna, kBeto});
    baseURL = service_->url();
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { serveOn(server_, kToken, login); });
    ASSERT_TRUE(test::eventually([&] { return server_.is_running(); }));
  }

  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    test::resetState();
    // Puts back the Linux platform services that installFakeKeychain replaced.
    platform::installServices(platform::linuxServices());
  }

  test::Reply post(const std::string& body, const std::string& target = kRoute) {
    return test::exchange(port_, test::postRequest(target, kEncoded, body));
  }
  test::Reply visit() {
    return test::exchange(port_, "GET " + kRoute + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // The body of the last request to /agent/login, or an empty string when none came.
  std::string loginBody() {
    auto request = service_->lastRequest("/agent/login");
    return request ? request->body : "";
  }

  std::optional<test::DevService> service_;
  BoundedServer server_;
  int port_ = 0;
  std::thread thread_;
};

// The email arrives trimmed and the password with its spaces. The new token is one the service
// knows, and the org's markup is escaped on the success page.
TEST_F(SignInPage, ATrimmedEmailSignsInAndTheSuccessPageNamesTheWorkerAndTheOrg) {
  auto reply = post("email=+%09ana%40example.com++&password=+clave+de+Ana+");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(contains(loginBody(), R"("email":"ana@example.com")")) << loginBody();
  EXPECT_TRUE(contains(loginBody(), R"("password":" clave de Ana ")")) << loginBody();

  auto now = session();
  EXPECT_EQ(service_->sessions().count(now.token), 1u);
  EXPECT_EQ(now.user, kAna.name);
  EXPECT_EQ(reply.body, page(doneHTML()));
  EXPECT_TRUE(contains(reply.body, "<h1>Listo, Ana</h1>")) << reply.body;
  EXPECT_TRUE(contains(reply.body, "<b>Oficina &lt;Norte&gt;</b>")) << reply.body;

  auto again = visit();
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, page(connectedHTML(kAna.name)));
  EXPECT_TRUE(contains(again.body, "<h1>Ya estás conectado</h1>"));
}

// The email's trailing space is trimmed, but the password lacks its spaces, so the service
// refuses. No session is kept here or in the service.
TEST_F(SignInPage, AWrongPasswordShowsTheFormAgainWithTheEmailAndTheReason) {
  auto reply = post("email=ana%40example.com+&password=clave+de+Ana");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, page(formHTML("ana@example.com", kRefused)));
  EXPECT_EQ(session().token, "");
  EXPECT_TRUE(service_->sessions().empty());
  EXPECT_EQ(visit().body, page(formHTML("", "")));
}

// The second sign-in replaces the session here. The first token stays valid at the service, which
// records no logout.
TEST_F(SignInPage, APostWhileSignedInSignsInAgainWithoutEndingTheEarlierSession) {
  post("email=ana%40example.com&password=+clave+de+Ana+");
  auto first = session();
  ASSERT_FALSE(first.token.empty());

  auto reply = post("email=beto%40example.com&password=clave-beto");
  EXPECT_TRUE(contains(loginBody(), R"("email":"beto@example.com")")) << loginBody();
  EXPECT_TRUE(contains(reply.body, "<h1>Listo, Beto</h1>")) << reply.body;
  EXPECT_TRUE(contains(reply.body, "<b>Sucursal Sur</b>")) << reply.body;
  auto second = session();
  EXPECT_NE(second.token, first.token);
  EXPECT_EQ(second.user, kBeto.name);
  EXPECT_EQ(second.org, kBeto.org);
  auto sessions = service_->sessions();
  EXPECT_EQ(sessions[first.token], kAna.email);
  EXPECT_EQ(sessions[second.token], kBeto.email);
  EXPECT_TRUE(service_->logouts().empty());
}

// Credentials in the query never reach the service: it gets empty strings, refuses them, and
// nothing is stored.
TEST_F(SignInPage, CredentialsInTheQueryOnlyReachTheServiceAsEmptyTexts) {
  auto reply = post("", kRoute + "?email=ana%40example.com&password=+clave+de+Ana+");
  auto body = loginBody();
  EXPECT_TRUE(contains(body, R"("email":"")")) << body;
  EXPECT_TRUE(contains(body, R"("password":"")")) << body;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, page(formHTML("", kRefused)));
  EXPECT_EQ(session().token, "");
}

}  // namespace
}  // namespace kestralon
