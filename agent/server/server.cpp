#include "agent/server/server.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "agent/api/bounded_server.h"
#include "agent/api/instance.h"
#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/main/state.h"
#include "agent/platform/platform.h"
#include "agent/server/connection_tasks.h"
#include "agent/server/form.h"
#include "agent/server/pages.h"

namespace kestralon {
namespace {

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

// The connection hands the library a little more than a whole form, for a chunked coding's framing.
static_assert(kFormLimit < kBodyLimit);

const std::string kPageAddress = "http://127.0.0.1:" + std::to_string(kInstancePort) + "/";

bool hasBody(const Request& req) {
  return req.has_header("Transfer-Encoding") ||
         req.get_header_value<std::uint64_t>("Content-Length") > 0;
}

// Reads the request body, keeping it in kept when given. Fails when the body is longer than the
// form limit or could not be read: the rest is left unread, and the connection ends after the
// answer.
Status readBody(const Request& req, const ContentReader* reader, std::string* kept) {
  // A request without a length or a transfer coding has no body.
  if (reader == nullptr || !hasBody(req)) return {};
  if (kept != nullptr) {
    // One allocation of the announced size at most, never a series of doublings.
    kept->reserve(
        std::min<std::uint64_t>(req.get_header_value<std::uint64_t>("Content-Length"), kFormLimit));
  }
  std::size_t total = 0;
  auto receive = [&](const char* data, std::size_t size) {
    total += size;
    if (total > kFormLimit) return false;
    if (kept != nullptr) kept->append(data, size);
    return true;
  };
  // The library splits multipart bodies itself and hands over only the parts' contents.
  bool read = req.is_multipart_form_data()
                  ? (*reader)([](const httplib::MultipartFormData&) { return true; }, receive)
                  : (*reader)(receive);
  if (total > kFormLimit) return fail("a body longer than the form limit");
  if (!read) return fail("a body that could not be read");
  return {};
}

void replaceHeader(Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.set_header(name, value);
}

void answerInvalidForm(Response& res) {
  replaceHeader(res, "Content-Type", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.status = 400;
  res.body = "formulario inválido\n";
}

// The form fields of a POST, from its body only; fails when the form cannot be parsed.
Result<FormFields> postedForm(const Request& req, const ContentReader* reader) {
  auto type = mediaType(req.get_header_value("Content-Type"));
  bool encoded = type.ok() && type.value() == "application/x-www-form-urlencoded";
  std::string body;
  auto complete = readBody(req, reader, encoded ? &body : nullptr);
  if (!type.ok()) return fail(type.error());
  auto query = req.target.find('?');
  if (query != std::string::npos) {
    if (auto inQuery = parseForm(req.target.substr(query + 1)); !inQuery.ok()) {
      return fail(inQuery.error());
    }
  }
  if (!encoded) return FormFields{};
  if (!complete.ok()) return fail(complete.error());
  return parseForm(body);
}

std::string field(const FormFields& fields, const std::string& name) {
  auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
}

void answerPage(const Request& req, Response& res, const ContentReader* reader,
                const SignIn& signIn) {
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_header("Cache-Control", "no-store");
  std::string token, user;
  {
    std::lock_guard guard(state.lock);
    token = state.token;
    user = state.user;
  }
  std::string body;
  if (req.method == "POST") {
    auto fields = postedForm(req, reader);
    if (!fields.ok()) return answerInvalidForm(res);
    std::string email(trimSpace(field(fields.value(), "email")));
    auto signedIn = signIn(email, field(fields.value(), "password"));
    body = signedIn.ok() ? doneHTML() : formHTML(email, signedIn.error());
  } else {
    // A body sent with another method is never read: the connection ends after the answer.
    body = token.empty() ? formHTML("", "") : connectedHTML(user);
  }
  res.status = 200;
  res.body = page(body);
}

// Methods that the library hands to route handlers; the rest reach the page before routing.
bool routedMethod(const std::string& method) {
  static const std::array<std::string, 7> routed = {"GET",    "HEAD",  "POST",   "PUT",
                                                    "DELETE", "PATCH", "OPTIONS"};
  return std::find(routed.begin(), routed.end(), method) != routed.end();
}

}  // namespace

Result<std::string> makePageToken() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail("no secure random source");
  }
  return toHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void serveOn(BoundedServer& server, const std::string& token, SignIn signIn) {
  const std::string route = "/" + token;
  auto plain = [signIn](const Request& req, Response& res) {
    answerPage(req, res, nullptr, signIn);
  };
  auto withBody = [signIn](const Request& req, Response& res, const ContentReader& reader) {
    answerPage(req, res, &reader, signIn);
  };
  server.Get(route, plain);  // also HEAD
  server.Options(route, plain);
  server.Post(route, withBody);
  server.Put(route, withBody);
  server.Patch(route, withBody);
  server.Delete(route, withBody);
  server.set_pre_routing_handler([route, plain](const Request& req, Response& res) {
    if (req.path == route) {
      if (routedMethod(req.method)) return HandlerResponse::Unhandled;
      plain(req, res);
      return HandlerResponse::Handled;
    }
    // Any other path is not found. The library would read a body sent there whole before saying
    // so, and would refuse a method it has no routes for with 400.
    if (!hasBody(req) && routedMethod(req.method)) return HandlerResponse::Unhandled;
    res.status = 404;
    return HandlerResponse::Handled;
  });
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr failure) {
    std::string what = "desconocida";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      what = error.what();
    } catch (...) {
    }
    logLine("servidor web: excepción: " + what);
    res.status = 500;
  });
  // The page loads a web font from another host: its secret address must not leave in a Referer.
  server.set_post_routing_handler(
      [](const Request&, Response& res) { res.set_header("Referrer-Policy", "no-referrer"); });
  server.new_task_queue = [] { return new ConnectionTasks(); };
  server.listen_after_bind();
}

void serveLogin(const SignIn& signIn) {
  auto made = makePageToken();
  // Without a secure random source the page would be guessable: no page at all.
  if (!made.ok()) return;
  const auto& token = made.value();
  auto address = kPageAddress + token;
  {
    std::lock_guard guard(state.lock);
    state.loginURL = address;
  }
  if (!instanceListener) return;
  // The log (0600 in a 0700 folder) is where a worker whose browser never opened finds the page.
  logLine("login en " + address);
  serveOn(*instanceListener, token, signIn);
}

void openLogin() {
  std::string address;
  {
    std::lock_guard guard(state.lock);
    address = state.loginURL;
  }
  if (!address.empty()) openURL(address);
}

void openURL(const std::string& address) {
  // Not reported: a page that cannot be opened leaves no trace.
  static_cast<void>(platform::services().commands->start("open", {address}));
}

}  // namespace kestralon
