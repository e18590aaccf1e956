// The main queue as the agent's units see it, before and after the status-bar kit exists.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/platform/dispatch.h"

namespace kestralon::platform {

// The kit whose event loop services the main thread is chosen late in the normal run, after the
// workers have started; work they queue before then waits here and goes to the kit's own queue,
// in order, when its loop begins.
class HandoverQueue : public MainQueue {
 public:
  // The thread that constructs the queue is its main thread until a kit's queue takes over.
  HandoverQueue();

  void async(std::function<void()> work) override;
  // From another thread: waits for the work while a loop services the queue or one is expected.
  bool sync(std::function<void()> work) override;
  bool onMainThread() const override;
  // True while a loop services the queue or one is expected to: work queued now will be done.
  bool serviced() const override;

  // Called on the main thread, which will run a kit's loop later: until then work waits for it.
  void expectLoop();
  // The kit's queue takes the work from now on, first what waited here.
  void handOver(std::shared_ptr<MainQueue> kitQueue);
  // The kit's loop has ended: nothing will do work queued from now on.
  void loopEnded();

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> waiting_;
  std::shared_ptr<MainQueue> kitQueue_;
  std::atomic<std::thread::id> main_;
  bool expected_ = false;
};

}  // namespace kestralon::platform
