// The agent's menu running in this process: the real event loop on a thread of its own (which
// becomes the main thread), the headless kit recording every operation, and a recording `open`
// first on the command search path. The other services stay as installed, and come back after.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/linux/headless_kit.h"
#include "agent/platform/loop_queue.h"
#include "agent/platform/platform.h"

namespace kestralon::test {

// The headless kit, noting each operation as it is asked for.
class RecordingKit : public platform::HeadlessKit {
 public:
  using HeadlessKit::HeadlessKit;

  void setIcon(const unsigned char* bytes, std::size_t count, bool isTemplate) override;
  void setTooltip(const std::string& text) override;
  void createMenu() override;
  platform::MenuItem* addItem(const std::string& title, const std::string& tooltip) override;
  platform::MenuItem* addCheckboxItem(const std::string& title, const std::string& tooltip,
                                      bool checked) override;
  void setClickHandler(platform::MenuItem* item, platform::ClickHandler handler) override;
  void updateItem(platform::MenuItem* item) override;
  void addSeparator() override;
  void quit() override;

  std::vector<std::string> operations() const;

 private:
  void note(const std::string& operation);

  mutable std::mutex mutex_;
  std::vector<std::string> operations_;
};

// The real command runner, noting when each started command was started.
class NotingCommands : public platform::Commands {
 public:
  explicit NotingCommands(std::shared_ptr<platform::Commands> real) : real_(std::move(real)) {}

  Result<std::string> run(const std::string& name, const std::vector<std::string>& args,
                          bool captureOutput) override;
  Status start(const std::string& name, const std::vector<std::string>& args) override;

  // Waits until a command has been started at or after the given time; true when one was.
  bool startedSince(std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit);

 private:
  std::shared_ptr<platform::Commands> real_;
  std::mutex mutex_;
  std::condition_variable started_;
  std::vector<std::chrono::steady_clock::time_point> starts_;
};

class TrayRun {
 public:
  // Starts the loop with onReady and waits until onReady has returned and its refresh is shown.
  TrayRun();
  // Quits the kit (unless a click did) and waits for the loop to end; when no session was held
  // at ready, first waits for the first-run opener to have used the services.
  ~TrayRun();
  TrayRun(const TrayRun&) = delete;
  TrayRun& operator=(const TrayRun&) = delete;

  RecordingKit& kit() { return *kit_; }
  platform::LoopQueue& queue() { return *queue_; }
  // Chooses an item and waits until its handler has returned.
  void click(std::uint32_t id);
  // Waits until the main thread has done everything queued so far.
  void settle();
  // The title of the entry with that id.
  std::string title(std::uint32_t id);
  // Waits for the loop to end (after quit); true when it did within the limit.
  bool ended(std::chrono::milliseconds limit);
  int exits() const { return exits_; }
  // When the kit called the ready callback.
  std::chrono::steady_clock::time_point readyAt() const { return readyAt_; }
  // The arguments of each recorded `open`, one per line.
  std::string opened() const;

 private:
  std::string fakebin_;
  platform::Platform saved_;
  std::shared_ptr<platform::LoopQueue> queue_;
  std::shared_ptr<RecordingKit> kit_;
  std::promise<void> ready_;
  std::chrono::steady_clock::time_point readyAt_;
  std::atomic<int> exits_{0};
  bool openerStarted_ = false;
  bool openerOpens_ = false;
  std::shared_ptr<NotingCommands> commands_;
  std::thread loop_;
  std::future<void> loopEnd_;
};

}  // namespace kestralon::test
