/*
 * Talks HTTP/1.1 to a loopback server over a plain socket, so tests see exactly the bytes the
 * server sends. exchange connects and sends the whole request, then reads. It stops once
 * replyLength finds the header plus Content-Length bytes, when the server closes, or at the time
 * limit; parse then splits the text into status, lower-case headers and body. StalledClient keeps
 * a socket open after a partial request, so a test can see when the server gives up on it.
 */
#include "tests/server/http_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace kestralon::test {
namespace {

// Returns -1 when either the socket or the connect fails, which callers treat as no connection.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

Reply parse(const std::string& raw) {
  Reply reply;
  auto end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  std::size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    auto next = raw.find("\r\n", line);
    auto text = raw.substr(line, next - line);
    auto colon = text.find(':');
    auto value = text.substr(colon + 1);
    // Only leading spaces are stripped from a value; the multimap keeps repeated headers.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace(lower(text.substr(0, colon)), value);
    line = next + 2;
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

// The length of a whole reply once its header has arrived; none before.
std::optional<std::size_t> replyLength(const std::string& raw, bool head) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  auto reply = parse(raw.substr(0, end + 4));
  auto length = reply.header("content-length");
  // With the blank line found at index 100 and Content-Length 5, the whole reply is 104 + 5 = 109
  // bytes; after HEAD, or with no length, only the header counts.
  return end + 4 + (head || length.empty() ? 0 : std::stoul(length));
}

}  // namespace

std::string Reply::header(const std::string& lowerName) const {
  auto found = headers.find(lowerName);
  return found == headers.end() ? std::string() : found->second;
}

Reply exchange(int port, const std::string& request, std::chrono::seconds limit) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  // The request may be larger than the socket buffers while the server is already answering.
  sendAll(fd, request);
  // A HEAD reply announces the length of a body it never sends, so that length must not be waited
  // for.
  bool head = request.starts_with("HEAD ");
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto length = replyLength(raw, head);
    if (length && raw.size() >= *length) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed on each turn, so the whole read stays within limit.
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    // A poll timeout or error ends reading, and whatever arrived so far is parsed.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse(raw);
}

std::string postRequest(const std::string& target, const std::string& contentType,
                        const std::string& body, const std::string& method) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!contentType.empty()) request += "Content-Type: " + contentType + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return request + body;
}

// A failed connect leaves fd_ at -1, so connected is false and nothing is sent.
StalledClient::StalledClient(int port, const std::string& sent) : fd_(connectTo(port)) {
  if (fd_ >= 0 && !sent.empty()) sendAll(fd_, sent);
}

StalledClient::~StalledClient() {
  if (fd_ >= 0) ::close(fd_);
}

// With a zero timeout, poll only checks: the socket is readable once the server has sent bytes or
// closed it.
bool StalledClient::givenUp() {
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

}  // namespace kestralon::test
