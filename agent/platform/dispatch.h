// The main dispatch queue: work handed to the process's main thread.
#pragma once

#include <functional>
#include <future>

namespace kestralon::platform {

class MainQueue {
 public:
  virtual ~MainQueue() = default;

  // Queues work for the main thread and returns at once.
  virtual void async(std::function<void()> work) = 0;

  // Runs work on the main thread and waits for it: at once when called on the main thread.
  // Answers false, without running it, when no event loop services the queue nor is expected to.
  virtual bool sync(std::function<void()> work) = 0;

  virtual bool onMainThread() const = 0;

  // True while an event loop on the main thread services the queue, or is expected to start:
  // work queued now will be done.
  virtual bool serviced() const = 0;
};

// Queues work for the main thread and waits until it has run there.
inline void runAndWait(MainQueue& queue, const std::function<void()>& work) {
  std::promise<void> done;
  auto finished = done.get_future();
  queue.async([&] {
    work();
    done.set_value();
  });
  finished.wait();
}

}  // namespace kestralon::platform
