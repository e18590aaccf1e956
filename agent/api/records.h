// The answers the agent reads from the service.
#pragma once

#include <cstdint>
#include <string>

#include "agent/api/json_read.h"

namespace kestralon {

struct Named {
  std::string name;
};

// POST /agent/login
struct LoginAnswer {
  std::string token;
  Named user;
  Named org;
  std::string error;
};

// POST /agent/beacon
struct BeaconAnswer {
  bool ok = false;
  bool open = false;
  std::int64_t interval_s = 0;
  std::string error;
};

// GET /app/desktop
struct Manifest {
  std::string version;
  std::string windows;
  std::string mac;
};

Fields fields(LoginAnswer& answer);
Fields fields(BeaconAnswer& answer);
Fields fields(Manifest& answer);

}  // namespace kestralon
