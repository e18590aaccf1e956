// The development service itself, through a client of its own library (not the agent's).
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "tests/support/devservice.h"
#include "tests/support/temp_home.h"

namespace kestralon::test {
namespace {

using nlohmann::json;

// Of the two flags, the one set for Ana and Cid but not Bea decides whether the agent may sign in;
// Bea is refused with agent_not_allowed. The last flag marks the account disabled, which turns Cid
// away with user_disabled.
const DevAccount kAna{"ana@example.com", "pw-ana", "Ana", "Acme", true, false};
const DevAccount kBea{"bea@example.com", "pw-bea", "Bea", "Acme", false, false};
const DevAccount kCid{"cid@example.com", "pw-cid", "Cid", "Acme", true, true};

class DevServiceTest : public testing::Test {
 protected:
  static DevServiceOptions options() {
    DevServiceOptions options;
    options.accounts = {kAna, kBea, kCid};
    // Three failed sign-ins per e-mail are allowed; TooManyFailedAttemptsGive429 expects the
    // fourth to be refused.
    options.maxAttempts = 3;
    return options;
  }

  httplib::Result login(const std::string& email, const std::string& password) {
    return client_.Post("/agent/login", json{{"email", email}, {"password", password}}.dump(),
                        "application/json");
  }
  // Every call through here sends version 0.2.10, which BeaconsNeedALiveSessionAndReportTheShift
  // later reads back from the recorded beacons.
  httplib::Result withToken(const std::string& path, const std::string& token) {
    return client_.Post(path, {{"Authorization", "Bearer " + token}}, R"({"version":"0.2.10"})",
                        "application/json");
  }

  // The service is declared before the client so it is built first and its url() is ready when
  // client_ connects; members are destroyed in reverse, so the client goes first.
  DevService service_{options()};
  httplib::Client client_{service_.url()};
};

TEST_F(DevServiceTest, SignInAnswersByTheAccountsTable) {
  struct Case {
    std::string email;
    std::string password;
    int status;
    std::string error;
  };
  for (const auto& c :
       std::vector<Case>{{"ana@example.com", "pw-ana", 200, ""},
                         {"ANA@example.com", "pw-ana", 200, ""},
                         {"ana@example.com", "wrong", 401, "invalid_credentials"},
                         {"nobody@example.com", "pw-ana", 401, "invalid_credentials"},
                         {"bea@example.com", "pw-bea", 403, "agent_not_allowed"},
                         {"cid@example.com", "pw-cid", 403, "user_disabled"}}) {
    auto result = login(c.email, c.password);
    ASSERT_TRUE(result) << c.email;
    EXPECT_EQ(result->status, c.status) << c.email;
    auto body = json::parse(result->body);
    EXPECT_EQ(body.value("error", ""), c.error) << c.email;
    if (c.status == 200) {
      EXPECT_EQ(body["user"]["name"], "Ana");
      EXPECT_EQ(body["org"]["name"], "Acme");
    }
  }
  // A body that is not JSON is answered with 400, and a method other than POST with 405.
  EXPECT_EQ(client_.Post("/agent/login", "not json", "application/json")->status, 400);
  EXPECT_EQ(client_.Get("/agent/login")->status, 405);
}

TEST_F(DevServiceTest, TokensAreFreshAndRandom) {
  auto first = json::parse(login(kAna.email, kAna.password)->body)["token"].get<std::string>();
  auto second = json::parse(login(kAna.email, kAna.password)->body)["token"].get<std::string>();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_NE(first, second);
  // Each sign-in opens its own session, so two logins by the same account leave two sessions.
  EXPECT_EQ(service_.sessions().size(), 2u);
}

TEST_F(DevServiceTest, TooManyFailedAttemptsGive429) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login(kAna.email, "wrong")->status, 401);
  // Once the limit is passed, even the right password gets 429, while another e-mail keeps its own
  // count.
  EXPECT_EQ(login(kAna.email, "wrong")->status, 429);
  EXPECT_EQ(login(kAna.email, kAna.password)->status, 429);
  EXPECT_EQ(login(kBea.email, "wrong")->status, 401) << "counted per e-mail";
}

TEST_F(DevServiceTest, BeaconsNeedALiveSessionAndReportTheShift) {
  EXPECT_EQ(withToken("/agent/beacon", "unknown")->status, 401);
  auto token = json::parse(login(kAna.email, kAna.password)->body)["token"].get<std::string>();

  auto answer = json::parse(withToken("/agent/beacon", token)->body);
  // Without a shift set, the answer reports open false with a 300-second interval; setShift then
  // flips only open.
  EXPECT_EQ(answer, json::parse(R"({"ok":true,"open":false,"interval_s":300})"));
  service_.setShift(kAna.email, true);
  EXPECT_EQ(json::parse(withToken("/agent/beacon", token)->body)["open"], true);

  auto located = client_.Post(
      "/agent/beacon", {{"Authorization", "Bearer " + token}},
      R"({"location":{"accuracy":5,"lat":1.5,"lng":-2,"source":"corelocation"},"version":"9"})",
      "application/json");
  EXPECT_EQ(located->status, 200);
  auto beacons = service_.beacons();
  // Beacons are kept in arrival order, so index 0 is the first, without location, and index 2 is
  // the one sent with coordinates.
  ASSERT_EQ(beacons.size(), 3u);
  EXPECT_EQ(beacons[0].email, kAna.email);
  EXPECT_EQ(beacons[0].version, "0.2.10");
  EXPECT_TRUE(beacons[0].location.is_null());
  EXPECT_EQ(beacons[2].location["lat"], 1.5);

  EXPECT_EQ(withToken("/agent/logout", token)->status, 200);
  EXPECT_EQ(withToken("/agent/beacon", token)->status, 401);
  // A second logout with the same token fails but is still recorded, as unknown, which is why two
  // logouts are listed.
  EXPECT_EQ(withToken("/agent/logout", token)->status, 401);
  auto logouts = service_.logouts();
  ASSERT_EQ(logouts.size(), 2u);
  EXPECT_TRUE(logouts[0].known);
  EXPECT_EQ(logouts[0].email, kAna.email);
  EXPECT_FALSE(logouts[1].known);
}

TEST_F(DevServiceTest, AccountsChangedLaterTakeEffect) {
  auto token = json::parse(login(kAna.email, kAna.password)->body)["token"].get<std::string>();
  auto disabled = kAna;
  disabled.disabled = true;
  // Adding an account with an existing e-mail replaces it, and the disabled flag is checked on
  // each request, so a token issued earlier now gets 403.
  service_.addAccount(disabled);
  EXPECT_EQ(withToken("/agent/beacon", token)->status, 403);
  // The two flags left out take defaults under which the new account can sign in.
  service_.addAccount({"new@example.com", "pw", "New", "Org"});
  EXPECT_EQ(login("new@example.com", "pw")->status, 200);
}

TEST_F(DevServiceTest, ServesTheManifestAndArchivesFromItsFolder) {
  EXPECT_EQ(client_.Get("/app/desktop")->status, 404);
  service_.setManifest(json{{"version", "0.2.11"}, {"mac", "K.zip"}});
  EXPECT_EQ(json::parse(client_.Get("/app/desktop")->body)["mac"], "K.zip");

  auto dir = std::filesystem::temp_directory_path().string() + "/updates";
  writeFile(dir + "/K.zip", std::string("PK\x03\x04 zip", 8));
  writeFile(dir + "/../secret", "no");
  service_.setUpdatesDir(dir);
  auto archive = client_.Get("/app/desktop/K.zip");
  EXPECT_EQ(archive->status, 200);
  EXPECT_EQ(archive->body, std::string("PK\x03\x04 zip", 8));
  // Both a literal and a percent-encoded parent step are refused, so only files inside the updates
  // folder are served.
  EXPECT_EQ(client_.Get("/app/desktop/../secret")->status, 404);
  EXPECT_EQ(client_.Get("/app/desktop/%2e%2e/secret")->status, 404);
  EXPECT_EQ(client_.Get("/app/desktop/missing.zip")->status, 404);
}

TEST_F(DevServiceTest, RecordsTheExactBytesAndHeadersOfTheLastRequest) {
  // The explicit length of 10 keeps the embedded NUL and everything after it; without it the
  // string would end at the NUL.
  std::string body("{\"x\":\"\xFF\0\"}", 10);
  client_.Post("/anything?q=1", {{"X-Test", "yes"}}, body, "text/plain");
  auto last = service_.lastRequest("/anything");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->method, "POST");
  EXPECT_EQ(last->target, "/anything?q=1");
  EXPECT_EQ(last->body, body);
  // Header lookup ignores case, so x-test finds X-Test, and lastRequest matches on the path
  // without its query.
  EXPECT_EQ(last->header("x-test"), "yes");
  EXPECT_EQ(last->header("Content-Type"), "text/plain");
  EXPECT_FALSE(service_.lastRequest("/other"));
}

TEST_F(DevServiceTest, FaultsShapeTheAnswer) {
  DevFault fault;
  fault.status = 503;
  fault.body = "ab";
  fault.repeat = 3;
  service_.setFault("/agent/login", fault);
  auto result = login(kAna.email, kAna.password);
  EXPECT_EQ(result->status, 503);
  // The body is repeated repeat times: "ab" three times gives "ababab".
  EXPECT_EQ(result->body, "ababab");

  DevFault sized;
  sized.jsonBytes = 40;
  service_.setFault("/agent/login", sized);
  result = login(kAna.email, kAna.password);
  EXPECT_EQ(result->body.size(), 40u);
  EXPECT_NO_THROW(json::parse(result->body));

  DevFault spoiled;
  spoiled.invalidUtf8 = true;
  service_.setFault("/agent/login", spoiled);
  result = login(kAna.email, kAna.password);
  EXPECT_EQ(result->status, 200);
  // The invalid byte is added inside string values only, here after Ana, so the keys stay
  // readable.
  EXPECT_NE(result->body.find("\"Ana\xFF\""), std::string::npos) << result->body;
  EXPECT_NE(result->body.find("\"name\":"), std::string::npos) << "keys stay intact";

  service_.clearFault("/agent/login");
  EXPECT_EQ(login(kAna.email, kAna.password)->status, 200);

  DevFault moved;
  moved.redirect = "/elsewhere";
  moved.redirectStatus = 308;
  // Faults are matched by path prefix, so one set on /agent/ also shapes the answer to
  // /agent/login.
  service_.setFault("/agent/", moved);
  result = login(kAna.email, kAna.password);
  EXPECT_EQ(result->status, 308);
  EXPECT_EQ(result->get_header_value("Location"), "/elsewhere");

  DevFault reset;
  reset.reset = true;
  service_.setFault("/agent/login", reset);
  // With reset set, the connection is dropped and the client gets no response at all.
  EXPECT_FALSE(login(kAna.email, kAna.password));
}

TEST(DevServiceStart, FaultsCanBeSetAtStart) {
  DevServiceOptions options;
  DevFault fault;
  fault.status = 418;
  options.faults["/agent/beacon"] = fault;
  DevService service(options);
  httplib::Client client(service.url());
  // A fault given in the options is active from the first request, and its status comes back even
  // though no token was sent.
  EXPECT_EQ(client.Post("/agent/beacon", "{}", "application/json")->status, 418);
}

}  // namespace
}  // namespace kestralon::test
