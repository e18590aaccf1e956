/*
 * Two reports through locate with the plain Linux services must each end within 5 s of a 25 s
 * deadline, with no position, an empty source and one "ubicación: código 1" line. The main queue
 * must be a LoopQueue so a MainThread can run it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/darwin/locate.h"
#include "agent/main/log.h"
#include "agent/platform/platform.h"
#include "tests/location/log_messages.h"
#include "tests/support/main_thread.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;

TEST(LinuxLocation, EachReportGoesWithoutAPositionAndLogsCodeOne) {
  auto services = platform::linuxServices();
  auto queue = std::dynamic_pointer_cast<platform::LoopQueue>(services.mainQueue);
  ASSERT_TRUE(queue);
  platform::installServices(services);
  test::MainThread main(queue);
  setupLog();

  for (int report = 0; report < 2; ++report) {
    auto start = std::chrono::steady_clock::now();
    auto fix = locate(start + 25s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(fix.location);
    EXPECT_EQ(fix.source, "");
  }

  std::vector<std::string> lines;
  for (const auto& message : test::logMessages()) {
    if (message.starts_with("ubicación")) lines.push_back(message);
  }
  // Exactly one line per report: nothing is remembered between reports.
  EXPECT_EQ(lines, std::vector<std::string>(2, "ubicación: código 1"));
  logToStderr();
}

}  // namespace
}  // namespace kestralon
