// Sign-in and sign-out at the service.
#pragma once

#include <string>

#include "agent/base/result.h"

namespace kestralon {

// Trades e-mail and password for a session. On failure the error is the Spanish message to show
// the worker unchanged.
Status login(const std::string& email, const std::string& password);
// Ends the session at the service (when one is held) and locally, whatever the answer.
void logout();
// The operating-system text sent at sign-in: "macOS" and the product version.
std::string osModel();

}  // namespace kestralon
