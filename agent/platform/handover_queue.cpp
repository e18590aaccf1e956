/*
 * Lets work be queued for the main thread before the status-bar kit's queue exists: it is held in
 * order and forwarded when handOver is called, after which calls go straight to the kit's queue.
 */
#include "agent/platform/handover_queue.h"

namespace kestralon::platform {

HandoverQueue::HandoverQueue() : main_(std::this_thread::get_id()) {}

void HandoverQueue::async(std::function<void()> work) {
  std::lock_guard guard(mutex_);
  // Under the lock, so that nothing overtakes the work that waited here.
  if (kitQueue_) {
    kitQueue_->async(std::move(work));
    return;
  }
  waiting_.push_back(std::move(work));
}

bool HandoverQueue::sync(std::function<void()> work) {
  // Running inline on the main thread avoids waiting on work that only this thread could run.
  if (onMainThread()) {
    work();
    return true;
  }
  // With no loop servicing the queue or expected to, waiting would never end.
  if (!serviced()) return false;
  runAndWait(*this, work);
  return true;
}

bool HandoverQueue::onMainThread() const {
  {
    std::lock_guard guard(mutex_);
    if (kitQueue_) return kitQueue_->onMainThread();
  }
  return std::this_thread::get_id() == main_.load();
}

bool HandoverQueue::serviced() const {
  std::lock_guard guard(mutex_);
  return expected_;
}

void HandoverQueue::expectLoop() {
  std::lock_guard guard(mutex_);
  // The calling thread becomes the main thread, replacing the one that constructed the queue.
  main_ = std::this_thread::get_id();
  expected_ = true;
}

void HandoverQueue::handOver(std::shared_ptr<MainQueue> kitQueue) {
  std::lock_guard guard(mutex_);
  kitQueue_ = std::move(kitQueue);
  while (!waiting_.empty()) {
    kitQueue_->async(std::move(waiting_.front()));
    waiting_.pop_front();
  }
}

void HandoverQueue::loopEnded() {
  std::lock_guard guard(mutex_);
  expected_ = false;
}

}  // namespace kestralon::platform
