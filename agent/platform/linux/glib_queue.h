// A main queue serviced by the GLib main loop that the desktop kit runs.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/platform/dispatch.h"

typedef struct _GSource GSource;

namespace kestralon::platform {

class GlibQueue : public MainQueue {
 public:
  // The thread that constructs the queue is its main thread until a loop adopts another.
  GlibQueue();
  ~GlibQueue() override;

  void async(std::function<void()> work) override;
  bool sync(std::function<void()> work) override;
  bool onMainThread() const override;
  bool serviced() const override;

  // Runs work on the main thread and waits for it, also before the loop starts servicing.
  void wait(const std::function<void()>& work);

  // Called by the loop's thread around the loop it runs.
  void loopStarts();
  void loopEnded();

 private:
  // Runs one piece of queued work on the loop's thread; the source stays while more is queued.
  static int drain(void* self);

  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  // An idle source is attached only while work is queued, so an idle loop never wakes for us.
  GSource* source_ = nullptr;
  std::atomic<std::thread::id> main_;
  std::atomic<bool> running_{false};
};

}  // namespace kestralon::platform
