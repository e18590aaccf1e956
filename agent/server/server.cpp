#include "agent/server/server.h"

namespace kestralon {

// The sign-in page comes later.
void serveLogin() {}
void openLogin() {}
void openURL(const std::string&) {}

}  // namespace kestralon
