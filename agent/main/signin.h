// Sign-in and sign-out at the service.
#pragma once

#include <optional>
#include <string>

namespace kestralon {

// Trades e-mail and password for a session. None on success; on failure the Spanish message to
// show the worker unchanged.
std::optional<std::string> login(const std::string& email, const std::string& password);
// Ends the session at the service (when one is held) and locally, whatever the answer.
void logout();
// The operating-system text sent at sign-in: "macOS" and the product version.
std::string osModel();

}  // namespace kestralon
