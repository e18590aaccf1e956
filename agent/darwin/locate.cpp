#include "agent/darwin/locate.h"

#include <algorithm>

#include "agent/base/log.h"
#include "agent/darwin/locator.h"

namespace kestralon {

constexpr std::int64_t kLocateLimitMs = 20000;

std::int32_t locateTimeout(std::optional<std::chrono::steady_clock::time_point> deadline,
                           std::chrono::steady_clock::time_point now) {
  if (!deadline) return kLocateLimitMs;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now).count();
  // Integer division truncates toward zero, also for a deadline that has passed.
  return static_cast<std::int32_t>(std::min(left / 1'000'000, kLocateLimitMs));
}

Fix locate(std::optional<std::chrono::steady_clock::time_point> deadline) {
  double lat = 0;
  double lng = 0;
  double acc = 0;
  std::int32_t code =
      ks_locate(&lat, &lng, &acc, locateTimeout(deadline, std::chrono::steady_clock::now()));
  if (code != kLocateFix) {
    logLine("ubicación: código " + std::to_string(code));
    return {};
  }
  nlohmann::json location = {
      {"accuracy", acc}, {"lat", lat}, {"lng", lng}, {"source", "corelocation"}};
  return {std::move(location), "corelocation"};
}

}  // namespace kestralon
