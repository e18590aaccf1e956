/*
 * Queues work from any thread under one mutex and runs it in order on the main thread, either
 * through run(), which sleeps until work or stop() arrives, or through pump(), which drains only
 * what is queued now. sync() runs at once on the main thread; elsewhere it blocks until the loop
 * has run the work. main_ is the constructing thread until adoptCurrentThread() or run() replaces
 * it.
 */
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
  std::promise<void> done;
  auto finished = done.get_future();
  {
    // Checked and queued at once: work queued after the loop has ended would never run.
    std::lock_guard guard(mutex_);
    if (!running_) return false;
    // Capturing work and done by reference holds only because this frame waits on finished until
    // the lambda has run.
    work_.push_back([&] {
      work();
      done.set_value();
    });
  }
  ready_.notify_one();
  finished.wait();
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
  std::unique_lock lock(mutex_);
  running_ = true;
  stopping_ = false;
  for (;;) {
    // After stop() the loop keeps running queued work and breaks only once the queue is empty.
    ready_.wait(lock, [&] { return stopping_ || !work_.empty(); });
    if (work_.empty()) break;
    auto work = std::move(work_.front());
    work_.pop_front();
    // Unlocked while work runs, so the work can itself call async() without deadlocking on mutex_.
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
