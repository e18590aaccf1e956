// Writing the request bodies and reading the answers.
#include <benchmark/benchmark.h>

#include "agent/api/json_read.h"
#include "agent/api/json_write.h"
#include "agent/api/records.h"

namespace kestralon {
namespace {

using nlohmann::json;

void EncodeLoginBody(benchmark::State& state) {
  json body{{"email", "ana.perez@example.com"},
            {"password", "una clave <larga> & segura"},
            {"model", "macOS 14.5"},
            {"hostname", "MacBook-de-Ana.local"},
            {"version", "0.2.10"}};
  // DoNotOptimize keeps each encoding's result alive, so the compiler cannot drop the call being
  // measured.
  for (auto _ : state) benchmark::DoNotOptimize(encodeJSON(body));
}
BENCHMARK(EncodeLoginBody);

void EncodeBeaconBody(benchmark::State& state) {
  json body{
      {"version", "0.2.10"},
      {"location",
       {{"lat", 40.416775}, {"lng", -3.703790}, {"accuracy", 35.0}, {"source", "corelocation"}}}};
  for (auto _ : state) benchmark::DoNotOptimize(encodeJSON(body));
}
BENCHMARK(EncodeBeaconBody);

// Each iteration decodes into a fresh Answer, so nothing from the previous round is carried over.
// Bytes processed is iterations times the input's size, so the report also gives throughput.
template <typename Answer>
void decodeAnswer(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    Answer answer;
    decodeInto(bytes, fields(answer));
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void DecodeLoginAnswer(benchmark::State& state) {
  // The login answer carries fields of several kinds, so decoding it covers long text, nested
  // objects and numbers.
  decodeAnswer<LoginAnswer>(
      state, R"({"token":"9f2c4e1a7b3d5f608e1c2a4b6d8f0e1a3c5e7a9b1d3f5e7a9c1e3a5c7e9a1b3d",)"
             R"("user":{"name":"Ana Pérez","email":"ana.perez@example.com","id":1234},)"
             R"("org":{"name":"Acme Oficinas","id":77},"expires_in":2592000})");
}
BENCHMARK(DecodeLoginAnswer);

void DecodeBeaconAnswer(benchmark::State& state) {
  decodeAnswer<BeaconAnswer>(state, R"({"ok":true,"open":true,"interval_s":300})");
}
BENCHMARK(DecodeBeaconAnswer);

// The largest answer the frame reads: a mebibyte, mostly one long text.
void DecodeMebibyteAnswer(benchmark::State& state) {
  // The framing {"token":" takes 10 bytes and the closing "} takes 2, which is why 12 is taken
  // off. The 1,048,564 x's plus those 12 make exactly 1,048,576 bytes.
  decodeAnswer<LoginAnswer>(state, R"({"token":")" + std::string(1'048'576 - 12, 'x') + R"("})");
}
BENCHMARK(DecodeMebibyteAnswer);

}  // namespace
}  // namespace kestralon

// BENCHMARK_MAIN supplies main here. No base URL is set, because no benchmark in this program
// calls the service.
BENCHMARK_MAIN();
