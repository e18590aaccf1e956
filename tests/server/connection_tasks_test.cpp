// The sign-in server's connection threads.
#include "agent/server/connection_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/process.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionTasks, BeyondTheLimitTheAcceptingThreadWaitsInsteadOfQueueing) {
  ConnectionTasks tasks(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running = 0, most = 0, done = 0;
  auto task = [&] {
    most = std::max(most.load(), ++running);
    released.wait();
    --running;
    ++done;
  };
  tasks.enqueue(task);
  tasks.enqueue(task);
  // The third connection is not taken while both threads are busy: the caller stays in enqueue.
  auto third = std::async(std::launch::async, [&] { tasks.enqueue(task); });
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(third.wait_for(10s), std::future_status::ready);
  tasks.shutdown();
  EXPECT_EQ(done, 3);
  EXPECT_LE(most, 2);
}

}  // namespace
}  // namespace kestralon
