// The request frame against the real development service.
#include "agent/api/call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/api/http_client.h"
#include "agent/api/json_write.h"
#include "agent/api/records.h"
#include "agent/main/entry.h"
#include "tests/support/devservice.h"

namespace kestralon {
namespace {

using nlohmann::json;
using test::DevAccount;
using test::DevFault;
using test::DevService;

// The only account the service knows; the tests expect its name and organisation back in decoded
// answers, the accented letter showing multibyte UTF-8 surviving the trip.
const DevAccount kAna{"ana@example.com", "clave-de-prueba", "Ana Pérez", "Acme", true, false};

// Each test gets its own service. SetUp points the global baseURL at it and TearDown restores the
// saved value, so tests that overwrite baseURL leave no trace on later tests.
class CallTest : public testing::Test {
 protected:
  CallTest() : service_(std::vector<DevAccount>{kAna}) {}
  void SetUp() override {
    savedBase_ = baseURL;
    baseURL = service_.url();
  }
  void TearDown() override { baseURL = savedBase_; }

  // Built in this key order, yet the test below expects the sent body with its keys in byte order.
  json loginBody() const {
    return json{{"email", kAna.email},
                {"password", kAna.password},
                {"model", "macOS 14.5"},
                {"hostname", "mac-de-ana"},
                {"version", "0.2.10"}};
  }

  // Signs in through the frame while the fault is in force; the answer record starts as given.
  CallResult loginUnder(const DevFault& fault, LoginAnswer& answer,
                        HttpClient& client = httpClient()) {
    // The fault stays set for this path until replaced, so a later call to it in the same test
    // meets it too.
    service_.setFault("/agent/login", fault);
    auto body = loginBody();
    auto out = fields(answer);
    return call(client, "POST", "/agent/login", "", &body, &out);
  }

  // The first exchange of a process loads libcurl; the timed ones come after it.
  void warmUp(HttpClient& client) {
    HttpRequest request{"GET", service_.url() + "/", {}, std::nullopt};
    (void)client.send(request);
  }

  // A failed sign-in is recorded as a test failure but does not stop the test; the returned token
  // is then whatever the answer left, empty for a fresh record.
  std::string signIn() {
    LoginAnswer answer;
    auto body = loginBody();
    auto fieldsOf = fields(answer);
    auto result = call("POST", "/agent/login", "", &body, &fieldsOf);
    EXPECT_EQ(result.status, 200);
    return answer.token;
  }

  DevService service_;
  std::string savedBase_;
};

TEST_F(CallTest, SignInSendsTheFrameAndReadsTheAnswer) {
  LoginAnswer answer;
  auto body = loginBody();
  auto out = fields(answer);
  auto result = call("POST", "/agent/login", "", &body, &out);

  EXPECT_FALSE(result.failed());
  EXPECT_EQ(result.status, 200);
  // The service hands out 64-character tokens; InvalidUtf8InTheAnswerIsReplacedNotFatal counts on
  // the same length.
  EXPECT_EQ(answer.token.size(), 64u);
  EXPECT_EQ(answer.user.name, "Ana Pérez");
  EXPECT_EQ(answer.org.name, "Acme");
  EXPECT_EQ(service_.sessions().count(answer.token), 1u);

  auto sent = service_.lastRequest("/agent/login");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->method, "POST");
  EXPECT_EQ(sent->target, "/agent/login");
  // The body is sent exactly as encodeJSON writes it: compact, with keys in byte order.
  EXPECT_EQ(sent->body, encodeJSON(body).value());
  EXPECT_EQ(sent->body,
            R"({"email":"ana@example.com","hostname":"mac-de-ana","model":"macOS 14.5",)"
            R"("password":"clave-de-prueba","version":"0.2.10"})");
  EXPECT_EQ(sent->header("Content-Type"), "application/json");
  EXPECT_EQ(sent->header("User-Agent"), "KestralonAgent/0.2.10");
  EXPECT_EQ(sent->header("Content-Length"), std::to_string(sent->body.size()));
  EXPECT_EQ(sent->headerCount("Authorization"), 0) << "an empty token sends no Authorization";
  EXPECT_EQ(sent->headerCount("Cookie"), 0);
}

TEST_F(CallTest, TokenGoesAsBearerAndTheAnswerIsDecoded) {
  auto token = signIn();
  // With a shift open for the account, the beacon answer reports open; interval_s comes from the
  // service.
  service_.setShift(kAna.email, true);
  BeaconAnswer answer;
  json body{{"version", "0.2.10"}};
  auto out = fields(answer);
  auto result = call("POST", "/agent/beacon", token, &body, &out);

  EXPECT_EQ(result.status, 200);
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(answer.open);
  EXPECT_EQ(answer.interval_s, 300);
  auto sent = service_.lastRequest("/agent/beacon");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header("Authorization"), "Bearer " + token);
  EXPECT_EQ(sent->headerCount("Authorization"), 1);
  ASSERT_EQ(service_.beacons().size(), 1u);
  EXPECT_EQ(service_.beacons()[0].body, R"({"version":"0.2.10"})");
}

// Even with no body, Content-Type is sent, while Content-Length is left out altogether.
TEST_F(CallTest, GetWithoutBodyStillCarriesContentType) {
  service_.setManifest(json{{"version", "0.2.11"}, {"mac", "K.zip"}, {"windows", ""}});
  Manifest manifest;
  auto out = fields(manifest);
  auto result = call("GET", "/app/desktop", "", nullptr, &out);

  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(manifest.version, "0.2.11");
  EXPECT_EQ(manifest.mac, "K.zip");
  auto sent = service_.lastRequest("/app/desktop");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->method, "GET");
  EXPECT_EQ(sent->body, "");
  EXPECT_EQ(sent->header("Content-Type"), "application/json");
  EXPECT_EQ(sent->header("User-Agent"), "KestralonAgent/0.2.10");
  EXPECT_EQ(sent->headerCount("Content-Length"), 0);
  EXPECT_EQ(sent->headerCount("Authorization"), 0);
}

TEST_F(CallTest, AnUnencodableBodyGoesOutEmpty) {
  // The NaN makes encodeJSON fail; call still sends the request, with an empty body and a
  // Content-Length of 0, and "t" is not a session, hence 401.
  json body{{"version", "0.2.10"}, {"location", {{"lat", std::nan("")}}}};
  auto result = call("POST", "/agent/logout", "t", &body, nullptr);
  EXPECT_EQ(result.status, 401);
  auto sent = service_.lastRequest("/agent/logout");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, "");
  EXPECT_EQ(sent->header("Content-Length"), "0");
}

// Every status is handed back as is, and a JSON body is decoded into the record whatever the
// status; an absent or non-JSON body leaves the error member at "before".
TEST_F(CallTest, EveryStatusComesBackAndErrorBodiesAreDecoded) {
  struct Case {
    int status;
    std::optional<std::string> body;
    std::string error;  // the record's error member afterwards
  };
  for (const auto& c : std::vector<Case>{
           {403, R"({"error":"agent_not_allowed"})", "agent_not_allowed"},
           {401, std::nullopt, "before"},
           {500, "<html>oops</html>", "before"},
           {204, std::nullopt, "before"},
           {299, R"({"error":"odd"})", "odd"},
           {404, R"({"error":"not_found"})", "not_found"},
           {200, std::string("{\"error\":\"a\0b\"}", 15), "before"},
       }) {
    DevFault fault;
    fault.status = c.status;
    fault.body = c.body;
    LoginAnswer answer;
    answer.error = "before";
    auto result = loginUnder(fault, answer);
    EXPECT_FALSE(result.failed()) << c.status;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(answer.error, c.error) << c.status;
  }
}

TEST_F(CallTest, AnswersAreCutAtOneMebibyte) {
  struct Case {
    long bytes;
    bool decoded;
  };
  // jsonBytes is the whole body size, and the token's framing {"token":""} takes 12 bytes:
  // 1,048,576 bytes decode to a 1,048,564-character token, and one byte more decodes nothing while
  // the status still comes back.
  for (auto c : {Case{1'048'576, true}, Case{1'048'577, false}, Case{3'000'000, false}}) {
    DevFault fault;
    fault.jsonBytes = c.bytes;
    LoginAnswer answer;
    auto result = loginUnder(fault, answer);
    EXPECT_EQ(result.status, 200) << c.bytes;
    EXPECT_EQ(answer.token.size(), c.decoded ? static_cast<std::size_t>(c.bytes - 12) : 0u)
        << c.bytes;
  }
}

TEST_F(CallTest, HostileBodiesLeaveTheRecordAlone) {
  // A mebibyte of open brackets, two mebibytes of them (past the size cap), a malformed body and a
  // body that never comes: each keeps status 200 and leaves the record as it was.
  std::vector<DevFault> faults(4);
  faults[0].malformed = true;
  faults[1].body = "[";
  faults[1].repeat = 1 << 20;  // a mebibyte of nesting
  faults[2].body = "[";
  faults[2].repeat = 1 << 21;
  faults[3].closeAfter = 0;  // the header, then nothing
  for (const auto& fault : faults) {
    LoginAnswer answer;
    answer.token = "before";
    auto result = loginUnder(fault, answer);
    EXPECT_FALSE(result.failed());
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(answer.token, "before");
  }
}

TEST_F(CallTest, InvalidUtf8InTheAnswerIsReplacedNotFatal) {
  DevFault fault;
  fault.invalidUtf8 = true;
  LoginAnswer answer;
  auto result = loginUnder(fault, answer);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(answer.user.name, "Ana Pérez\xEF\xBF\xBD");
  EXPECT_EQ(answer.org.name, "Acme\xEF\xBF\xBD");
  // Each invalid byte becomes one U+FFFD, three bytes in UTF-8, so the 64-character token reads
  // back as 67 bytes.
  EXPECT_EQ(answer.token.size(), 64u + 3);
}

TEST_F(CallTest, ConnectionClosedMidAnswerStillGivesTheStatus) {
  DevFault fault;
  fault.status = 201;
  fault.body = R"({"token":"abcdefghijklmnopqrstuvwxyz"})";
  // closeAfter counts body bytes, so only {"token":"ab arrives; the cut JSON decodes to nothing
  // while the status 201 is still reported.
  fault.closeAfter = 12;
  LoginAnswer answer;
  auto result = loginUnder(fault, answer);
  EXPECT_FALSE(result.failed());
  EXPECT_EQ(result.status, 201);
  EXPECT_EQ(answer.token, "");
}

// A reset connection and a stopped service both end with no status at all, which is the only case
// that counts as failed.
TEST_F(CallTest, NoAnswerAtAllIsAnError) {
  DevFault fault;
  fault.reset = true;
  LoginAnswer answer;
  auto result = loginUnder(fault, answer);
  EXPECT_TRUE(result.failed());
  EXPECT_EQ(result.status, 0);

  service_.stop();
  auto out = fields(answer);
  result = call("POST", "/agent/login", "", nullptr, &out);
  EXPECT_TRUE(result.failed());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(answer.token, "");
}

TEST_F(CallTest, TimeLimitBeforeTheHeaderIsAnError) {
  HttpClient quick(std::chrono::milliseconds(800));
  DevFault fault;
  // Far apart from the limit, so that a slow machine cannot blur which one ended the exchange.
  fault.delayMs = 20000;
  LoginAnswer answer;
  warmUp(quick);
  auto start = std::chrono::steady_clock::now();
  auto result = loginUnder(fault, answer, quick);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(result.failed());
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(CallTest, TimeLimitAfterTheHeaderGivesTheStatusAndThePartRead) {
  HttpClient quick(std::chrono::milliseconds(800));
  DevFault fault;
  fault.status = 200;
  fault.body = R"({"token":"slow"})";
  // The 16-byte body at 400 ms a byte.
  fault.trickleMs = 400;  // the whole body would take 6.4 s
  LoginAnswer answer;
  warmUp(quick);
  auto start = std::chrono::steady_clock::now();
  auto result = loginUnder(fault, answer, quick);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result.failed());
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(answer.token, "");
  EXPECT_LT(took, std::chrono::seconds(4));

  // The same through the client directly shows what was read.
  HttpRequest request{"GET", service_.url() + "/agent/login", {}, std::nullopt};
  auto sent = quick.send(request);
  ASSERT_TRUE(sent.ok()) << sent.error();
  const auto& raw = sent.value();
  EXPECT_EQ(raw.status, 200);
  EXPECT_FALSE(raw.body.empty());
  EXPECT_LT(raw.body.size(), fault.body->size());
  EXPECT_TRUE(fault.body->starts_with(raw.body));
}

// Each bad base fails before any byte leaves the client, with status 0, which the final check on
// the service's log confirms.
TEST_F(CallTest, MalformedBaseURLSendsNothing) {
  auto port = std::to_string(service_.port());
  for (const std::string& bad : std::vector<std::string>{
           "not a url", "127.0.0.1:" + port, "ftp://127.0.0.1:" + port, "http://[::1",
           "file:///etc", "http://", "", "https//127.0.0.1:" + port}) {
    baseURL = bad;
    auto result = call("POST", "/agent/login", "", nullptr, nullptr);
    EXPECT_TRUE(result.failed()) << bad;
    EXPECT_EQ(result.status, 0) << bad;
  }
  EXPECT_FALSE(service_.lastRequest("/agent/login"));
}

// The base and the path are concatenated without touching slashes or dot segments: a trailing
// slash gives //agent/login, which the service answers with 404.
TEST_F(CallTest, BaseURLIsJoinedByPlainConcatenation) {
  baseURL = service_.url() + "/";
  auto result = call("POST", "/agent/login", "", nullptr, nullptr);
  EXPECT_EQ(result.status, 404);
  auto sent = service_.lastRequest("//agent/login");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->target, "//agent/login");

  baseURL = service_.url() + "/x/..";
  call("GET", "/./app/desktop", "", nullptr, nullptr);
  ASSERT_TRUE(service_.lastRequest("/x/.././app/desktop")) << "dot segments are sent as built";
}

// A token holding CR LF is refused before sending, so no extra header line can reach the service.
TEST_F(CallTest, TokenWithALineBreakIsNotSent) {
  auto result = call("POST", "/agent/beacon", "abc\r\nX-Evil: 1", nullptr, nullptr);
  EXPECT_TRUE(result.failed());
  EXPECT_FALSE(service_.lastRequest("/agent/beacon"));
}

TEST_F(CallTest, ManyThreadsCallAtOnce) {
  auto token = signIn();
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> accepted = 0;
  {
    // The threads share one token and the default client; leaving this block joins every jthread
    // before the counts are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          BeaconAnswer answer;
          json body{{"version", "t" + std::to_string(t)}};
          auto out = fields(answer);
          auto result = call("POST", "/agent/beacon", token, &body, &out);
          if (result.status == 200 && answer.ok) ++accepted;
        }
      });
    }
  }
  EXPECT_EQ(accepted, kThreads * kEach);
  auto beacons = service_.beacons();
  ASSERT_EQ(beacons.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each thread tags its beacons with its own version text, so each tag turning up exactly ten
  // times shows every call arrived once.
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(std::count_if(beacons.begin(), beacons.end(),
                            [&](const auto& b) { return b.version == "t" + std::to_string(t); }),
              kEach);
  }
}

}  // namespace
}  // namespace kestralon
