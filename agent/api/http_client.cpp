#include "agent/api/http_client.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "agent/api/curl_library.h"

namespace kestralon {
namespace {

constexpr long kMaxRedirects = 10;
constexpr std::size_t kIdleHandles = 8;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// A method is an HTTP token.
bool validMethod(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Checks the URL before anything is sent; the scheme it starts with, or why it is refused.
Result<std::string> checkURL(const CurlLibrary& curl, const std::string& url) {
  if (url.find('\0') != std::string::npos) return fail("invalid URL: contains a NUL byte");
  std::string scheme;
  CURLU* parsed = curl.url();
  CURLUcode code = curl.url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  char* part = nullptr;
  if (code == CURLUE_OK) code = curl.url_get(parsed, CURLUPART_SCHEME, &part, 0);
  if (code == CURLUE_OK) {
    scheme = part;
    curl.free(part);
  }
  curl.url_cleanup(parsed);
  if (code != CURLUE_OK) {
    return fail(std::string("invalid URL \"") + url + "\": " + curl.url_strerror(code));
  }
  if (scheme != "http" && scheme != "https") {
    return fail("unsupported protocol scheme \"" + scheme + "\"");
  }
  return scheme;
}

// What one transfer saw.
struct Exchange {
  const CurlLibrary* curl = nullptr;
  CURL* handle = nullptr;
  std::function<bool(std::string_view)> onBody;
  bool blockHasLocation = false;
  bool answered = false;  // the final answer's header has arrived
  int status = 0;
};

// Tells a header block that curl will follow (a 3xx with a Location) and 1xx blocks apart from
// the final answer's, so that a time-out after the final header still counts as an answer.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (exchange->answered) return size * count;
  if (line.starts_with("HTTP/")) {
    exchange->blockHasLocation = false;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    exchange->curl->easy_getinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &code);
    bool followed = code >= 300 && code < 400 && exchange->blockHasLocation;
    if (code >= 200 && !followed) {
      exchange->answered = true;
      exchange->status = static_cast<int>(code);
    }
  } else if (startsWithNoCase(line, "location:")) {
    auto value = line.substr(9);
    exchange->blockHasLocation = value.find_first_not_of(" \t\r\n") != std::string_view::npos;
  }
  return size * count;
}

std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  if (!exchange->onBody(std::string_view(data, size * count))) return 0;
  return size * count;
}

CURLcode addRoots(CURL*, void* context, void* user) {
  auto* roots = static_cast<const std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
  for (X509* root : *roots) X509_STORE_add_cert(store, root);
  return CURLE_OK;
}

std::vector<X509*> readRoots(const std::string& path) {
  std::vector<X509*> roots;
  if (path.empty()) return roots;
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return roots;
  while (X509* root = PEM_read_X509(file, nullptr, nullptr, nullptr)) roots.push_back(root);
  std::fclose(file);
  return roots;
}

// The request's header lines; the list is the caller's to free once the transfer has ended.
curl_slist* headerList(const CurlLibrary& curl, const std::vector<std::string>& lines) {
  curl_slist* headers = nullptr;
  for (const auto& line : lines) headers = curl.slist_append(headers, line.c_str());
  // Headers curl would add by itself: none beyond the caller's.
  headers = curl.slist_append(headers, "Accept:");
  headers = curl.slist_append(headers, "Expect:");
  return headers;
}

void setMethod(const CurlLibrary& curl, CURL* handle, const HttpRequest& request) {
  const std::string& method = request.method;
  if (method == "GET" && !request.body) {
    curl.easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !request.body) {
    curl.easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    // POST as curl's own method keeps a browser's turn to GET on 301, 302 and 303.
    if (method == "POST" || request.body) {
      std::string_view body = request.body ? std::string_view(*request.body) : "";
      curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl.easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    }
    if (method != "POST") curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// What the request itself asks: its URL, method, headers and body. The header list it returns
// is the caller's to free once the transfer has ended.
curl_slist* setRequest(const CurlLibrary& curl, CURL* handle, const HttpRequest& request) {
  curl_slist* headers = headerList(curl, request.headers);
  curl.easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  setMethod(curl, handle, request);
  return headers;
}

}  // namespace

struct HttpClient::Impl {
  const CurlLibrary* curl = nullptr;  // none when the library cannot be loaded...
  std::string unloaded;               // ...and why
  std::chrono::milliseconds limit;
  std::vector<X509*> extraRoots;
  std::mutex lock;
  std::vector<CURL*> idle;

  // Whether transfers can run, and why not.
  Status usable() const {
    if (curl == nullptr) return fail(unloaded);
    return {};
  }

  CURL* take() {
    {
      std::lock_guard guard(lock);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        // Keeps the handle's live connections and caches; forgets every option.
        curl->easy_reset(handle);
        return handle;
      }
    }
    return curl->easy_init();
  }

  void give(CURL* handle) {
    std::lock_guard guard(lock);
    if (idle.size() < kIdleHandles) {
      idle.push_back(handle);
    } else {
      curl->easy_cleanup(handle);
    }
  }

  // Runs one transfer; the curl result with the exchange's record of what arrived.
  CURLcode perform(const HttpRequest& request, Exchange& exchange, const std::string& scheme,
                   std::string& error) {
    CURL* handle = take();
    if (!handle) {
      error = "could not make a transfer handle";
      return CURLE_FAILED_INIT;
    }
    char message[CURL_ERROR_SIZE] = {};
    curl->easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(handle, CURLOPT_ERRORBUFFER, message);
    setRules(handle, scheme);
    curl_slist* headers = setRequest(*curl, handle, request);
    listen(handle, exchange);
    CURLcode code = run(handle, exchange, message, error);
    curl->slist_free_all(headers);
    give(handle);
    return code;
  }

  // The client's own rules, the same for every exchange but for the scheme it starts on.
  void setRules(CURL* handle, const std::string& scheme) const {
    curl->easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl->easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Once on https, never back to plain http.
    curl->easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR,
                      scheme == "https" ? "https" : "http,https");
    curl->easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl->easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Credentials stay with the first host, port and scheme.
    curl->easy_setopt(handle, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl->easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl->easy_setopt(handle, CURLOPT_PROXY, "");
    if (!extraRoots.empty()) {
      curl->easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, addRoots);
      curl->easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &extraRoots);
    }
  }

  // What arrives goes to the exchange.
  void listen(CURL* handle, Exchange& exchange) const {
    exchange.curl = curl;
    exchange.handle = handle;
    curl->easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl->easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl->easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBodyBytes);
    curl->easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
  }

  // The transfer itself, on a handle whose options are all set; message is its error buffer.
  CURLcode run(CURL* handle, Exchange& exchange, const char* message, std::string& error) const {
    CURLcode code = curl->easy_perform(handle);
    if (code != CURLE_OK) error = message[0] ? message : curl->easy_strerror(code);
    // The header hook may have taken the last block for a redirect that curl did not follow;
    // the finished transfer's own status stands then.
    if (code == CURLE_OK && !exchange.answered) {
      long status = 0;
      curl->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      exchange.answered = true;
      exchange.status = static_cast<int>(status);
    }
    return code;
  }
};
HttpClient::HttpClient(std::chrono::milliseconds limit, std::string extraRootCA)
    : impl_(std::make_unique<Impl>()) {
  auto library = curlLibrary();
  impl_->curl = library.valueOr(nullptr);
  impl_->unloaded = library.error();
  impl_->limit = limit;
  impl_->extraRoots = readRoots(extraRootCA);
}

HttpClient::~HttpClient() {
  for (CURL* handle : impl_->idle) impl_->curl->easy_cleanup(handle);
  for (X509* root : impl_->extraRoots) X509_free(root);
}

Result<HttpAnswer> HttpClient::send(const HttpRequest& request) {
  if (!validMethod(request.method)) return fail("invalid method \"" + request.method + "\"");
  for (const auto& line : request.headers) {
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("invalid header line \"" + line.substr(0, line.find(':')) + "\"");
    }
  }
  if (auto ready = impl_->usable(); !ready.ok()) return fail(ready.error());
  auto scheme = checkURL(*impl_->curl, request.url);
  if (!scheme.ok()) return fail(scheme.error());
  HttpAnswer answer;
  Exchange exchange;
  exchange.onBody = [&](std::string_view bytes) {
    std::size_t room = request.answerLimit - answer.body.size();
    answer.body.append(bytes.substr(0, room));
    return bytes.size() <= room;
  };
  std::string error;
  CURLcode code = impl_->perform(request, exchange, scheme.value(), error);
  if (code != CURLE_OK && !exchange.answered) return fail(error);
  // A failure while reading the body is not reported: the part read so far is the answer.
  answer.status = exchange.status;
  return answer;
}

Result<int> HttpClient::download(const std::string& url, const DownloadSink& sink) {
  if (auto ready = impl_->usable(); !ready.ok()) return fail(ready.error());
  auto checked = checkURL(*impl_->curl, url);
  if (!checked.ok()) return fail(checked.error());
  const std::string& scheme = checked.value();
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  Exchange exchange;
  // How far the sink has gone with the answer; the outcome follows from it alone.
  enum class Taken { untold, reading, declined, refused };
  Taken taken = Taken::untold;
  auto tell = [&] {
    taken = sink.onStatus(exchange.status) ? Taken::reading : Taken::declined;
    return taken == Taken::reading;
  };
  exchange.onBody = [&](std::string_view bytes) {
    if (taken == Taken::untold && !tell()) return false;
    if (sink.onBody(bytes)) return true;
    taken = Taken::refused;
    return false;
  };
  std::string error;
  CURLcode code = impl_->perform(request, exchange, scheme, error);
  if (!exchange.answered) return fail(error);
  // An answer with no body byte has not been told yet.
  if (taken == Taken::untold) tell();
  switch (taken) {
    case Taken::declined:
      return exchange.status;
    case Taken::refused:
      return fail("the body could not be stored");
    default:
      if (code != CURLE_OK) return fail(error);
      return exchange.status;
  }
}

HttpClient& httpClient() {
  // Never destroyed: workers may still be mid-request while the process ends.
  static HttpClient* client = new HttpClient();
  return *client;
}

}  // namespace kestralon
