/*
 * Reads a test fault from a JSON object and carries it out on an httplib response. readFault fills
 * a Fault field by field, keeping defaults for absent keys. jsonOfSize and spoilStrings build bad
 * bodies, and resetConnection aborts the request's socket. deliver sends the Answer either at once
 * or through a content provider that trickles bytes one at a time or stops early at closeAfter.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "devservice/service.h"

namespace devservice {
namespace {

// Gives -1 for families other than IPv4 and IPv6, which then never matches a request port.
int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

template <typename T>
bool readNumber(const json& value, const char* key, T& out, std::string& error) {
  // An absent key is not an error and leaves out as it was, so the Fault's defaults stand.
  if (!value.contains(key)) return true;
  if (!value[key].is_number_integer()) {
    error = std::string(key) + ": an integer expected";
    return false;
  }
  out = value[key].get<T>();
  return true;
}

bool readFlag(const json& value, const char* key, bool& out, std::string& error) {
  if (!value.contains(key)) return true;
  if (!value[key].is_boolean()) {
    error = std::string(key) + ": true or false expected";
    return false;
  }
  out = value[key].get<bool>();
  return true;
}

bool fromHex(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2) return false;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]);
    int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

}  // namespace

bool readFault(const json& value, Fault& fault, std::string& error) {
  if (!value.is_object()) {
    error = "a fault is a JSON object";
    return false;
  }
  if (!readNumber(value, "delay_ms", fault.delayMs, error) ||
      !readFlag(value, "reset", fault.reset, error) ||
      !readNumber(value, "redirect_status", fault.redirectStatus, error) ||
      !readNumber(value, "status", fault.status, error) ||
      !readNumber(value, "repeat", fault.repeat, error) ||
      !readNumber(value, "json_bytes", fault.jsonBytes, error) ||
      !readFlag(value, "malformed", fault.malformed, error) ||
      !readFlag(value, "invalid_utf8", fault.invalidUtf8, error) ||
      !readNumber(value, "trickle_ms", fault.trickleMs, error) ||
      !readNumber(value, "close_after", fault.closeAfter, error)) {
    return false;
  }
  if (value.contains("redirect")) {
    if (!value["redirect"].is_string()) {
      error = "redirect: a URL expected";
      return false;
    }
    fault.redirect = value["redirect"].get<std::string>();
  }
  if (value.contains("body")) {
    if (!value["body"].is_string()) {
      error = "body: a text expected";
      return false;
    }
    fault.body = value["body"].get<std::string>();
  }
  // Checked after body, so body_hex replaces body when both are given.
  if (value.contains("body_hex")) {
    std::string bytes;
    if (!value["body_hex"].is_string() || !fromHex(value["body_hex"].get<std::string>(), bytes)) {
      error = "body_hex: hexadecimal digits expected";
      return false;
    }
    fault.body = bytes;
  }
  // A negative json_bytes turns the option off; 13 is the smallest size for which jsonOfSize
  // leaves room for at least one padding character.
  if (fault.repeat < 0 || (fault.jsonBytes >= 0 && fault.jsonBytes < 13)) {
    error = "repeat must not be negative, json_bytes at least 13";
    return false;
  }
  return true;
}

std::string jsonOfSize(long n) {
  const std::string head = "{\"token\":\"";
  const std::string tail = "\"}";
  // Pads the token with x to exactly n bytes: head is 10 bytes and tail 2, so n = 13 gives
  // {"token":"x"}; n must be at least 12.
  return head + std::string(static_cast<std::size_t>(n) - head.size() - tail.size(), 'x') + tail;
}

std::string spoilStrings(const std::string& body) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // Copies an escaped character whole, so an escaped quote does not end the string.
    if (inString && c == '\\') {
      out += c;
      if (i + 1 < body.size()) out += body[++i];
      continue;
    }
    if (c == '"') {
      if (inString) {
        auto next = body.find_first_not_of(" \t\r\n", i + 1);
        // A closing quote followed by a colon ends a key, which is left intact; every other string
        // gets byte 0xFF before its closing quote, so {"a":"b"} becomes {"a":"b\xFF"}.
        bool isKey = next != std::string::npos && body[next] == ':';
        if (!isKey) out += '\xFF';
      }
      inString = !inString;
    }
    out += c;
  }
  return out;
}

void resetConnection(const httplib::Request& request) {
  // The server library does not hand out its sockets: find ours by its two ports.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Caps the scan at 65536 descriptors even when the limit is higher or unlimited.
  int highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
  for (int fd = 3; fd < highest; ++fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t size = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) continue;
    size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    // Matches by the two ports alone and acts on the first descriptor whose local and peer ports
    // equal the request's.
    if (portOf(local) != request.local_port || portOf(peer) != request.remote_port) continue;
    // A zero linger timeout makes the eventual close discard unsent data and reset the connection;
    // shutdown stops both directions at once.
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    shutdown(fd, SHUT_RDWR);
    return;
  }
}

void deliver(const Answer& answer, const Fault& fault, httplib::Response& response) {
  response.status = answer.status;
  if (!answer.location.empty()) response.set_header("Location", answer.location);
  bool fromFile = !answer.file.empty();
  // Without a file, trickle or early close, the whole body is set in one piece.
  if (!fromFile && fault.trickleMs <= 0 && fault.closeAfter < 0) {
    response.set_content(answer.body, answer.type.c_str());
    return;
  }
  std::size_t size = answer.body.size();
  std::shared_ptr<std::ifstream> file;
  if (fromFile) {
    std::error_code error;
    size = static_cast<std::size_t>(std::filesystem::file_size(answer.file, error));
    file = std::make_shared<std::ifstream>(answer.file, std::ios::binary);
  }
  auto body = std::make_shared<std::string>(answer.body);
  long closeAfter = fault.closeAfter;
  int trickleMs = fault.trickleMs;
  response.set_content_provider(
      size, answer.type.c_str(),
      [body, file, closeAfter, trickleMs](std::size_t offset, std::size_t length,
                                          httplib::DataSink& sink) {
        // The declared size stays the full length, so stopping here leaves the client short: with
        // closeAfter 5, the first call sends bytes 0 to 4 and the next, at offset 5, returns
        // false.
        if (closeAfter >= 0 && offset >= static_cast<std::size_t>(closeAfter)) return false;
        std::size_t n = std::min<std::size_t>(length, 64 * 1024);
        if (trickleMs > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(trickleMs));
          // Trickling sends one byte per call, after each pause.
          n = 1;
        }
        if (closeAfter >= 0) n = std::min(n, static_cast<std::size_t>(closeAfter) - offset);
        std::string piece;
        if (file) {
          piece.resize(n);
          file->seekg(static_cast<std::streamoff>(offset));
          file->read(piece.data(), static_cast<std::streamsize>(n));
          // Shrinks to what was actually read; an empty read ends the stream.
          piece.resize(static_cast<std::size_t>(file->gcount()));
          if (piece.empty()) return false;
        } else {
          piece = body->substr(offset, n);
        }
        return sink.write(piece.data(), piece.size());
      });
}

}  // namespace devservice
