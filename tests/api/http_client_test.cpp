// The HTTP client's rules: redirects, where the token may go, TLS roots, streamed downloads.
#include "agent/api/http_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "agent/api/call.h"
#include "agent/main/entry.h"
#include "tests/support/devservice.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

using test::DevFault;
using test::DevService;
using test::DevServiceOptions;

// A fault that answers with a redirect to location using the given status; location may be a bare
// path or a full URL.
DevFault redirectTo(const std::string& location, int status = 302) {
  DevFault fault;
  fault.redirect = location;
  fault.redirectStatus = status;
  return fault;
}

// A JSON POST carrying a bearer token. The redirect tests watch what happens to its method, body
// and Authorization header.
HttpRequest post(const std::string& url, const std::string& token = "secret-token") {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {"Content-Type: application/json", "Authorization: Bearer " + token};
  request.body = R"({"version":"0.2.10"})";
  return request;
}

class RedirectTest : public testing::Test {
 protected:
  DevService service_;
  HttpClient client_;
};

TEST_F(RedirectTest, MethodAndBodyFollowTheBrowserRules) {
  struct Case {
    int status;
    const char* method;  // at the target
    bool body;
  };
  // After 301, 302 or 303 the follow-up is a body-less GET. After 307 or 308 the POST is repeated
  // with the same body.
  for (auto c : {Case{301, "GET", false}, Case{302, "GET", false}, Case{303, "GET", false},
                 Case{307, "POST", true}, Case{308, "POST", true}}) {
    service_.setFault("/old", redirectTo("/landing", c.status));
    auto answer = client_.send(post(service_.url() + "/old"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value().status, 404) << c.status;  // the target's own answer
    auto landed = service_.lastRequest("/landing");
    ASSERT_TRUE(landed) << c.status;
    EXPECT_EQ(landed->method, c.method) << c.status;
    EXPECT_EQ(landed->body, c.body ? R"({"version":"0.2.10"})" : "") << c.status;
    // Same host, port and scheme: the token goes along.
    EXPECT_EQ(landed->header("Authorization"), "Bearer secret-token") << c.status;
  }
}

TEST_F(RedirectTest, TheTokenNeverFollowsToAnotherOrigin) {
  DevService other;
  struct Case {
    const char* name;
    DevService& target;  // where the redirect lands
    std::string base;    // how the redirect names it
  };
  // The second case reaches the same server under another host name, so the origin is compared by
  // the name in the URL, not by where the connection lands.
  const Case cases[] = {
      {"another port", other, other.url()},
      {"another host name", service_, "http://localhost:" + std::to_string(service_.port())},
  };
  for (const auto& c : cases) {
    service_.setFault("/old", redirectTo(c.base + "/landing", 307));
    auto answer = client_.send(post(service_.url() + "/old"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value().status, 404) << c.name;  // the target's own answer
    auto first = service_.lastRequest("/old");
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(first->header("Authorization"), "Bearer secret-token") << c.name;
    auto landed = c.target.lastRequest("/landing");
    ASSERT_TRUE(landed) << c.name;
    EXPECT_EQ(landed->header("Host"), c.base.substr(c.base.find("//") + 2)) << c.name;
    // Counting rather than reading the header also catches an Authorization header sent with an
    // empty value.
    EXPECT_EQ(landed->headerCount("Authorization"), 0) << c.name;
    // The other headers still travel with the request; only the token is stripped.
    EXPECT_EQ(landed->header("Content-Type"), "application/json") << c.name;
  }
}

TEST_F(RedirectTest, TenRedirectsAreFollowedNotEleven) {
  // This builds the chain /hop0 → /hop1 → … → /hop11. /hop11 has no fault, so it gives the
  // service's normal 404.
  for (int hop = 0; hop < 11; ++hop) {
    service_.setFault("/hop" + std::to_string(hop), redirectTo("/hop" + std::to_string(hop + 1)));
  }
  // From /hop1: ten redirects to /hop11, which answers.
  auto ten = client_.send(post(service_.url() + "/hop1"));
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten.value().status, 404);
  // Starting from /hop0 takes eleven redirects, and the client returns an error instead of the
  // last 3xx answer.
  auto eleven = client_.send(post(service_.url() + "/hop0"));
  EXPECT_FALSE(eleven.ok());
}

TEST_F(RedirectTest, OnlyHttpAndHttpsAreFollowed) {
  service_.setFault("/old",
                    redirectTo("ftp://127.0.0.1:" + std::to_string(service_.port()) + "/x"));
  auto answer = client_.send(post(service_.url() + "/old"));
  EXPECT_FALSE(answer.ok());
}

// A 3xx answer with no Location header is returned as an ordinary answer, body included.
TEST_F(RedirectTest, AThreeHundredWithoutLocationIsTheAnswer) {
  DevFault fault;
  fault.status = 302;
  fault.body = R"({"error":"moved"})";
  service_.setFault("/old", fault);
  auto answer = client_.send(post(service_.url() + "/old"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value().status, 302);
  EXPECT_EQ(answer.value().body, R"({"error":"moved"})");
}

class TlsTest : public testing::Test {
 protected:
  static DevServiceOptions tls() {
    DevServiceOptions options;
    options.tls = true;
    return options;
  }
  DevService secure_{tls()};
};

TEST_F(TlsTest, TheServersCertificateIsCheckedAgainstTheTrustedRoots) {
  ASSERT_TRUE(secure_.url().starts_with("https://"));
  // This client is given the service's certificate file, so the self-made certificate verifies
  // against it.
  HttpClient trusting(HttpClient::kLimit, secure_.certFile());
  for (int i = 0; i < 2; ++i) {  // the second on a kept connection or a fresh handshake
    auto answer = trusting.send(post(secure_.url() + "/agent/beacon"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    // A status at all means the TLS handshake succeeded and the request reached the service.
    EXPECT_EQ(answer.value().status, 401);
  }

  // A client given no certificate file must refuse the same server.
  HttpClient systemOnly;
  auto refused = systemOnly.send(post(secure_.url() + "/agent/beacon"));
  EXPECT_FALSE(refused.ok());
}

TEST_F(TlsTest, NoRedirectFromHttpsToHttp) {
  DevService plain;
  for (const auto& target : {plain.url() + "/landing",
                             "http://127.0.0.1:" + std::to_string(secure_.port()) + "/landing"}) {
    secure_.setFault("/old", redirectTo(target, 307));
    HttpClient trusting(HttpClient::kLimit, secure_.certFile());
    auto answer = trusting.send(post(secure_.url() + "/old"));
    EXPECT_FALSE(answer.ok()) << target;
  }
  // The plain server never saw a request, so the refusal happens before any connection to it.
  EXPECT_FALSE(plain.lastRequest("/landing"));
}

TEST_F(TlsTest, CallUsesTheSameClientRules) {
  // baseURL is global state shared by other tests, so it is saved and put back. EXPECT failures do
  // not return early, so the restore line is always reached.
  std::string saved = baseURL;
  baseURL = secure_.url();
  HttpClient trusting(HttpClient::kLimit, secure_.certFile());
  auto result = call(trusting, "POST", "/agent/logout", "tok", nullptr, nullptr);
  EXPECT_EQ(result.status, 401);
  EXPECT_EQ(secure_.lastRequest("/agent/logout")->header("Authorization"), "Bearer tok");
  baseURL = saved;
}

// Collects a download as the updater would.
struct Collected {
  std::vector<int> statuses;
  std::string body;
  bool acceptBody = true;
  long refuseAfter = -1;  // refuse the piece that passes this many bytes

  // The status callback asks for the body only when acceptBody is set and the status is 200. The
  // piece callback checks that exactly one status came first. It refuses once the collected body
  // grows past refuseAfter; with 10, any first piece over 10 bytes is refused.
  DownloadSink sink() {
    return {[this](int status) {
              statuses.push_back(status);
              return acceptBody && status == 200;
            },
            [this](std::string_view bytes) {
              EXPECT_EQ(statuses.size(), 1u) << "the status comes before the body";
              body.append(bytes);
              return refuseAfter < 0 || static_cast<long>(body.size()) <= refuseAfter;
            }};
  }
};

class DownloadTest : public testing::Test {
 protected:
  // The seeded mt19937 makes the 3 MiB + 17-byte archive the same on every run, with a size that
  // is not a round number. dir_ is initialised before this body runs.
  DownloadTest() {
    std::filesystem::create_directories(dir_);
    std::mt19937 random(7);
    archive_.resize(3 * 1024 * 1024 + 17);
    for (auto& c : archive_) c = static_cast<char>(random());
    test::writeFile(dir_ + "/Kestralon-0.2.11.zip", archive_);
    test::writeFile(dir_ + "/empty.zip", "");
    service_.setUpdatesDir(dir_);
  }
  std::string url(const std::string& name) const { return service_.url() + "/app/desktop/" + name; }

  std::string dir_ = std::filesystem::temp_directory_path().string() + "/archives";
  std::string archive_;
  DevService service_;
  HttpClient client_;
};

TEST_F(DownloadTest, StreamsTheWholeBodyWithoutTheAgentsHeaders) {
  Collected got;
  auto result = client_.download(url("Kestralon-0.2.11.zip"), got.sink());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), 200);
  EXPECT_EQ(got.statuses, std::vector<int>{200});
  // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing two multi-megabyte strings;
  // only the size is shown.
  EXPECT_TRUE(got.body == archive_) << "got " << got.body.size() << " bytes";
  auto sent = service_.lastRequest("/app/desktop/Kestralon-0.2.11.zip");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->method, "GET");
  // The download carries none of the agent's request headers.
  for (const char* header : {"Authorization", "Content-Type", "User-Agent", "Cookie"}) {
    EXPECT_EQ(sent->headerCount(header), 0) << header;
  }
}

// A 404 is a successful call that reports its status. An empty body and a declined body each still
// report 200 with nothing collected.
TEST_F(DownloadTest, StatusOnlyWhenTheSinkDeclinesOrTheBodyIsEmpty) {
  Collected missing;
  auto result = client_.download(url("nothing.zip"), missing.sink());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), 404);
  EXPECT_EQ(missing.statuses, std::vector<int>{404});
  EXPECT_EQ(missing.body, "");

  Collected empty;
  result = client_.download(url("empty.zip"), empty.sink());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), 200);
  EXPECT_EQ(empty.statuses, std::vector<int>{200});

  Collected declining;
  declining.acceptBody = false;
  result = client_.download(url("Kestralon-0.2.11.zip"), declining.sink());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), 200);
  EXPECT_EQ(declining.body, "");
}

TEST_F(DownloadTest, FollowsRedirects) {
  service_.setFault("/app/desktop/latest.zip", redirectTo("/app/desktop/Kestralon-0.2.11.zip"));
  Collected got;
  auto result = client_.download(url("latest.zip"), got.sink());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), 200);
  // The redirect from latest.zip is followed, and the whole archive arrives.
  EXPECT_EQ(got.body.size(), archive_.size());
}

TEST_F(DownloadTest, ABodyThatStopsShortIsAnError) {
  HttpClient quick(std::chrono::milliseconds(800));
  DevFault trickle;
  trickle.trickleMs = 100;
  DevFault cut;
  cut.closeAfter = 100'000;
  // Each fault on the /app/desktop/ prefix stops the body short under the 800 ms client. The
  // status still reaches the sink, and the call ends with a non-empty error and a partial body.
  for (const auto& fault : {trickle, cut}) {
    service_.setFault("/app/desktop/", fault);
    Collected got;
    auto result = quick.download(url("Kestralon-0.2.11.zip"), got.sink());
    EXPECT_EQ(got.statuses, std::vector<int>{200});
    EXPECT_FALSE(result.ok());
    EXPECT_NE(result.error(), "");
    EXPECT_LT(got.body.size(), archive_.size());
  }
  // Faults are cleared so that the refusing sink gets a normal body; the fixed error text then
  // identifies the refusal.
  service_.clearFaults();
  Collected refusing;
  refusing.refuseAfter = 10;
  auto result = quick.download(url("Kestralon-0.2.11.zip"), refusing.sink());
  EXPECT_EQ(refusing.statuses, std::vector<int>{200});
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "the body could not be stored");
}

TEST_F(DownloadTest, NoAnswerIsAnErrorAndTellsTheSinkNothing) {
  HttpClient quick(std::chrono::milliseconds(800));
  DevFault slow;
  slow.delayMs = 2000;
  // The answer is delayed past the client's 800 ms, so the call fails before any status is
  // delivered to the sink.
  service_.setFault("/app/desktop/", slow);
  Collected got;
  auto result = quick.download(url("Kestralon-0.2.11.zip"), got.sink());
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error(), "");
  EXPECT_TRUE(got.statuses.empty());

  // The unclosed IPv6 bracket makes the URL malformed, so the call fails without any answer
  // reaching the sink.
  result = quick.download("http://[::1", got.sink());
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error(), "");
  EXPECT_TRUE(got.statuses.empty());
}

}  // namespace
}  // namespace kestralon
