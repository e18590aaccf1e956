// The sign-in server's connections, each on a thread of its own.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace kestralon {

// Connections served at once; a connection beyond them is not taken from the system's listen
// queue (bounded) until one ends. Enough for
// hundreds of clients that send nothing or send slowly, each waited out on its own thread, while
// the page goes on answering; few enough to bound the threads and memory a flood can take.
inline constexpr std::size_t kConnectionThreads = 512;

// The server library's own pool has a few threads, and a connection that sends nothing holds one
// for the library's whole wait: a handful of idle clients would hold back the page.
class ConnectionTasks : public httplib::TaskQueue {
 public:
  explicit ConnectionTasks(std::size_t limit = kConnectionThreads) : limit_(limit) {}

  // Runs the task on a new thread, first waiting while the limit is reached: the caller is the
  // server's accepting thread, which then takes no more connections.
  void enqueue(std::function<void()> task) override;
  // Returns once every task given so far has run.
  void shutdown() override;

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  std::size_t running_ = 0;
  std::size_t limit_;
};

}  // namespace kestralon
