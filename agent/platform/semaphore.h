// A counting semaphore with a deadline on its wait, as the dispatch library offers one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestralon::platform {

class Semaphore {
 public:
  // Starts with a count of 0.
  Semaphore() = default;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one to the count and wakes one waiter.
  void signal();

  // Takes one from the count, waiting for it until the deadline at most.
  // Answers false when the deadline passed first (at once for a deadline in the past).
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  long count_ = 0;
};

}  // namespace kestralon::platform
