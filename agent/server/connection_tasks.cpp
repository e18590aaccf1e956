#include "agent/server/connection_tasks.h"

#include <thread>

namespace kestralon {

void ConnectionTasks::enqueue(std::function<void()> task) {
  {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return running_ < limit_; });
    ++running_;
  }
  // Detached: shutdown waits for it through the count instead.
  std::thread([this, task = std::move(task)] {
    task();
    std::lock_guard guard(mutex_);
    // The last touch of this object: shutdown may return and free it once the lock is free.
    --running_;
    finished_.notify_all();
  }).detach();
}

void ConnectionTasks::shutdown() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace kestralon
