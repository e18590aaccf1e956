#include "agent/darwin/locate.h"

namespace kestralon {

// The location bridge comes later: reports go without a position.
Fix locate(std::optional<std::chrono::steady_clock::time_point>) { return {}; }

}  // namespace kestralon
