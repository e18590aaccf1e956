// Bodies of 64 MiB sent to the running agent's port, as any web page can send them with a fetch:
// the agent holds no more than a form's worth of them while they arrive, keeps nothing of them
// afterwards, and never reads them as further requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/server/http_exchange.h"
#include "tests/support/devservice.h"
#include "tests/support/running_agent.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBody = 64 << 20;
#if defined(__SANITIZE_ADDRESS__)
constexpr long kDuringKiB = 96 * 1024, kAfterKiB = 24 * 1024;
#else
constexpr long kDuringKiB = 32 * 1024, kAfterKiB = 8 * 1024;
#endif

// Sends the head and then kBody bytes of the letter a, as far as the agent takes them.
void sendHuge(const std::string& head) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47653);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string piece(1 << 20, 'a');
    bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    for (std::size_t sent = 0; open && sent < kBody; sent += piece.size()) {
      open = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == ssize_t(piece.size());
    }
    char answer[4096];
    while (open && ::recv(fd, answer, sizeof answer, 0) > 0) {
    }
  }
  ::close(fd);
}

class LargeBodies : public testing::Test {
 protected:
  void SetUp() override {
    agent_.emplace(std::map<std::string, std::string>{{"KESTRALON_API", service_.url()}});
    path_ = agent_->pagePath();
    ASSERT_FALSE(path_.empty()) << agent_->describe();
  }

  long resident() { return test::holdingsOf(agent_->pid()).residentKiB; }

  test::DevService service_;
  std::optional<test::RunningAgent> agent_;
  std::string path_;
};

TEST_F(LargeBodies, AreNeitherHeldNorKept) {
  auto head = [](const std::string& method, const std::string& target, const std::string& type) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:47653\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  };
  const std::string encoded = "application/x-www-form-urlencoded";
  struct Case {
    std::string name, head;
  };
  const Case cases[] = {
      {"POST to an unknown path", head("POST", "/otra", encoded)},
      {"form POST to the page", head("POST", path_, encoded)},
      {"GET of the page with a body", head("GET", path_, "text/plain")},
  };
  std::this_thread::sleep_for(500ms);
  for (const auto& c : cases) {
    auto before = resident();
    std::atomic<bool> done = false;
    std::thread sender([&] {
      sendHuge(c.head);
      done = true;
    });
    long peak = before;
    while (!done) {
      peak = std::max(peak, resident());
      std::this_thread::sleep_for(5ms);
    }
    sender.join();
    long after = resident();
    EXPECT_TRUE(test::eventually([&] { return (after = resident()) - before <= kAfterKiB; }, 10s))
        << c.name << ": " << before << " KiB before, " << after << " KiB after";
    EXPECT_LE(peak - before, kDuringKiB) << c.name << ": " << before << " KiB before";
    std::printf("%s: %ld KiB before, peak %+ld KiB, after %+ld KiB\n", c.name.c_str(), before,
                peak - before, after - before);
    // The page goes on answering.
    EXPECT_EQ(test::exchange(47653, "GET " + path_ + " HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  }
}

}  // namespace
}  // namespace kestralon
