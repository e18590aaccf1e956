// The sign-in page server over real loopback HTTP, on a port of its own.
#include "agent/server/server.h"

#include "agent/api/bounded_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "agent/base/log.h"
#include "agent/base/paths.h"
#include "agent/main/state.h"
#include "agent/server/pages.h"
#include "tests/server/http_exchange.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;
using Call = std::pair<std::string, std::string>;

// A fixed page token of 32 lower-case hex digits, the same form the last test requires of
// makePageToken. The page lives only at kRoute, which is '/' followed by the token.
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kRoute = "/" + kToken;
const std::string kEncoded = "application/x-www-form-urlencoded";
// The error that the default sign-in fails with. Expected pages are built with formHTML and this
// text.
const std::string kRefused = "Correo o contraseña incorrectos.";

// Writes the session under state.lock, the lock the server's workers take to read it. An empty
// token counts as signed out, and TearDown uses that to start each test signed out.
void setSession(const std::string& token, const std::string& user, const std::string& org) {
  std::lock_guard guard(state.lock);
  state.token = token;
  state.user = user;
  state.org = org;
}

// Runs serveOn on its own thread against a free loopback port. Every sign-in the server asks for
// is recorded in calls_ and then handed to signIn_.
class PageServer : public testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen by the system; a failed bind gives no positive port and stops the test
    // here.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] {
      serveOn(server_, kToken, [this](const std::string& email, const std::string& password) {
        // The callback is copied under mutex_ and called outside it. A slow or throwing sign-in
        // therefore never holds the lock that calls() and answerWith need. The call is recorded
        // before it runs, so it counts even when it throws.
        SignIn signIn;
        {
          std::lock_guard guard(mutex_);
          calls_.emplace_back(email, password);
          signIn = signIn_;
        }
        return signIn(email, password);
      });
    });
    // serveOn starts on another thread, so requests wait until the server reports running; a first
    // request could otherwise find no listener yet.
    ASSERT_TRUE(test::eventually([&] { return server_.is_running(); }));
  }

  // stop comes before join: the thread is still inside serveOn until the server stops.
  void TearDown() override {
    server_.stop();
    thread_.join();
    setSession("", "", "");
  }

  test::Reply send(const std::string& request) { return test::exchange(port_, request); }
  // A bare request line with Host and no body. The method argument lets the same helper send HEAD,
  // OPTIONS or TRACE.
  test::Reply get(const std::string& target, const std::string& method = "GET") {
    return send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  test::Reply post(const std::string& body, const std::string& contentType = kEncoded,
                   const std::string& target = kRoute) {
    return send(test::postRequest(target, contentType, body));
  }

  // Returns a copy taken under the lock, so the test checks a snapshot while workers may still
  // append.
  std::vector<Call> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  // The server's workers read it: set under the lock, which the race detector can follow where
  // it cannot follow the request that a socket carries.
  void answerWith(SignIn signIn) {
    std::lock_guard guard(mutex_);
    signIn_ = std::move(signIn);
  }

  BoundedServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  // Until a test calls answerWith, each sign-in fails with kRefused, so a post shows the form with
  // that error.
  SignIn signIn_ = [](const std::string&, const std::string&) -> Status { return fail(kRefused); };
};

// The page answers only at the exact path, for any method that is a token. An escape that decodes
// to a plain letter still matches, but case changes, extra or dot segments, encoded slashes and
// NUL give 404. Since PATCH with a form also gets 200 without a sign-in, only POST signs in.
TEST_F(PageServer, OneExactRouteForEveryMethod) {
  struct Case {
    std::string request;
    int status;
  };
  auto line = [](const std::string& method, const std::string& target) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  };
  const Case cases[] = {
      {line("GET", kRoute), 200},
      {line("HEAD", kRoute), 200},
      {line("OPTIONS", kRoute), 200},
      {line("TRACE", kRoute), 200},
      {test::postRequest(kRoute, "", "", "PUT"), 200},
      {test::postRequest(kRoute, kEncoded, "email=a", "PATCH"), 200},
      {test::postRequest(kRoute, "", "", "DELETE"), 200},
      {line("GET", kRoute + "?email=x"), 200},
      // Letters written as escapes are still the same path.
      {line("GET", "/0123456789abcdef0123456789abcde%66"), 200},
      {line("GET", "/"), 404},
      {line("GET", kRoute + "/"), 404},
      {line("GET", kRoute + "0"), 404},
      {line("GET", "/0123456789ABCDEF0123456789ABCDEF"), 404},
      {line("GET", "/" + kToken.substr(1)), 404},
      {line("GET", "/" + kRoute), 404},
      {line("GET", "/." + kRoute), 404},
      {line("GET", "/x/.." + kRoute), 404},
      {line("GET", "/%2E" + kRoute), 404},
      {line("GET", "/%2F" + kToken), 404},
      {line("GET", kRoute + "%2F"), 404},
      {line("GET", kRoute + "%00"), 404},
      {line("HEAD", "/favicon.ico"), 404},
      {test::postRequest("/", kEncoded, "email=a&password=b"), 404},
      // Beyond the library's own limit for forms it reads itself.
      {test::postRequest("/other", kEncoded, std::string(20000, 'a')), 404},
      // Methods the library has no routes for, or does not know at all.
      {line("BREW", kRoute), 200},
      {line("PROPFIND", kRoute), 200},
      {line("M-SEARCH", kRoute), 200},
      {line("TRACE", "/other"), 404},
      {line("PROPFIND", "/other"), 404},
      {line("PROPFIND", kRoute + "/"), 404},
      // A method is a token: anything else is no request line.
      {line("GE(T", kRoute), 400},
      {line("G\x01T", kRoute), 400},
  };
  // Each case goes out on its own connection. The failure message shows just the request line.
  for (const auto& c : cases) {
    auto reply = send(c.request);
    EXPECT_EQ(reply.status, c.status) << c.request.substr(0, c.request.find('\r'));
  }
  EXPECT_TRUE(calls().empty());
}

// Everything the server sends on one connection that first carries the given bytes, read until it
// closes the connection.
std::string wholeConversation(int port, const std::string& sent) {
  // A raw socket shows every byte the server writes, including answers to pipelined requests. The
  // 15 s receive time-out ends the read loop when the server keeps the connection open. A failed
  // connect or send gives an empty string, which counts as no answer.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size())) {
    char buffer[4096];
    // Reads until recv returns 0 when the server closes, or fails on the time-out.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, n);
  }
  ::close(fd);
  return received;
}

// Counts each place where "HTTP/1.1 " starts, body text included. Searching again from at + 1
// finds the next one, so two pipelined 200 answers count 2.
int answersIn(const std::string& conversation) {
  int answers = 0;
  for (auto at = conversation.find("HTTP/1.1 "); at != std::string::npos;
       at = conversation.find("HTTP/1.1 ", at + 1)) {
    ++answers;
  }
  return answers;
}

// The second request rides in the body. Were the body parsed as a new request, the conversation
// would hold two answers, so each case must show exactly one answer and Connection: close.
TEST_F(PageServer, ABodyTheServerDoesNotReadEndsTheConnection) {
  // Were the unread body read as the next request, this one would be answered too.
  const std::string smuggled = "GET " + kRoute + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string name, request;
  };
  const Case cases[] = {
      {"GET with a body", test::postRequest(kRoute, "", smuggled, "GET")},
      {"OPTIONS with a body", test::postRequest(kRoute, "", smuggled, "OPTIONS")},
      {"PUT on the page", test::postRequest(kRoute, kEncoded, smuggled, "PUT")},
      {"POST elsewhere", test::postRequest("/other", kEncoded, smuggled)},
      {"unknown method", test::postRequest(kRoute, "", smuggled, "PROPFIND")},
      {"chunked GET",
       "GET " + kRoute + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled},
  };
  for (const auto& c : cases) {
    auto conversation = wholeConversation(port_, c.request);
    EXPECT_EQ(answersIn(conversation), 1) << c.name << "\n" << conversation;
    EXPECT_NE(conversation.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
  }
  // Without a body the connection goes on to the next request.
  EXPECT_EQ(answersIn(wholeConversation(
                port_, smuggled + "GET " + kRoute + " HTTP/1.1\r\nConnection: close\r\n\r\n")),
            2);
}

// Each request carries a second GET after its head. Two answers mean the connection went on, and
// one means it closed after the refusal.
TEST_F(PageServer, HeadsBeyondTheBoundsEndTheConnection) {
  auto headers = [](std::size_t count, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      text += "X-" + std::to_string(i) + ": " + std::string(size, 'a') + "\r\n";
    }
    return text;
  };
  auto request = [&](const std::string& head) {
    return "GET " + kRoute + " HTTP/1.1\r\n" + head + "\r\n" + "GET " + kRoute +
           " HTTP/1.1\r\n\r\n";
  };
  struct Case {
    std::string name, sent;
    int status;
    int answers;
  };
  const Case cases[] = {
      {"100 header lines", request(headers(kHeaderLines, 10)), 200, 2},
      {"101 header lines", request(headers(kHeaderLines + 1, 10)), 400, 1},
      {"lines that never end", "GET " + kRoute + " HTTP/1.1\r\nX: " + std::string(1 << 20, 'a'),
       400, 1},
      {"a head over 64 KiB", request(headers(9, 8000)), 400, 1},
      {"a request line over 64 KiB", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n", 414,
       1},
  };
  for (const auto& c : cases) {
    auto conversation = wholeConversation(port_, c.sent);
    EXPECT_EQ(answersIn(conversation), c.answers) << c.name;
    // The first 12 bytes are "HTTP/1.1 " and the three status digits, so this checks the first
    // answer's status.
    EXPECT_EQ(conversation.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name;
  }
  // After every refusal, a plain visit is still served.
  EXPECT_EQ(get(kRoute).status, 200);
}

// setupLog sends the log to agente.log in dataDir(). The thrown text must appear there and not in
// the reply, and logToStderr sends the log back to stderr for later tests.
TEST_F(PageServer, AFailingHandlerIsAnsweredWith500AndLogged) {
  setupLog();
  answerWith([](const std::string&, const std::string&) -> Status {
    throw std::runtime_error("sin memoria");
  });
  auto reply = post("email=a&password=b");
  EXPECT_EQ(reply.status, 500);
  // The library would name the exception to the client.
  EXPECT_EQ(reply.count("exception_what"), 0u);
  auto log = test::readFile(dataDir() + "/agente.log");
  EXPECT_NE(log.find(" servidor web: excepción: sin memoria\n"), std::string::npos) << log;
  logToStderr();
}

// Signed out, GET, OPTIONS, TRACE and even PUT with a form body get the empty form. HEAD gets 200
// with no body, and none of them signs in.
TEST_F(PageServer, EveryMethodButPostShowsTheFormWhileSignedOut) {
  auto form = page(formHTML("", ""));
  for (const auto& method : {"GET", "OPTIONS", "TRACE"}) {
    EXPECT_EQ(get(kRoute, method).body, form) << method;
  }
  EXPECT_EQ(send(test::postRequest(kRoute, kEncoded, "email=a&password=b", "PUT")).body, form);
  auto head = get(kRoute, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_TRUE(calls().empty());
}

TEST_F(PageServer, HeadersOfEveryAnswer) {
  struct Case {
    std::string name;
    test::Reply reply;
    int status;
  };
  // Each reply is fetched while the array is built, in this order, before any check runs. cases[3]
  // below relies on that order.
  const Case cases[] = {
      {"page", get(kRoute), 200},
      {"head", get(kRoute, "HEAD"), 200},
      {"sign-in", post("email=a&password=b"), 200},
      {"invalid form", post("email=%zz"), 400},
      {"not found", get("/"), 404},
      {"not found with a body", post("email=a", kEncoded, "/nada"), 404},
      {"request line too long", get(kRoute + "?" + std::string(9000, 'a')), 414},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, c.status);
    EXPECT_EQ(c.reply.count("referrer-policy"), 1u);
    EXPECT_EQ(c.reply.header("referrer-policy"), "no-referrer");
    if (c.status == 200) {
      EXPECT_EQ(c.reply.count("content-type"), 1u);
      EXPECT_EQ(c.reply.header("content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(c.reply.header("cache-control"), "no-store");
    }
  }
  // The invalid-form answer is plain text with nosniff, unlike the HTML pages.
  auto& invalid = cases[3].reply;
  EXPECT_EQ(invalid.body, "formulario inválido\n");
  EXPECT_EQ(invalid.count("content-type"), 1u);
  EXPECT_EQ(invalid.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(invalid.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(invalid.header("cache-control"), "no-store");
}

// Credentials in the query are ignored. With an empty body the sign-in gets two empty strings, and
// the body's values win over the query's.
TEST_F(PageServer, FieldsComeFromTheBodyOnly) {
  post("", kEncoded, kRoute + "?email=ana%40x.mx&password=pw");
  post("email=body%40x.mx&password=b", kEncoded, kRoute + "?email=query%40x.mx&password=q");
  EXPECT_EQ(calls(), (std::vector<Call>{{"", ""}, {"body@x.mx", "b"}}));
}

// The email loses its spaces, tab and newline, whether they are written as '+', %20, %09 or %0A.
// The password keeps its leading space and trailing tab.
TEST_F(PageServer, AFailedSignInShowsTheTrimmedEmailAndTheError) {
  auto reply = post("email=+%20ana%40x.mx%09%0A+&password=+pass+word%09");
  EXPECT_EQ(calls(), (std::vector<Call>{{"ana@x.mx", " pass word\t"}}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, page(formHTML("ana@x.mx", kRefused)));
  EXPECT_NE(reply.body.find("value=\"ana@x.mx\""), std::string::npos);
}

// The sign-in sets the session the way a real one does. The success page greets the first word of
// the user name, and a later visit shows the connected page.
TEST_F(PageServer, ASuccessfulSignInShowsTheSuccessPage) {
  answerWith([](const std::string&, const std::string&) {
    state.set([](AgentState& s) {
      s.token = "nuevo";
      s.user = "Ana María López";
      s.org = "Acme & Cía";
    });
    return Status();
  });
  auto reply = post("email=ana%40x.mx&password=pw");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, page(doneHTML()));
  EXPECT_NE(reply.body.find("<h1>Listo, Ana</h1>"), std::string::npos);
  // Signed in now: a visit shows the connected page.
  EXPECT_EQ(get(kRoute).body, page(connectedHTML("Ana María López")));
}

// An existing session does not skip sign-in: the post still calls it, and the refusal shows the
// form.
TEST_F(PageServer, APostWhileSignedInSignsInAgain) {
  setSession("viejo", "Ana", "Acme");
  auto reply = post("email=otra%40x.mx&password=pw");
  EXPECT_EQ(calls(), (std::vector<Call>{{"otra@x.mx", "pw"}}));
  EXPECT_EQ(reply.body, page(formHTML("otra@x.mx", kRefused)));
}

// Only the token decides: with the same user but an empty token, a visit shows the empty form.
TEST_F(PageServer, AVisitShowsTheConnectedPageWhileSignedInAndTheFormAfterwards) {
  setSession("t", "Ana <b>María</b> López", "Acme");
  EXPECT_EQ(get(kRoute).body, page(connectedHTML("Ana <b>María</b> López")));
  setSession("", "Ana <b>María</b> López", "Acme");
  EXPECT_EQ(get(kRoute).body, page(formHTML("", "")));
}

TEST_F(PageServer, FormsThatCannotBeReadGetTheInvalidFormAnswer) {
  struct Case {
    std::string contentType, body, target;
  };
  // A bad escape in the query is refused even though query fields are never used. The last body is
  // "email=" (6 bytes) plus kFormLimit - 5 bytes, one byte over the limit.
  const Case cases[] = {
      {kEncoded, "email=%zz&password=x", kRoute},
      {kEncoded, "email=a%", kRoute},
      {kEncoded, "%", kRoute},
      {kEncoded + "; charset=utf-8", "email=a&password=%G0", kRoute},
      {"text/plain; charset", "email=a", kRoute},
      {"/", "email=a", kRoute},
      {"text/plain; charset=\"utf-8", "", kRoute},
      {kEncoded, "email=a&password=b", kRoute + "?x=%zz"},
      {kEncoded, "email=" + std::string(kFormLimit - 5, 'a'), kRoute},
  };
  for (const auto& c : cases) {
    auto reply = post(c.body, c.contentType, c.target);
    EXPECT_EQ(reply.status, 400) << c.contentType << " " << c.body.substr(0, 30) << " " << c.target;
    EXPECT_EQ(reply.body, "formulario inválido\n");
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(PageServer, AChunkedFormOverTheLimitGetsTheInvalidFormAnswer) {
  std::string request = "POST " + kRoute +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kEncoded +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Ten chunks of 1 MiB make the limit; one byte more is over it.
  std::string chunk(1 << 20, 'a');
  // Each chunk is 0x100000 = 1 048 576 bytes, so ten chunks come to 10 MiB. The final one-byte
  // chunk goes over the limit, and the connection is then closed.
  for (int i = 0; i < 10; ++i) request += "100000\r\n" + chunk + "\r\n";
  request += "1\r\na\r\n0\r\n\r\n";
  auto reply = send(request);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.header("connection"), "close");
  EXPECT_TRUE(calls().empty());
}

// Bodies that are not url-encoded forms are not parsed. The sign-in still runs with two empty
// strings, even when a multipart body is over kFormLimit.
TEST_F(PageServer, BodiesOfOtherTypesReadAsEmptyFields) {
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\nana@x.mx\r\n--b--\r\n";
  struct Case {
    std::string contentType, body;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=b", multipart},
      {"text/plain", "email=ana%40x.mx&password=pw"},
      {"", "email=ana%40x.mx&password=pw"},
      {"application/json", "%"},
      {"multipart/form-data; boundary=b", std::string(kFormLimit + 1, 'a')},
  };
  for (const auto& c : cases) {
    auto reply = post(c.body, c.contentType);
    EXPECT_EQ(reply.status, 200) << c.contentType;
    EXPECT_EQ(reply.body, page(formHTML("", kRefused))) << c.contentType;
  }
  EXPECT_EQ(calls(), std::vector<Call>(std::size(cases), Call{"", ""}));
}

TEST_F(PageServer, AFormOfExactlyTheLimitIsRead) {
  // "email=" is 6 bytes, so the body is exactly kFormLimit and is read, while the case with one
  // byte more is refused.
  auto email = std::string(kFormLimit - 6, 'a');
  auto reply = post("email=" + email);
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].first, email);
}

// Escaped bytes that are not valid UTF-8 reach the sign-in as raw bytes. Only '<' is turned into
// an entity in the form's value.
TEST_F(PageServer, InvalidUtf8IsPassedOnUnchanged) {
  auto reply = post("email=%FF%FEana%3C&password=%C3");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(calls(), (std::vector<Call>{{"\xff\xfe"
                                         "ana<",
                                         "\xc3"}}));
  EXPECT_NE(reply.body.find("value=\"\xff\xfe"
                            "ana&lt;\""),
            std::string::npos);
}

// Without Content-Length the body counts as empty, and the answer comes at once instead of after
// waiting for a body.
TEST_F(PageServer, APostWithoutALengthHasAnEmptyBodyAndIsAnsweredAtOnce) {
  auto start = std::chrono::steady_clock::now();
  auto reply = test::exchange(
      port_,
      "POST " + kRoute + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kEncoded + "\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(calls(), (std::vector<Call>{{"", ""}}));
  // Well below the library's 5 s read time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// A 9000-byte query gives 414 and a 9000-byte header gives 400. A request line without a version
// gives 400, and the page is still served afterwards.
TEST_F(PageServer, RequestsBeyondTheLibraryLimitsAreRefusedAndThePageGoesOn) {
  EXPECT_EQ(get(kRoute + "?" + std::string(9000, 'a')).status, 414);
  EXPECT_EQ(send("GET " + kRoute +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n")
                .status,
            400);
  EXPECT_EQ(send("GET " + kRoute + "\r\n\r\n").status, 400);
  EXPECT_EQ(get(kRoute).status, 200);
}

// One client sends nothing and one stops mid-header. A third is still served within 4 s, and both
// stalled ones are closed within 20 s.
TEST_F(PageServer, AStalledClientDoesNotBlockAnotherAndIsDropped) {
  test::StalledClient silent(port_, "");
  test::StalledClient halfway(port_, "POST " + kRoute + " HTTP/1.1\r\nContent-Le");
  ASSERT_TRUE(silent.connected() && halfway.connected());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(kRoute).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The library's default time-outs (5 s) end the wait for both.
  EXPECT_TRUE(test::eventually([&] { return silent.givenUp(); }, 20s));
  EXPECT_TRUE(test::eventually([&] { return halfway.givenUp(); }, 20s));
}

TEST_F(PageServer, MoreStalledClientsThanWorkersOnlyDelayThePage) {
  std::vector<std::unique_ptr<test::StalledClient>> stalled;
  // Two more idle connections than the library's worker count. The page must still be answered.
  for (unsigned i = 0; i < CPPHTTPLIB_THREAD_POOL_COUNT + 2; ++i) {
    stalled.push_back(std::make_unique<test::StalledClient>(port_, ""));
  }
  EXPECT_EQ(get(kRoute).status, 200);
}

TEST(PageToken, IsThirtyTwoLowerCaseHexadecimalDigitsAndNewEachTime) {
  // valueOr gives an empty string on failure, which fails the pattern below.
  auto first = makePageToken().valueOr("");
  auto second = makePageToken().valueOr("");
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
  EXPECT_TRUE(std::regex_match(second, std::regex("[0-9a-f]{32}"))) << second;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace kestralon
