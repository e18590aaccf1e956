#include "agent/main/signin.h"

namespace kestralon {

// Sign-in comes with the service client.
std::optional<std::string> login(const std::string&, const std::string&) {
  return "Sin conexión. Revisa tu internet e intenta de nuevo.";
}
void logout() {}
std::string osModel() { return "macOS"; }

}  // namespace kestralon
