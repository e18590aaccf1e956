// The session store: token, user name and organisation name across restarts.
#pragma once

#include <string>

namespace kestralon {

struct Session {
  std::string token;
  std::string user;
  std::string org;
};

// The session file's path; makes sure the data directory exists.
std::string credFile();
// The stored session; every text empty when nothing is stored or nothing can be read.
Session loadCreds();
void saveCreds(const std::string& token, const std::string& user, const std::string& org);
void clearCreds();

}  // namespace kestralon
