/*
 * Keeps a status-bar menu model in memory and serves the event loop of a LoopQueue without drawing
 * anything. Each mutating call goes through onMain, which runs the operation on the loop's thread
 * and waits, or runs it on the caller when the loop does not take it. The model fields are also
 * guarded by mutex_, so test readers on other threads see a consistent copy. Callers edit MenuItem
 * records owned in items_, but the shown copy in entries_ changes only in append, addSeparator and
 * updateItem, and click checks entries_ before calling a handler. run serves the loop until quit
 * stops it, and the menu is echoed only when the tooltip is set.
 */
#include "agent/platform/linux/headless_kit.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/base/files.h"

namespace kestralon::platform {

HeadlessKit::HeadlessKit(std::shared_ptr<LoopQueue> queue, bool exitProcess, std::FILE* echo)
    : queue_(std::move(queue)), exitProcess_(exitProcess), echo_(echo) {}

// Either way the operation has finished when onMain returns, which is why callers can capture
// their locals by reference.
void HeadlessKit::onMain(const std::function<void()>& operation) {
  // Before the loop runs there is no main thread to wait for.
  if (!queue_->sync(operation)) operation();
}

void HeadlessKit::run(std::function<void()> onReady, std::function<void()> onExit) {
  // The ready task starts from inside the loop, so its operations find the main thread serving.
  queue_->async([onReady = std::move(onReady)] {
    // onReady runs on a detached thread, not the loop thread, so the onMain calls it makes are
    // served by the loop while it waits.
    std::thread([onReady] {
      if (onReady) onReady();
    }).detach();
  });
  // Blocks until quit stops the queue.
  queue_->run();
  if (onExit) onExit();
  if (exitProcess_) {
    // Workers may still run: the process ends at once, without static destructors.
    endProcess(0);
  }
}

void HeadlessKit::setIcon(const unsigned char* bytes, std::size_t count, bool isTemplate) {
  onMain([&] {
    std::lock_guard guard(mutex_);
    // The bytes are copied, so the caller's buffer only has to live until setIcon returns.
    icon_.assign(bytes, bytes + count);
    iconTemplate_ = isTemplate;
  });
}

void HeadlessKit::setTooltip(const std::string& text) {
  onMain([&] {
    {
      std::lock_guard guard(mutex_);
      tooltip_ = text;
    }
    // The tooltip is the last text a refresh sets.
    echoMenu();
  });
}

void HeadlessKit::echoMenu() {
  if (echo_ == nullptr) return;
  std::string shown;
  {
    std::lock_guard guard(mutex_);
    // Example: tooltip "Idle", a checked checkbox "Sync" and a disabled plain item "Log" give
    // "[Idle]\n  [x] Sync\n    (Log)\n".
    shown = "[" + tooltip_ + "]\n";
    for (const auto& entry : entries_) {
      if (entry.separator) {
        shown += "    ----\n";
        continue;
      }
      shown += entry.checkable ? (entry.checked ? "  [x] " : "  [ ] ") : "    ";
      shown += entry.enabled ? entry.title : "(" + entry.title + ")";
      shown += "\n";
    }
  }
  // A refresh that leaves the text unchanged writes nothing. echoed_ sits outside the lock and is
  // touched only here.
  if (shown == echoed_) return;
  echoed_ = shown;
  std::fputs(shown.c_str(), echo_);
  std::fflush(echo_);
}

void HeadlessKit::createMenu() {
  onMain([&] {
    std::lock_guard guard(mutex_);
    menu_ = true;
  });
}

MenuItem* HeadlessKit::append(const std::string& title, const std::string& tooltip, bool checkable,
                              bool checked) {
  MenuItem* made = nullptr;
  onMain([&] {
    auto item = std::make_unique<MenuItem>();
    // menuItemIds is also advanced by addSeparator, so items and separators draw distinct ids from
    // the same counter.
    item->id = ++menuItemIds;
    item->title = title;
    item->tooltip = tooltip;
    item->checkable = checkable;
    item->checked = checked;
    std::lock_guard guard(mutex_);
    // The entry copies the item's fields at creation, so later edits to the MenuItem show only
    // after updateItem.
    entries_.push_back({item->id, false, title, tooltip, true, checkable, checked});
    // The pointer stays valid while the kit lives, because items_ owns it through a unique_ptr and
    // nothing here erases from items_.
    made = item.get();
    items_.push_back(std::move(item));
  });
  return made;
}

MenuItem* HeadlessKit::addItem(const std::string& title, const std::string& tooltip) {
  return append(title, tooltip, false, false);
}

MenuItem* HeadlessKit::addCheckboxItem(const std::string& title, const std::string& tooltip,
                                       bool checked) {
  return append(title, tooltip, true, checked);
}

void HeadlessKit::setClickHandler(MenuItem* item, ClickHandler handler) {
  // The handler is stored on the MenuItem, and click reads it only inside a main-queue task.
  onMain([&] { item->clicked = std::move(handler); });
}

void HeadlessKit::updateItem(MenuItem* item) {
  onMain([&] {
    std::lock_guard guard(mutex_);
    for (auto& entry : entries_) {
      // Entries are matched by id. disabled on the record becomes enabled on the entry, inverted.
      if (entry.id != item->id) continue;
      entry.title = item->title;
      entry.tooltip = item->tooltip;
      entry.enabled = !item->disabled;
      entry.checked = item->checked;
    }
  });
}

void HeadlessKit::addSeparator() {
  onMain([&] {
    std::lock_guard guard(mutex_);
    // A separator gets an id but no MenuItem, so clicking its id answers false.
    entries_.push_back({++menuItemIds, true, "", "", false, false, false});
  });
}

void HeadlessKit::quit() {
  onMain([&] {
    // Repeated quit calls stop the queue only once.
    if (quitting_) return;
    quitting_ = true;
    queue_->stop();
  });
}

std::vector<MenuEntry> HeadlessKit::entries() const {
  std::lock_guard guard(mutex_);
  return entries_;
}

std::string HeadlessKit::tooltip() const {
  std::lock_guard guard(mutex_);
  return tooltip_;
}

std::vector<unsigned char> HeadlessKit::icon() const {
  std::lock_guard guard(mutex_);
  return icon_;
}

bool HeadlessKit::iconIsTemplate() const {
  std::lock_guard guard(mutex_);
  return iconTemplate_;
}

bool HeadlessKit::menuAttached() const {
  std::lock_guard guard(mutex_);
  return menu_;
}

bool HeadlessKit::click(std::uint32_t id) {
  MenuItem* target = nullptr;
  {
    std::lock_guard guard(mutex_);
    for (auto& item : items_)
      if (item->id == id) target = item.get();
  }
  if (target == nullptr) return false;
  // The handler runs later on the main queue. target stays usable there because items_ never drops
  // an item.
  queue_->async([this, target] {
    // An entry shown disabled cannot be chosen; what counts is the entry, not the record.
    bool enabled = false;
    {
      std::lock_guard guard(mutex_);
      for (const auto& entry : entries_)
        if (entry.id == target->id) enabled = entry.enabled;
    }
    // A missing handler makes the click do nothing, though click has already answered true.
    if (enabled && target->clicked) target->clicked();
  });
  return true;
}

}  // namespace kestralon::platform
