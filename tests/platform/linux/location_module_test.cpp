#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/log.h"
#include "agent/darwin/locate.h"
#include "agent/platform/handover_queue.h"
#include "agent/platform/platform.h"
#include "tests/support/log_messages.h"
#include "tests/support/main_thread.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> locationLines() {
  std::vector<std::string> lines;
  for (const auto& message : test::logMessages()) {
    if (message.starts_with("ubicación")) lines.push_back(message);
  }
  return lines;
}

// The Linux services' main queue, installed; it waits for a kit's loop as the agent's does.
platform::HandoverQueue& installLinuxServices() {
  auto services = platform::linuxServices();
  auto* queue = dynamic_cast<platform::HandoverQueue*>(services.mainQueue.get());
  EXPECT_TRUE(queue);
  platform::installServices(services);
  return *queue;
}

TEST(LinuxLocation, EachReportGoesWithoutAPositionAndLogsCodeOne) {
  auto& queue = installLinuxServices();
  test::MainThread main;
  queue.expectLoop();
  queue.handOver(main.queue());
  setupLog();

  for (int report = 0; report < 2; ++report) {
    auto start = std::chrono::steady_clock::now();
    auto fix = locate(start + 25s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(fix.location);
    EXPECT_EQ(fix.source, "");
  }

  EXPECT_EQ(locationLines(), std::vector<std::string>(2, "ubicación: código 1"));
  logToStderr();
}

TEST(LinuxLocation, AReportMadeBeforeTheLoopStartsIsServedWhenItStarts) {
  auto& queue = installLinuxServices();
  setupLog();
  // The normal run's order: the loop is expected, the workers start, the kit's loop comes last.
  queue.expectLoop();
  std::vector<int> order;
  queue.async([&] { order.push_back(1); });
  std::optional<Fix> fix;
  std::atomic<bool> answered{false};
  std::jthread worker([&] {
    fix = locate(std::chrono::steady_clock::now() + 25s);
    answered = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(answered) << "answered before any loop ran";

  test::MainThread main;
  queue.handOver(main.queue());
  queue.async([&] { order.push_back(2); });
  worker.join();
  main.stop();
  ASSERT_TRUE(fix.has_value());
  EXPECT_FALSE(fix->location);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(locationLines(), std::vector<std::string>{"ubicación: código 1"});
  logToStderr();
}

TEST(LinuxLocation, WhereNoLoopIsExpectedAReportAnswersAtOnce) {
  installLinuxServices();
  setupLog();
  // As in the check run: on the main thread, and from a worker of a process that runs no loop.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(locate(start + 25s).location);
  std::jthread([] {
    EXPECT_FALSE(locate(std::chrono::steady_clock::now() + 25s).location);
  }).join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(locationLines(), std::vector<std::string>(2, "ubicación: código 3"));
  logToStderr();
}

}  // namespace
}  // namespace kestralon
