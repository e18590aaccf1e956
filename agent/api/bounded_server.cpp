#include "agent/api/bounded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

namespace kestralon {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 16 << 10;
// Longer than any method in use; a longer first word is left to the library to refuse.
constexpr std::size_t kMethodLimit = 32;

// The methods the library parses itself; it refuses any other before routing.
bool knownMethod(std::string_view method) {
  static constexpr std::string_view known[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                               "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(std::begin(known), std::end(known), method) != std::end(known);
}

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int waitFor(int sock, short events, int ms) {
  pollfd entry{sock, events, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, ms);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

int millis(time_t seconds, time_t micros) {
  return static_cast<int>(seconds * 1000 + micros / 1000);
}

void addressOf(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(sock, raw, &size) : ::getsockname(sock, raw, &size)) != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// A connection's socket as the library reads and writes it, with the library's own waits.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(socket_t sock, int readMs, int writeMs)
      : sock_(sock), readMs_(readMs), writeMs_(writeMs) {}

  bool is_readable() const override {
    return start_ < buffer_.size() || waitFor(sock_, POLLIN, readMs_) > 0;
  }
  bool is_writable() const override { return waitFor(sock_, POLLOUT, writeMs_) > 0; }

  ssize_t read(char* out, size_t size) override {
    if (overrun_) return 0;
    if (start_ == buffer_.size()) {
      auto got = fill();
      if (got <= 0) return got;
    }
    auto count = std::min(size, buffer_.size() - start_);
    count = head_ ? headBytes(count) : bodyBytes(count);
    if (count == 0) return 0;
    std::copy_n(buffer_.data() + start_, count, out);
    start_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* data, size_t size) override {
    if (waitFor(sock_, POLLOUT, writeMs_) <= 0) return -1;
    ssize_t sent;
    do {
      sent = ::send(sock_, data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // True once a request's first byte, or the end of the connection, is there within the wait.
  bool awaitRequest(int ms) const {
    return start_ < buffer_.size() || waitFor(sock_, POLLIN, ms) > 0;
  }

  // Starts a request's head; a method unknown to the library is read as GET and named later.
  void beginRequest() {
    head_ = true;
    headSize_ = bodySize_ = lineSize_ = lines_ = 0;
    previous_ = '\0';
    method_.clear();
    std::size_t end;
    while ((end = buffer_.find_first_of(" \r\n", start_)) == std::string::npos &&
           buffer_.size() - start_ <= kMethodLimit && fill() > 0) {
    }
    if (end == std::string::npos || end == start_ || end - start_ > kMethodLimit) return;
    std::string_view word(buffer_.data() + start_, end - start_);
    if (knownMethod(word) || !std::all_of(word.begin(), word.end(), tokenChar)) return;
    method_ = word;
    buffer_.replace(start_, word.size(), "GET");
  }

  // The request's own method when the library was given another.
  const std::string& method() const { return method_; }
  bool overrun() const { return overrun_; }
  bool buffered() const { return start_ < buffer_.size(); }

  // Ends the connection. With drain, what the client still sends is read and dropped for a while
  // first: closing on unread bytes resets the connection, and the client may lose the answer.
  void end(bool drain) {
    if (drain) {
      ::shutdown(sock_, SHUT_WR);
      auto until = Clock::now() + std::chrono::milliseconds(kLingerMs);
      char scratch[kReadSize];
      for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0 || waitFor(sock_, POLLIN, static_cast<int>(left)) <= 0) break;
        auto got = ::recv(sock_, scratch, sizeof scratch, 0);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
      }
    }
    ::shutdown(sock_, SHUT_RDWR);
    ::close(sock_);
  }

 private:
  // Reads what has arrived into the buffer: the count, 0 at the end, -1 on an error or time-out.
  ssize_t fill() {
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    if (waitFor(sock_, POLLIN, readMs_) <= 0) return -1;
    auto old = buffer_.size();
    buffer_.resize(old + kReadSize);
    ssize_t got;
    do {
      got = ::recv(sock_, buffer_.data() + old, kReadSize, 0);
    } while (got < 0 && errno == EINTR);
    buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    return got;
  }

  // How many of the next bytes belong to the head within its limits; stops at the head's end.
  std::size_t headBytes(std::size_t count) {
    std::size_t taken = 0;
    while (taken < count) {
      if (headSize_ == kHeadLimit || lines_ > kHeaderLines + 1) {
        overrun_ = true;
        break;
      }
      char c = buffer_[start_ + taken++];
      ++headSize_;
      ++lineSize_;
      if (c == '\n') {
        // The library ends the head at the first line after the request line that is only CRLF.
        bool blank = lines_ > 0 && lineSize_ == 2 && previous_ == '\r';
        ++lines_;
        lineSize_ = 0;
        if (blank) {
          head_ = false;
          break;
        }
      }
      previous_ = c;
    }
    return taken;
  }

  std::size_t bodyBytes(std::size_t count) {
    count = std::min(count, kBodyLimit - bodySize_);
    if (count == 0) overrun_ = true;
    bodySize_ += count;
    return count;
  }

  socket_t sock_;
  int readMs_, writeMs_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool head_ = true;
  bool overrun_ = false;
  std::size_t headSize_ = 0, bodySize_ = 0, lineSize_ = 0, lines_ = 0;
  char previous_ = '\0';
  std::string method_;
};

bool carriesBody(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

}  // namespace

bool BoundedServer::process_and_close_socket(socket_t sock) {
  BoundedStream stream(sock, millis(read_timeout_sec_, read_timeout_usec_),
                       millis(write_timeout_sec_, write_timeout_usec_));
  bool answered = false, drain = false;
  for (auto count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
    if (!stream.awaitRequest(millis(keep_alive_timeout_sec_, 0))) break;
    stream.beginRequest();
    bool parsed = false, body = false, closed = false;
    answered = process_request(stream, count == 1, closed, [&](httplib::Request& req) {
      parsed = true;
      if (!stream.method().empty()) req.method = stream.method();
      body = carriesBody(req);
      // A body is read only as far as its handler wants: the answer says the connection ends.
      if (body) {
        req.headers.erase("Connection");
        req.headers.emplace("Connection", "close");
      }
    });
    if (!parsed || body || stream.overrun()) {
      drain = true;
      break;
    }
    if (!answered || closed) break;
  }
  stream.end(drain);
  return answered;
}

}  // namespace kestralon
