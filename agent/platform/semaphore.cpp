/*
 * Keeps a count under a mutex: signal raises it and wakes one waiter, and waitUntil takes one once
 * it is above zero.
 */
#include "agent/platform/semaphore.h"

namespace kestralon::platform {

void Semaphore::signal() {
  {
    std::lock_guard guard(mutex_);
    ++count_;
  }
  signalled_.notify_one();
}

bool Semaphore::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!signalled_.wait_until(lock, deadline, [&] { return count_ > 0; })) return false;
  --count_;
  return true;
}

}  // namespace kestralon::platform
