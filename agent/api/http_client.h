// The process's one HTTP client, on libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/result.h"

namespace kestralon {

struct HttpRequest {
  std::string method;                // "GET", "POST", ...
  std::string url;                   // absolute http or https URL
  std::vector<std::string> headers;  // "Name: value" lines
  std::optional<std::string> body;   // none: the request has no body
  // Bytes of the answer's body read at most; the rest is not read.
  std::size_t answerLimit = std::numeric_limits<std::size_t>::max();
};

struct HttpAnswer {
  int status = 0;    // the final answer's status
  std::string body;  // the body as far as it was read (a failure while reading is not an error)
};

// Takes a download's answer as it arrives.
struct DownloadSink {
  // Called once with the status when the final answer's header has arrived, before any body
  // byte; false: read no body.
  std::function<bool(int status)> onStatus;
  // Called with each piece of the body in order; false stops the transfer.
  std::function<bool(std::string_view bytes)> onBody;
};

// Safe to use from several threads at once; each exchange runs on its own curl handle, and idle
// handles keep their connections for the next one. Redirects are followed (at most 10, http and
// https only, never from https to http); Authorization goes only to the first host, port and
// scheme. Certificates are always verified against the system's roots. No cookies are kept, no
// proxy is taken from the environment.
class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kLimit{30'000};

  // limit bounds each whole exchange: connecting, redirects, and the body to its end.
  // extraRootCA names a PEM file whose certificates are trusted beside the system's roots (for
  // tests with a server certificate of their own).
  explicit HttpClient(std::chrono::milliseconds limit = kLimit, std::string extraRootCA = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange; fails only when no answer arrived. An unparsable method or URL, or a scheme
  // other than http and https, fails and sends nothing. When the limit strikes after the final
  // answer's header arrived, the status is returned with the part of the body read so far.
  Result<HttpAnswer> send(const HttpRequest& request);

  // A plain GET of a full URL with no headers of the agent's, streaming the body to the sink.
  // The final answer's status, once the body has reached its end or the sink has declined it;
  // otherwise why not: no answer arrived, or the body stopped short (the time limit, a broken
  // connection, or the sink refusing a piece).
  Result<int> download(const std::string& url, const DownloadSink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The one process-wide client: 30 s limit, the system's roots only.
HttpClient& httpClient();

}  // namespace kestralon
