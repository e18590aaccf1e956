/*
 * Builds one HttpRequest from the shared baseURL, the caller's path and token and an optional JSON
 * body, sends it through an HttpClient and turns the outcome into a CallResult. The overload
 * without a client forwards to the shared httpClient(), so both overloads send the same headers
 * and answer limit.
 */
#include "agent/api/call.h"

#include "agent/api/http_client.h"
#include "agent/api/json_write.h"
#include "agent/base/version.h"

namespace kestralon {

// Read at each call; the URL is this text followed directly by path.
std::string baseURL;

CallResult call(std::string_view method, std::string_view path, std::string_view token,
                const nlohmann::json* body, const Fields* out) {
  return call(httpClient(), method, path, token, body, out);
}

CallResult call(HttpClient& client, std::string_view method, std::string_view path,
                std::string_view token, const nlohmann::json* body, const Fields* out) {
  HttpRequest request;
  request.method = method;
  request.url = baseURL;
  request.url += path;
  // A body that cannot be encoded goes out empty.
  if (body) request.body = encodeJSON(*body).valueOr("");
  request.headers.push_back("Content-Type: application/json");
  request.headers.push_back("User-Agent: KestralonAgent/" + std::string(Version));
  if (!token.empty()) request.headers.push_back("Authorization: Bearer " + std::string(token));
  request.answerLimit = kAnswerLimit;

  auto sent = client.send(request);
  // A transport failure gives status 0 with the client's error text; an error status such as 404
  // comes back as an ordinary result.
  if (!sent.ok()) return {0, sent.error()};
  const HttpAnswer& answer = sent.value();
  if (out && !answer.body.empty()) decodeInto(answer.body, *out);
  return {answer.status, {}};
}

}  // namespace kestralon
