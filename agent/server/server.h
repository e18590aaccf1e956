// The local sign-in web server.
#pragma once

#include <string>

namespace kestralon {

// Serves the sign-in page on the instance listener; runs for the life of the process.
void serveLogin();
// Opens the sign-in page in the default browser once its address is known.
void openLogin();
// Hands an address to the system opener without waiting.
void openURL(const std::string& address);

}  // namespace kestralon
