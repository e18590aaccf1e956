/*
 * Maps each service answer onto the field lists that decodeInto fills. The pointers point into the
 * given answer, so it must outlive the list. user and org read only their nested name.
 */
#include "agent/api/records.h"

namespace kestralon {

Fields fields(LoginAnswer& answer) {
  return {
      {"token", &answer.token},
      {"user", Fields{{"name", &answer.user.name}}},
      {"org", Fields{{"name", &answer.org.name}}},
      {"error", &answer.error},
  };
}

Fields fields(BeaconAnswer& answer) {
  return {
      {"ok", &answer.ok},
      {"open", &answer.open},
      {"interval_s", &answer.interval_s},
      {"error", &answer.error},
  };
}

Fields fields(Manifest& answer) {
  return {
      {"version", &answer.version},
      {"windows", &answer.windows},
      {"mac", &answer.mac},
  };
}

}  // namespace kestralon
