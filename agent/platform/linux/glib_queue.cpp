/*
 * Queues work for the GLib main loop's thread. async appends work under the mutex and attaches a
 * single idle source when none is pending, and drain runs one item per dispatch until the deque
 * empties. sync and wait block the caller until the work has run, and run it inline when called on
 * the main thread. loopStarts adopts the calling thread as the main thread.
 */
#include "agent/platform/linux/glib_queue.h"

#include <glib.h>

namespace kestralon::platform {

GlibQueue::GlibQueue() : main_(std::this_thread::get_id()) {}

GlibQueue::~GlibQueue() {
  std::lock_guard guard(mutex_);
  // Work left queued is dropped with the queue: its source must not call back into it.
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
}

void GlibQueue::async(std::function<void()> work) {
  std::lock_guard guard(mutex_);
  work_.push_back(std::move(work));
  // A source is already pending, and it will reach the new work.
  if (source_ != nullptr) return;
  source_ = g_idle_source_new();
  // Ahead of redraws, like the toolkit's own events.
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_set_callback(source_, reinterpret_cast<GSourceFunc>(&GlibQueue::drain), this, nullptr);
  g_source_attach(source_, nullptr);
}

int GlibQueue::drain(void* self) {
  auto& queue = *static_cast<GlibQueue*>(self);
  std::function<void()> work;
  bool more = false;
  {
    std::lock_guard guard(queue.mutex_);
    if (!queue.work_.empty()) {
      work = std::move(queue.work_.front());
      queue.work_.pop_front();
    }
    more = !queue.work_.empty();
    // Work queued while this runs attaches a fresh source.
    if (!more) {
      g_source_unref(queue.source_);
      queue.source_ = nullptr;
    }
  }
  // The work runs outside the lock, so it may call async itself without deadlocking on the
  // non-recursive mutex.
  if (work) work();
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool GlibQueue::sync(std::function<void()> work) {
  // Off the main thread with no loop running, waiting would never end, so the call refuses.
  if (!onMainThread() && !serviced()) return false;
  wait(work);
  return true;
}

void GlibQueue::wait(const std::function<void()>& work) {
  if (onMainThread()) {
    work();
    return;
  }
  runAndWait(*this, work);
}

bool GlibQueue::onMainThread() const {
  return std::this_thread::get_id() == main_.load();
}

bool GlibQueue::serviced() const {
  return running_.load();
}

void GlibQueue::loopStarts() {
  main_ = std::this_thread::get_id();
  running_ = true;
}

void GlibQueue::loopEnded() {
  running_ = false;
}

}  // namespace kestralon::platform
