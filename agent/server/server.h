// The local sign-in web server.
#pragma once

#include <functional>
#include <string>

#include "agent/base/result.h"

namespace kestralon {

class BoundedServer;

// Opens the sign-in page in the default browser once its address is known.
void openLogin();
// Hands an address to the system opener without waiting.
void openURL(const std::string& address);

// Trades e-mail and password for a session; on failure the error is the message to show.
using SignIn = std::function<Status(const std::string& email, const std::string& password)>;

// Serves the sign-in page on the instance listener, signing in through signIn; runs for the life
// of the process.
void serveLogin(const SignIn& signIn);

// The largest URL-encoded form body that is read, in bytes.
inline constexpr std::size_t kFormLimit = 10 << 20;

// 32 lower-case hexadecimal digits from 16 secure random bytes; fails when the source does.
Result<std::string> makePageToken();

// Serves the page at "/" + token on an already bound server until the server stops.
void serveOn(BoundedServer& server, const std::string& token, SignIn signIn);

}  // namespace kestralon
