// The one agent state that every worker shares.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace kestralon {

// A one-slot queue of signals that carry no data.
class WakeQueue {
 public:
  // Puts one signal without waiting; dropped when the slot is already full.
  void post();
  // Blocks until a signal is in the slot and takes it.
  void wait();
  // Waits at most the given time on a monotonic clock; true when a signal was taken.
  bool waitFor(std::chrono::steady_clock::duration limit);
  // True when a signal is waiting (tests).
  bool pending();

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  bool full_ = false;
};

struct AgentState {
  std::mutex lock;  // guards every field below except wake
  std::string token;
  std::string user;
  std::string org;
  std::chrono::system_clock::time_point lastOK{};  // the zero time until a beacon is accepted
  std::string lastErr;
  bool open = false;
  std::string source;
  std::string loginURL;
  WakeQueue wake;
  // Shows the state in the menu; set by the entry before any worker starts, so that the state
  // knows nothing of the menu that stands above it.
  std::function<void()> refresh;

  // Applies the change under the lock, releases it, then refreshes the menu.
  // The change only assigns fields: it must not block, lock, or call set.
  void set(const std::function<void(AgentState&)>& change);
};

extern AgentState state;

}  // namespace kestralon
