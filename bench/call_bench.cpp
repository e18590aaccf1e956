// One report's round trip through `call` against a running development service.
// KESTRALON_API gives the service, KESTRALON_BENCH_TOKEN a signed-in session (see call_vs_curl).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "agent/api/call.h"
#include "agent/api/records.h"
#include "agent/main/entry.h"

namespace kestralon {
namespace {

void CallBeacon(benchmark::State& state) {
  const char* token = std::getenv("KESTRALON_BENCH_TOKEN");
  if (!token) {
    state.SkipWithError("KESTRALON_BENCH_TOKEN is not set");
    return;
  }
  nlohmann::json body{{"version", "0.2.10"}};
  for (auto _ : state) {
    BeaconAnswer answer;
    auto out = fields(answer);
    auto result = call("POST", "/agent/beacon", token, &body, &out);
    if (result.status != 200 || !answer.ok) {
      state.SkipWithError("the service did not accept the report");
      return;
    }
  }
}
BENCHMARK(CallBeacon)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kestralon

int main(int argc, char** argv) {
  const char* api = std::getenv("KESTRALON_API");
  kestralon::baseURL = api ? api : "";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
