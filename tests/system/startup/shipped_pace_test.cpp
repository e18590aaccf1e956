// The pace of the bundle as it ships, read from its executable: every other test runs a bundle or
// a loop with shortened waits, so a shortened value left in the shipped build would go unseen.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>

#include "tests/support/process.h"

namespace kestralon {
namespace {

// The defined symbol's value in the executable, as 8 little-endian bytes (a count of
// milliseconds); nullopt when the symbol or its bytes cannot be read.
std::optional<std::int64_t> constantOf(const std::string& exe, const std::string& symbol) {
  auto symbols = test::runProcess("/usr/bin/nm", {"-C", "--defined-only", exe});
  std::istringstream lines(symbols.out);
  std::string address;
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with(" " + symbol)) address = line.substr(0, line.find(' '));
  }
  if (address.empty()) return std::nullopt;
  auto start = std::stoull(address, nullptr, 16);
  auto dump = test::runProcess("/usr/bin/objdump",
                               {"-s", "-j", ".rodata", "--start-address=" + std::to_string(start),
                                "--stop-address=" + std::to_string(start + 8), exe});
  // Lines of the dump: " ADDRESS HEX HEX HEX HEX  TEXT".
  std::string hex;
  std::istringstream dumped(dump.out);
  for (std::string line; std::getline(dumped, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.empty() || first.find_first_not_of("0123456789abcdef") != std::string::npos ||
        line.find("Contents of") != std::string::npos)
      continue;
    for (std::string word; words >> word && hex.size() < 16 &&
                           word.find_first_not_of("0123456789abcdef") == std::string::npos;)
      hex += word;
  }
  if (hex.size() < 16) return std::nullopt;
  std::uint64_t value = 0;
  for (int byte = 7; byte >= 0; --byte)
    value = value << 8 | std::stoul(hex.substr(byte * 2, 2), nullptr, 16);
  std::int64_t milliseconds;
  std::memcpy(&milliseconds, &value, sizeof value);
  return milliseconds;
}

TEST(ShippedPace, TheBundleReportsEveryFiveMinutesAndChecksForUpdatesAfterTwoMinutesThenDaily) {
  struct Case {
    const char* symbol;
    std::int64_t milliseconds;
  };
  const Case cases[] = {
      {"kestralon::reportPeriod", 300'000},
      {"kestralon::firstCheckDelay", 120'000},
      {"kestralon::checkInterval", 86'400'000},
  };
  const auto exe = test::agentExecutable();
  for (const auto& c : cases) {
    EXPECT_EQ(constantOf(exe, c.symbol), c.milliseconds) << c.symbol << " in " << exe;
  }
}

}  // namespace
}  // namespace kestralon
