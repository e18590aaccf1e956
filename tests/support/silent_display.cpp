#include "tests/support/silent_display.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestralon::test {

namespace {

// X clients reach display N over TCP at this port plus N.
constexpr int kFirstXPort = 6000;

}  // namespace

SilentDisplay::SilentDisplay() {
  for (int number = 10; number < 100 && fd_ < 0; ++number) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(kFirstXPort + number));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 8) == 0) {
      fd_ = fd;
      name_ = "127.0.0.1:" + std::to_string(number);
    } else {
      ::close(fd);
    }
  }
}

SilentDisplay::~SilentDisplay() {
  if (fd_ >= 0) ::close(fd_);
}

bool SilentDisplay::connected() const {
  // A connection waiting in the backlog makes the listener readable; it is never accepted, so
  // the client's handshake goes unanswered.
  pollfd waiting{fd_, POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 1;
}

}  // namespace kestralon::test
