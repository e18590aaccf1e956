// Raw HTTP/1.1 exchanges with a loopback server, byte for byte.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace kestralon::test {

struct Reply {
  int status = 0;                                   // 0 when no status line arrived
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lowerName) const;
  std::size_t count(const std::string& lowerName) const { return headers.count(lowerName); }
};

// Sends the request to 127.0.0.1:port and reads one reply: its header and as many bytes as its
// Content-Length gives (none after HEAD), or until the server closes the connection.
Reply exchange(int port, const std::string& request,
               std::chrono::seconds limit = std::chrono::seconds(30));

// A request with a Content-Length body; no Content-Type header when contentType is empty.
std::string postRequest(const std::string& target, const std::string& contentType,
                        const std::string& body, const std::string& method = "POST");

// A connection that sends the given bytes, if any, and then nothing more.
class StalledClient {
 public:
  StalledClient(int port, const std::string& sent);
  ~StalledClient();
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // True once the server has stopped waiting for the rest: it answered or closed the connection.
  bool givenUp();

 private:
  int fd_ = -1;
};

}  // namespace kestralon::test
