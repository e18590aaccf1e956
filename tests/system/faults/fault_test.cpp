// Faults of the service and of the road to it, one row each, tried on a real report against the
// development service: the outcome in the state, the time the report took, and the stored
// session afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "agent/api/call.h"
#include "agent/api/creds.h"
#include "agent/api/http_client.h"
#include "agent/api/records.h"
#include "agent/main/beacon.h"
#include "agent/main/entry.h"
#include "agent/main/signin.h"
#include "agent/main/state.h"
#include "agent/platform/platform.h"
#include "tests/support/agent_state.h"
#include "tests/support/devservice.h"
#include "tests/support/fake_keychain.h"
#include "tests/support/result_check.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::DevFault;
using test::DevService;

const test::DevAccount kAna{"ana@example.com", "clave-ana", "Ana", "Norte"};
constexpr std::size_t kMiB = 1'048'576;

// The store, with a hook that runs inside the first removal of an item: a row can place a sign-in
// exactly there, while a refused report is clearing the store.
class HookedKeychain : public test::FakeKeychain {
 public:
  Status remove(const std::string& service, const std::string& account) override {
    if (auto hook = std::exchange(onRemove, nullptr)) hook();
    return FakeKeychain::remove(service, account);
  }
  std::function<void()> onRemove;
};

// What one row sets up: the service with Ana signed in, and the other services a row may start.
struct Road {
  DevService service{std::vector<test::DevAccount>{kAna}};
  std::optional<DevService> other;   // another host
  std::optional<DevService> secure;  // https
  std::string token;                 // Ana's session, in the state and in the store
  std::shared_ptr<HookedKeychain> keychain;
  std::optional<CallResult> frame;  // what the request frame gave, for the rows that use it

  void beaconFault(const DevFault& fault) { service.setFault("/agent/beacon", fault); }
};

// The state a report leaves.
struct Outcome {
  std::string lastErr;
  bool accepted = false;  // lastOK set
  bool open = false;
  bool signedIn = true;
};

struct Row {
  std::string name;
  std::function<void(Road&)> arrange;  // the fault; may point baseURL elsewhere
  Outcome want;
  bool sessionKept = true;       // the stored session is still there afterwards
  bool newSession = false;       // a sign-in meanwhile replaced it: the store holds the new one
  Clock::duration within;        // every report of the row ends within this time...
  Clock::duration atLeast = 0s;  // ...and, where a time limit must strike, not before it
  int reports = 1;
  // Through the request frame with a client that trusts the service's own certificate: the
  // process-wide client trusts only the system's roots. The frame's result goes to Road::frame
  // and leaves the state alone.
  bool throughTLSFrame = false;
  std::function<void(Road&)> afterwards = {};  // checks of the row's own
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

// A body of exactly size bytes that opens the shift when it is read whole.
std::string openingBody(std::size_t size) {
  const std::string head = R"({"open":true,"pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

DevFault answering(int status, std::string body) {
  DevFault fault;
  fault.status = status;
  fault.body = std::move(body);
  return fault;
}

// A loopback port on which nothing listens.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

const Outcome kNoAnswer{"Sin conexión", false, false, true};
const Outcome kAcceptedClosed{"", true, false, true};
const Outcome kAcceptedOpen{"", true, true, true};
constexpr auto kLimit = HttpClient::kLimit;
// Room for the service's own pace and a loaded machine around the 30 s limit.
constexpr auto kSlack = 5s;

std::vector<Row> rows() {
  std::vector<Row> table;
  table.push_back({.name = "name_that_does_not_resolve",
                   .arrange = [](Road&) { baseURL = "http://kestralon.invalid"; },
                   .want = kNoAnswer,
                   .within = kLimit + kSlack});
  table.push_back(
      {.name = "connection_refused",
       .arrange = [](Road&) { baseURL = "http://127.0.0.1:" + std::to_string(closedPort()); },
       .want = kNoAnswer,
       .within = 5s});
  table.push_back({.name = "accepts_and_never_answers",
                   .arrange =
                       [](Road& road) {
                         DevFault silent;
                         silent.delayMs = 45'000;
                         road.beaconFault(silent);
                       },
                   .want = kNoAnswer,
                   .within = kLimit + kSlack,
                   .atLeast = kLimit - 1s});
  table.push_back({.name = "header_then_a_body_that_trickles_past_the_limit",
                   .arrange =
                       [](Road& road) {
                         auto fault = answering(200, openingBody(100));
                         fault.trickleMs = 500;
                         road.beaconFault(fault);
                       },
                   .want = kAcceptedClosed,
                   .within = kLimit + kSlack,
                   .atLeast = kLimit - 1s});
  table.push_back({.name = "reset_before_the_answer",
                   .arrange =
                       [](Road& road) {
                         DevFault reset;
                         reset.reset = true;
                         road.beaconFault(reset);
                       },
                   .want = kNoAnswer,
                   .within = 5s});
  table.push_back({.name = "reset_mid_body",
                   .arrange =
                       [](Road& road) {
                         auto fault = answering(200, openingBody(64));
                         fault.closeAfter = 20;
                         road.beaconFault(fault);
                       },
                   .want = kAcceptedClosed,
                   .within = 5s});
  table.push_back(
      {.name = "answer_of_1_MiB_and_1_byte",
       .arrange = [](Road& road) { road.beaconFault(answering(200, openingBody(kMiB + 1))); },
       .want = kAcceptedClosed,
       .within = 10s});
  table.push_back(
      {.name = "answer_of_exactly_1_MiB",
       .arrange = [](Road& road) { road.beaconFault(answering(200, openingBody(kMiB))); },
       .want = kAcceptedOpen,
       .within = 10s});
  table.push_back({.name = "1_MiB_of_nested_brackets",
                   .arrange =
                       [](Road& road) {
                         road.beaconFault(answering(
                             200, std::string(kMiB / 2, '[') + std::string(kMiB / 2, ']')));
                       },
                   .want = kAcceptedClosed,
                   .within = 10s});
  table.push_back({.name = "1_MiB_of_nested_objects",
                   .arrange =
                       [](Road& road) {
                         const std::string open = R"({"open":)";
                         auto depth = (kMiB - 4) / (open.size() + 1);
                         std::string body;
                         for (std::size_t i = 0; i < depth; ++i) body += open;
                         body += "true";
                         body += std::string(depth, '}');
                         road.beaconFault(answering(200, body));
                       },
                   .want = kAcceptedClosed,
                   .within = 10s});
  table.push_back({.name = "redirect_loop",
                   .arrange =
                       [](Road& road) {
                         DevFault loop;
                         loop.redirect = road.service.url() + "/agent/beacon";
                         loop.redirectStatus = 307;
                         road.beaconFault(loop);
                       },
                   .want = kNoAnswer,
                   .within = 10s});
  table.push_back({.name = "redirect_to_another_host",
                   .arrange =
                       [](Road& road) {
                         road.other.emplace();
                         road.other->setFault("/agent/beacon", answering(200, R"({"open":true})"));
                         DevFault away;
                         away.redirect = "http://localhost:" + std::to_string(road.other->port()) +
                                         "/agent/beacon";
                         away.redirectStatus = 307;
                         road.beaconFault(away);
                       },
                   .want = kAcceptedOpen,
                   .within = 10s,
                   .afterwards =
                       [](Road& road) {
                         auto first = road.service.lastRequest("/agent/beacon");
                         auto followed = road.other->lastRequest("/agent/beacon");
                         ASSERT_TRUE(first && followed);
                         EXPECT_EQ(first->header("Authorization"), "Bearer " + road.token);
                         // The report itself follows; the token stays with the first host.
                         EXPECT_EQ(followed->method, "POST");
                         EXPECT_EQ(followed->headerCount("Authorization"), 0);
                       }});
  table.push_back({.name = "https_to_http_redirect",
                   .arrange =
                       [](Road& road) {
                         road.other.emplace();
                         test::DevServiceOptions options;
                         options.tls = true;
                         road.secure.emplace(options);
                         DevFault down;
                         down.redirect = "http://127.0.0.1:" + std::to_string(road.other->port()) +
                                         "/agent/beacon";
                         down.redirectStatus = 307;
                         road.secure->setFault("/agent/beacon", down);
                         baseURL = road.secure->url();
                       },
                   .want = {"", false, false, true},
                   .within = 10s,
                   .throughTLSFrame = true,
                   .afterwards =
                       [](Road& road) {
                         // No answer at all: a followed redirect would bring the http service's.
                         ASSERT_TRUE(road.frame.has_value());
                         EXPECT_TRUE(road.frame->failed());
                         EXPECT_EQ(road.frame->status, 0);
                         ASSERT_TRUE(road.secure->lastRequest("/agent/beacon").has_value());
                         EXPECT_FALSE(road.other->lastRequest("/agent/beacon").has_value());
                       }});
  table.push_back(
      {.name = "storm_of_500",
       .arrange = [](Road& road) { road.beaconFault(answering(500, R"({"open":true})")); },
       .want = {"Error del servidor (500)", false, false, true},
       .within = 5s,
       .reports = 100,
       .afterwards =
           [](Road& road) {
             // The storm passes: the next report is accepted as if nothing happened.
             road.service.clearFaults();
             beacon(road.token);
             std::lock_guard guard(state.lock);
             EXPECT_EQ(state.lastErr, "");
             EXPECT_NE(state.lastOK, std::chrono::system_clock::time_point{});
           }});
  // The report's 401 is applied to the state of its moment, which by then holds the new session:
  // the fresh sign-in is lost, in the store too, though the service still knows it.
  // The 401 refuses the session the report carried, which the new sign-in has replaced; the
  // sign-in is placed inside the clearing of the store, the latest moment it can land.
  table.push_back({.name = "401_during_a_report_while_signing_in_again",
                   .arrange =
                       [](Road& road) {
                         DevFault refused;
                         refused.status = 401;
                         road.beaconFault(refused);
                         road.keychain->onRemove = [] {
                           EXPECT_TRUE(test::succeeded(login(kAna.email, kAna.password)));
                         };
                       },
                   .want = {"", false, false, true},
                   .newSession = true,
                   .within = 10s,
                   .afterwards =
                       [](Road& road) {
                         EXPECT_FALSE(road.keychain->onRemove) << "no sign-in was placed";
                         EXPECT_EQ(road.service.sessions().size(), 2u);
                         std::lock_guard guard(state.lock);
                         EXPECT_EQ(state.user, "Ana");
                         EXPECT_NE(state.token, road.token);
                       }});
  return table;
}

class Fault : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    test::resetState();
    keychain_ = std::make_shared<HookedKeychain>();
    auto services = platform::services();
    services.keychain = keychain_;
    platform::installServices(services);
    road_.emplace();
    road_->keychain = keychain_;
    baseURL = road_->service.url();
    ASSERT_TRUE(test::succeeded(login(kAna.email, kAna.password)));
    state.wake.wait();
    std::lock_guard guard(state.lock);
    road_->token = state.token;
  }
  void TearDown() override {
    road_.reset();
    test::resetState();
    platform::installServices(platform::linuxServices());
  }

  // One report as the loop sends it, or through the frame for https.
  void report(const Row& row) {
    if (!row.throughTLSFrame) return beacon(road_->token);
    HttpClient tls(HttpClient::kLimit, road_->secure->certFile());
    nlohmann::json body = {{"version", "0.2.10"}};
    BeaconAnswer answer;
    auto out = fields(answer);
    road_->frame = call(tls, "POST", "/agent/beacon", road_->token, &body, &out);
  }

  std::shared_ptr<HookedKeychain> keychain_;
  std::optional<Road> road_;
};

TEST_P(Fault, TheReportEndsInTimeWithItsOutcomeAndTheSessionAsKept) {
  const Row& row = GetParam();
  row.arrange(*road_);
  for (int i = 0; i < row.reports; ++i) {
    auto start = Clock::now();
    report(row);
    auto took = Clock::now() - start;
    EXPECT_LE(took, row.within) << "report " << i;
    EXPECT_GE(took, row.atLeast) << "report " << i;
  }

  Outcome now;
  {
    std::lock_guard guard(state.lock);
    now = {state.lastErr, state.lastOK != std::chrono::system_clock::time_point{}, state.open,
           !state.token.empty()};
  }
  EXPECT_EQ(now.lastErr, row.want.lastErr);
  EXPECT_EQ(now.accepted, row.want.accepted);
  EXPECT_EQ(now.open, row.want.open);
  EXPECT_EQ(now.signedIn, row.want.signedIn);
  auto stored = loadCreds().token;
  if (row.newSession) {
    std::lock_guard guard(state.lock);
    EXPECT_EQ(stored, state.token);
  } else {
    EXPECT_EQ(stored, row.sessionKept ? road_->token : "");
  }
  if (row.afterwards) row.afterwards(*road_);
}

INSTANTIATE_TEST_SUITE_P(Service, Fault, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace kestralon
