#include "tests/support/main_thread.h"

#include <chrono>

namespace kestralon::test {

MainThread::MainThread(std::shared_ptr<platform::LoopQueue> queue)
    : queue_(std::move(queue)), thread_([queue = queue_] { queue->run(); }) {
  // run() takes the thread over as the main thread before it reports the queue serviced.
  while (!queue_->serviced()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

MainThread::~MainThread() {
  stop();
}

void MainThread::stop() {
  if (!thread_.joinable()) return;
  queue_->stop();
  thread_.join();
}

}  // namespace kestralon::test
