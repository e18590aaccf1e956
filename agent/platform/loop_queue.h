// A main queue serviced by a loop of our own; the headless status-bar kit runs it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "agent/platform/dispatch.h"

namespace kestralon::platform {

class LoopQueue : public MainQueue {
 public:
  // The thread that constructs the queue is its main thread.
  LoopQueue();

  void async(std::function<void()> work) override;
  bool sync(std::function<void()> work) override;
  bool onMainThread() const override;
  bool serviced() const override;

  // Services the queue on the calling (main) thread until stop(); sleeps while nothing is queued.
  void run();
  // Ends run() once the work queued before it has been done.
  void stop();
  // Runs the work queued now, without waiting for more; for tests that drive the main thread.
  int pump();
  // Makes the calling thread the main thread (tests that run the loop on a thread of their own).
  void adoptCurrentThread();

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
  std::atomic<std::thread::id> main_;
  std::atomic<bool> running_{false};
  bool stopping_ = false;
};

}  // namespace kestralon::platform
