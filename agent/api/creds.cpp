#include "agent/api/creds.h"

#include "agent/main/log.h"
#include "agent/main/paths.h"

namespace kestralon {

// The keychain and the file come with the session store; until then nothing is kept.
std::string credFile() { return joinPath(dataDir(), "sesion"); }
Session loadCreds() { return {}; }
void saveCreds(const std::string&, const std::string&, const std::string&) {}
void clearCreds() {}

}  // namespace kestralon
