// A main queue serviced on a thread of its own, which stands for the process's main thread.
#pragma once

#include <memory>
#include <thread>

#include "agent/platform/loop_queue.h"

namespace kestralon::test {

class MainThread {
 public:
  // Starts the loop and returns once it services the queue.
  explicit MainThread(
      std::shared_ptr<platform::LoopQueue> queue = std::make_shared<platform::LoopQueue>());
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  const std::shared_ptr<platform::LoopQueue>& queue() const { return queue_; }
  // Ends the loop once the work queued before has been done, and waits for its thread.
  void stop();

 private:
  std::shared_ptr<platform::LoopQueue> queue_;
  std::jthread thread_;
};

}  // namespace kestralon::test
