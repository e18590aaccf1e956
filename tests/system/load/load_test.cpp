// The sign-in page under a flood on the agent's own port, 127.0.0.1:47653: hundreds of
// connections that send nothing and clients that send their request a byte at a time, while a
// worker signs in with a browser's three requests. The page answers each within a second, the
// agent's threads, descriptors and memory stay bounded, and all of it is given back when the
// flood ends, flood after flood.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/server/http_exchange.h"
#include "tests/support/devservice.h"
#include "tests/support/running_agent.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 47653;
constexpr int kIdle = 300;
constexpr int kSlow = 100;
constexpr auto kFloodTime = 7s;  // past the server's 5 s waits, so dropped clients come back
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer keeps freed memory aside for a while and gives every thread caches of its
// own; its quarantine is made small for the agent so that memory given back shows.
constexpr bool kAddressSanitizer = true;
constexpr long kFloodMemoryKiB = 192 * 1024;
constexpr long kRoundGrowthKiB = 16 * 1024;
#else
constexpr bool kAddressSanitizer = false;
// What the flood may cost the agent in resident memory at its height, and what a second flood
// may leave behind beyond the first.
constexpr long kFloodMemoryKiB = 48 * 1024;
constexpr long kRoundGrowthKiB = 4 * 1024;
#endif

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// True when the server has closed the connection (or answered it).
bool closedByServer(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

// Idle connections and slow clients, kept up by a worker until the flood ends: a connection the
// server drops is made again, and each slow client sends one more byte every 50 ms.
class Flood {
 public:
  Flood(const std::string& pagePath, std::chrono::milliseconds length) {
    const std::string slowHeader =
        "GET " + pagePath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Relleno: " + std::string(4000, 'a');
    const std::string slowBody = "POST " + pagePath +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                 "application/x-www-form-urlencoded\r\nContent-Length: 4000\r\n\r\n"
                                 "email=" +
                                 std::string(3994, 'b');
    for (int i = 0; i < kIdle; ++i) idle_.push_back({connectTo(kPort), "", ""});
    for (int i = 0; i < kSlow; ++i) {
      const auto& script = i % 2 ? slowHeader : slowBody;
      slow_.push_back({connectTo(kPort), script, script});
    }
    driver_ = std::jthread([this, length](std::stop_token stop) {
      auto end = Clock::now() + length;
      while (!stop.stop_requested() && Clock::now() < end) {
        for (auto& client : idle_) keepUp(client);
        for (auto& client : slow_) {
          keepUp(client);
          if (client.fd >= 0 && !client.rest.empty() &&
              ::send(client.fd, client.rest.data(), 1, MSG_NOSIGNAL) == 1) {
            client.rest.erase(0, 1);
          }
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~Flood() {
    driver_.request_stop();
    if (driver_.joinable()) driver_.join();
    for (auto* clients : {&idle_, &slow_})
      for (auto& client : *clients)
        if (client.fd >= 0) ::close(client.fd);
  }

  void wait() { driver_.join(); }
  int open() const {
    int n = 0;
    for (const auto* clients : {&idle_, &slow_})
      for (const auto& client : *clients) n += client.fd >= 0;
    return n;
  }
  int remade() const { return remade_; }

 private:
  struct Client {
    int fd = -1;
    std::string rest;    // bytes still to send
    std::string script;  // the whole request
  };

  void keepUp(Client& client) {
    if (client.fd >= 0 && !closedByServer(client.fd)) return;
    if (client.fd >= 0) ::close(client.fd);
    client.fd = connectTo(kPort);
    client.rest = client.script;
    ++remade_;
  }

  std::vector<Client> idle_;
  std::vector<Client> slow_;
  std::atomic<int> remade_{0};
  std::jthread driver_;
};

struct Timed {
  test::Reply reply;
  Clock::duration took;
};

Timed timedExchange(const std::string& request) {
  auto start = Clock::now();
  auto reply = test::exchange(kPort, request, 10s);
  return {reply, Clock::now() - start};
}

std::string browserGet(const std::string& path) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1:47653\r\nUser-Agent: Mozilla/5.0\r\nAccept: "
         "text/html\r\nAccept-Language: es\r\nConnection: keep-alive\r\n\r\n";
}

class SignInUnderLoad : public testing::Test {
 protected:
  void SetUp() override {
    std::map<std::string, std::string> env{{"KESTRALON_API", service_.url()}};
    if (kAddressSanitizer) {
      const char* options = std::getenv("ASAN_OPTIONS");
      env["ASAN_OPTIONS"] = std::string(options ? options : "") + ":quarantine_size_mb=1";
    }
    agent_.emplace(env);
    path_ = agent_->pagePath();
    ASSERT_FALSE(path_.empty()) << agent_->describe();
  }

  // A browser's visit, sign-in and second visit, each answered within a second. A worker who is
  // signed in already sees the connected page first, and may sign in again.
  void signInWhileFlooded(bool signedIn) {
    auto visit = timedExchange(browserGet(path_));
    EXPECT_EQ(visit.reply.status, 200);
    EXPECT_NE(visit.reply.body.find(signedIn ? "Ya estás conectado" : "Conecta tu computadora"),
              std::string::npos);
    EXPECT_LT(visit.took, 1s);

    auto form = timedExchange(test::postRequest(path_, "application/x-www-form-urlencoded",
                                                "email=ana%40example.com&password=clave-ana"));
    EXPECT_EQ(form.reply.status, 200);
    EXPECT_NE(form.reply.body.find("Listo, Ana"), std::string::npos) << form.reply.body;
    EXPECT_LT(form.took, 1s);

    auto again = timedExchange(browserGet(path_));
    EXPECT_EQ(again.reply.status, 200);
    EXPECT_NE(again.reply.body.find("Ya estás conectado"), std::string::npos);
    EXPECT_LT(again.took, 1s);
    auto ms = [](Clock::duration d) {
      return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("page answers under the flood: visit %ld ms, sign-in %ld ms, visit %ld ms\n",
                ms(visit.took), ms(form.took), ms(again.took));
  }

  test::DevService service_{
      std::vector<test::DevAccount>{{"ana@example.com", "clave-ana", "Ana", "Norte"}}};
  std::optional<test::RunningAgent> agent_;
  std::string path_;
};

TEST_F(SignInUnderLoad, ThePageAnswersAndNothingIsKeptAfterTheFlood) {
  std::this_thread::sleep_for(500ms);
  auto quiet = test::holdingsOf(agent_->pid());

  std::vector<test::Holdings> after;
  for (int round = 0; round < 2; ++round) {
    test::Holdings peak;
    {
      Flood flood(path_, kFloodTime);
      std::this_thread::sleep_for(1s);
      EXPECT_GT(flood.open(), (kIdle + kSlow) * 9 / 10);
      signInWhileFlooded(round > 0);
      for (auto end = Clock::now() + 4s; Clock::now() < end; std::this_thread::sleep_for(250ms)) {
        auto now = test::holdingsOf(agent_->pid());
        peak.threads = std::max(peak.threads, now.threads);
        peak.files = std::max(peak.files, now.files);
        peak.residentKiB = std::max(peak.residentKiB, now.residentKiB);
      }
      flood.wait();
      EXPECT_GT(flood.remade(), 0) << "the server never dropped an idle client";
    }
    // Connections, their workers and their memory are given back; a second flood leaves no more
    // threads or descriptors behind than the first (waited for: the browser's kept-alive
    // connection and a report may still hold one for a moment).
    test::Holdings limit{quiet.threads + 2, quiet.files + 2, 0};
    if (round > 0) {
      limit.threads = std::min(limit.threads, after[0].threads);
      limit.files = std::min(limit.files, after[0].files);
    }
    test::Holdings settled;
    EXPECT_TRUE(test::eventually(
        [&] {
          settled = test::holdingsOf(agent_->pid());
          return settled.threads <= limit.threads && settled.files <= limit.files;
        },
        20s))
        << "threads " << settled.threads << " (quiet " << quiet.threads << "), descriptors "
        << settled.files << " (quiet " << quiet.files << ")";
    after.push_back(settled);
    std::printf(
        "round %d: quiet %d threads %d fds %ld KiB; peak %d threads %d fds %ld KiB; "
        "after %d threads %d fds %ld KiB\n",
        round, quiet.threads, quiet.files, quiet.residentKiB, peak.threads, peak.files,
        peak.residentKiB, settled.threads, settled.files, settled.residentKiB);
    EXPECT_LT(peak.residentKiB - quiet.residentKiB, kFloodMemoryKiB);
  }
  // Nor more memory.
  EXPECT_LE(after[1].residentKiB, after[0].residentKiB + kRoundGrowthKiB);
  EXPECT_TRUE(agent_->process().running());
}

}  // namespace
}  // namespace kestralon
