// The one request frame for the service's JSON API.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/api/json_read.h"

namespace kestralon {

class HttpClient;

// Bytes of an answer's body that are read at most.
inline constexpr std::size_t kAnswerLimit = 1'048'576;

struct CallResult {
  int status = 0;     // the answer's HTTP status; 0 when error is set
  std::string error;  // set only when no answer arrived

  bool failed() const { return !error.empty(); }
};

// The prefix of every service request URL, fixed at early start-up.
extern std::string baseURL;

// Sends method baseURL+path with the agent's headers (Authorization only for a non-empty token),
// the body encoded as JSON when given, reads at most 1 MiB of the answer and decodes it into out
// when given and non-empty. Returns the status for every answer; an error only without one.
CallResult call(std::string_view method, std::string_view path, std::string_view token,
                const nlohmann::json* body, const Fields* out);

// The same frame through another client (tests use one with a shorter time limit).
CallResult call(HttpClient& client, std::string_view method, std::string_view path,
                std::string_view token, const nlohmann::json* body, const Fields* out);

}  // namespace kestralon
