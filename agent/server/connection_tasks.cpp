#include "agent/server/connection_tasks.h"

#include <thread>

namespace kestralon {

void ConnectionTasks::enqueue(std::function<void()> task) {
  {
    std::lock_guard guard(mutex_);
    if (running_ >= limit_) {
      waiting_.push_back(std::move(task));
      return;
    }
    ++running_;
  }
  // Detached: shutdown waits for it through the count instead.
  std::thread([this, task = std::move(task)]() mutable { work(std::move(task)); }).detach();
}

void ConnectionTasks::work(std::function<void()> task) {
  for (;;) {
    task();
    std::lock_guard guard(mutex_);
    if (waiting_.empty()) {
      // The last touch of this object: shutdown may return and free it once the lock is free.
      if (--running_ == 0) finished_.notify_all();
      return;
    }
    task = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

void ConnectionTasks::shutdown() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return running_ == 0 && waiting_.empty(); });
}

}  // namespace kestralon
