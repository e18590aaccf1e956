#include "agent/platform/loop_queue.h"

namespace kestralon::platform {

LoopQueue::LoopQueue() : main_(std::this_thread::get_id()) {}

void LoopQueue::async(std::function<void()> work) {
  {
    std::lock_guard guard(mutex_);
    work_.push_back(std::move(work));
  }
  ready_.notify_one();
}

bool LoopQueue::sync(std::function<void()> work) {
  if (onMainThread()) {
    work();
    return true;
  }
  if (!serviced()) return false;
  runAndWait(*this, work);
  return true;
}

bool LoopQueue::onMainThread() const {
  return std::this_thread::get_id() == main_.load();
}

bool LoopQueue::serviced() const {
  return running_.load();
}

void LoopQueue::adoptCurrentThread() {
  main_ = std::this_thread::get_id();
}

void LoopQueue::run() {
  adoptCurrentThread();
  running_ = true;
  std::unique_lock lock(mutex_);
  stopping_ = false;
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || !work_.empty(); });
    if (work_.empty()) break;
    auto work = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
  running_ = false;
}

void LoopQueue::stop() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
}

int LoopQueue::pump() {
  int done = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard guard(mutex_);
      if (work_.empty()) return done;
      work = std::move(work_.front());
      work_.pop_front();
    }
    work();
    ++done;
  }
}

}  // namespace kestralon::platform
