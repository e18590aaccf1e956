/*
 * Runs the agent's tray inside the test process. RecordingKit writes a line for each menu and icon
 * call, then passes the call on to the headless kit. NotingCommands timestamps each started
 * command. TrayRun installs both as services, runs the kit's loop on its own thread and reinstalls
 * the saved services when it is destroyed.
 */
#include "tests/tray/tray_run.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/main/state.h"
#include "agent/platform/linux/spawn_commands.h"
#include "agent/platform/platform.h"
#include "agent/tray/menu.h"
#include "tests/support/commands.h"

namespace kestralon::test {

using namespace std::chrono_literals;

void RecordingKit::note(const std::string& operation) {
  // The loop thread adds lines while the test thread reads them, so both sides take the mutex, and
  // operations() hands back a copy.
  std::lock_guard guard(mutex_);
  operations_.push_back(operation);
}

std::vector<std::string> RecordingKit::operations() const {
  std::lock_guard guard(mutex_);
  return operations_;
}

void RecordingKit::setIcon(const unsigned char* bytes, std::size_t count, bool isTemplate) {
  note("icon " + std::to_string(count) + (isTemplate ? " template" : ""));
  HeadlessKit::setIcon(bytes, count, isTemplate);
}

void RecordingKit::setTooltip(const std::string& text) {
  note("tooltip " + text);
  HeadlessKit::setTooltip(text);
}

void RecordingKit::createMenu() {
  note("menu");
  HeadlessKit::createMenu();
}

platform::MenuItem* RecordingKit::addItem(const std::string& title, const std::string& tooltip) {
  auto* item = HeadlessKit::addItem(title, tooltip);
  // Noted after the base call, because the id exists only once the headless kit has made the item.
  note("item " + std::to_string(item->id) + " " + title + " | " + tooltip);
  return item;
}

platform::MenuItem* RecordingKit::addCheckboxItem(const std::string& title,
                                                  const std::string& tooltip, bool checked) {
  auto* item = HeadlessKit::addCheckboxItem(title, tooltip, checked);
  note("checkbox " + std::to_string(item->id) + " " + title + " | " + tooltip +
       (checked ? " checked" : ""));
  return item;
}

void RecordingKit::setClickHandler(platform::MenuItem* item, platform::ClickHandler handler) {
  note("handler " + std::to_string(item->id));
  HeadlessKit::setClickHandler(item, std::move(handler));
}

void RecordingKit::updateItem(platform::MenuItem* item) {
  note("update " + std::to_string(item->id) + " " + item->title +
       (item->disabled ? " disabled" : "") + (item->checked ? " checked" : ""));
  HeadlessKit::updateItem(item);
}

void RecordingKit::addSeparator() {
  HeadlessKit::addSeparator();
  // The global id counter is read after the base call has added the separator.
  note("separator " + std::to_string(platform::menuItemIds.load()));
}

void RecordingKit::quit() {
  note("quit");
  HeadlessKit::quit();
}

Result<std::string> NotingCommands::run(const std::string& name,
                                        const std::vector<std::string>& args, bool captureOutput) {
  return real_->run(name, args, captureOutput);
}

Status NotingCommands::start(const std::string& name, const std::vector<std::string>& args) {
  auto started = real_->start(name, args);
  // Notified under the lock: the waiter may destroy this as soon as it has seen the start.
  std::lock_guard guard(mutex_);
  starts_.push_back(std::chrono::steady_clock::now());
  started_.notify_all();
  return started;
}

bool NotingCommands::startedSince(std::chrono::steady_clock::time_point since,
                                  std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Only the latest start is compared; the predicate also absorbs spurious wakeups, and false
  // means no start at or after since within limit.
  return started_.wait_for(lock, limit,
                           [&] { return !starts_.empty() && starts_.back() >= since; });
}

TrayRun::TrayRun() {
  fakebin_ = std::string(std::getenv("TMPDIR")) + "/fakebin";
  writeRecordingCommand(fakebin_, "open");

  // The current services are copied so the destructor can reinstall them as they were.
  saved_ = platform::services();
  auto services = saved_;
  queue_ = std::make_shared<platform::LoopQueue>();
  // With exitProcess false, quit ends only the loop, not the test process.
  kit_ = std::make_shared<RecordingKit>(queue_, /*exitProcess=*/false);
  services.mainQueue = queue_;
  services.kit = kit_;
  // The recording `open` first, then the bundle's stand-ins, as the agent finds them.
  commands_ = std::make_shared<NotingCommands>(
      std::make_shared<platform::SpawnCommands>(std::vector<std::string>{
          fakebin_, std::string(KESTRALON_BUNDLE_DIR) + "/Contents/Resources/bin"}));
  services.commands = commands_;
  platform::installServices(services);
  // Each run builds its menu afresh, as a new process would.
  platform::menuItemIds = 0;
  trayReady = false;

  // The packaged_task makes loopEnd_ ready when kit_->run returns; ended() and the destructor wait
  // on it.
  std::packaged_task<void()> loop([this] {
    kit_->run(
        [this] {
          readyAt_ = std::chrono::steady_clock::now();
          onReady();
          // The promise is set only after onReady has returned, while readyAt_ is taken just
          // before onReady.
          ready_.set_value();
        },
        [this] { ++exits_; });
  });
  loopEnd_ = loop.get_future();
  loop_ = std::thread(std::move(loop));
  auto ready = ready_.get_future();
  if (ready.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "onReady did not return";
    std::_Exit(1);
  }
  settle();
  std::lock_guard guard(state.lock);
  // The opener is expected to start when no token is held at ready, and to open a page only when a
  // login URL is also known.
  openerStarted_ = state.token.empty();
  openerOpens_ = openerStarted_ && !state.loginURL.empty();
}

TrayRun::~TrayRun() {
  // The first-run opener cannot be called off: it fires here, not in a later test. When it
  // opens the page, its `open` is awaited, so that it is done with the services put back below.
  if (openerOpens_)
    EXPECT_TRUE(commands_->startedSince(readyAt_ + 800ms, 10s));
  else if (openerStarted_)
    std::this_thread::sleep_until(readyAt_ + 1s);
  // A click may already have ended the loop, so quit is sent only if it has not; join then waits
  // for the thread.
  if (loopEnd_.wait_for(0s) != std::future_status::ready) kit_->quit();
  loop_.join();
  // The items die with the kit: later refreshes must not reach them.
  trayReady = false;
  platform::installServices(saved_);
}

void TrayRun::settle() {
  // The empty task returns only after everything queued before it has run on the main thread.
  queue_->sync([] {});
}

void TrayRun::click(std::uint32_t id) {
  ASSERT_TRUE(kit_->click(id));
  settle();
}

std::string TrayRun::title(std::uint32_t id) {
  // An unknown id fails the test and yields an empty title.
  for (const auto& entry : kit_->entries())
    if (entry.id == id) return entry.title;
  ADD_FAILURE() << "no entry " << id;
  return "";
}

bool TrayRun::ended(std::chrono::milliseconds limit) {
  return loopEnd_.wait_for(limit) == std::future_status::ready;
}

std::string TrayRun::opened() const {
  return recordedCalls(fakebin_, "open");
}

}  // namespace kestralon::test
