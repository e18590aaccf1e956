/*
 * Holds the one shared agent state and a one-slot wake signal whose posts coalesce.
 */
#include "agent/main/state.h"

namespace kestralon {

AgentState state;

void AgentState::set(const std::function<void(AgentState&)>& change) {
  {
    std::lock_guard guard(lock);
    change(*this);
  }
  // Refreshed only after the lock is released, so the menu can read the state under that lock
  // without deadlocking.
  if (refresh) refresh();
}

void WakeQueue::post() {
  {
    std::lock_guard guard(mutex_);
    if (full_) return;
    full_ = true;
  }
  signalled_.notify_one();
}

void WakeQueue::wait() {
  std::unique_lock lock(mutex_);
  // The predicate takes a signal posted before the wait began and ignores spurious wakeups.
  signalled_.wait(lock, [&] { return full_; });
  full_ = false;
}

bool WakeQueue::waitFor(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  if (!signalled_.wait_until(lock, std::chrono::steady_clock::now() + limit, [&] { return full_; }))
    return false;
  full_ = false;
  return true;
}

bool WakeQueue::pending() {
  std::lock_guard guard(mutex_);
  return full_;
}

}  // namespace kestralon
