// A status-bar kit without a display: the event loop and the menu model, drawing nothing.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/loop_queue.h"
#include "agent/platform/statusbar.h"

namespace kestralon::platform {

// What the menu shows for one entry, as the kit last received it.
struct MenuEntry {
  std::uint32_t id = 0;
  bool separator = false;
  std::string title;
  std::string tooltip;
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
};

class HeadlessKit : public StatusBarKit {
 public:
  // exitProcess: quit ends the process (the agent); tests keep it and let run() return.
  // echo: where the menu is written out each time a refresh changes it (the terminal stands in
  // for the status item on a machine without a display); none writes nothing.
  explicit HeadlessKit(std::shared_ptr<LoopQueue> queue, bool exitProcess = true,
                       std::FILE* echo = nullptr);

  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void setIcon(const unsigned char* bytes, std::size_t count, bool isTemplate) override;
  void setTooltip(const std::string& text) override;
  void createMenu() override;
  MenuItem* addItem(const std::string& title, const std::string& tooltip) override;
  MenuItem* addCheckboxItem(const std::string& title, const std::string& tooltip,
                            bool checked) override;
  void setClickHandler(MenuItem* item, ClickHandler handler) override;
  void updateItem(MenuItem* item) override;
  void addSeparator() override;
  void quit() override;
  MainQueue& mainQueue() override { return *queue_; }

  // For tests: what the status item shows now.
  std::vector<MenuEntry> entries() const;
  std::string tooltip() const;
  std::vector<unsigned char> icon() const;
  bool iconIsTemplate() const;
  bool menuAttached() const;
  // For tests: chooses the entry as the worker would; the handler runs later on the main thread
  // (a sync on the main queue waits for it). Answers false when no item has that id.
  bool click(std::uint32_t id);

 private:
  // Runs an operation on the main thread and waits for it.
  void onMain(const std::function<void()>& operation);
  MenuItem* append(const std::string& title, const std::string& tooltip, bool checkable,
                   bool checked);

  // Writes the menu to echo_ when it differs from what was last written.
  void echoMenu();

  std::shared_ptr<LoopQueue> queue_;
  bool exitProcess_;
  std::FILE* echo_;
  std::string echoed_;
  mutable std::mutex mutex_;  // guards the model for readers on other threads
  std::vector<std::unique_ptr<MenuItem>> items_;
  std::vector<MenuEntry> entries_;
  std::string tooltip_;
  std::vector<unsigned char> icon_;
  bool iconTemplate_ = false;
  bool menu_ = false;
  bool quitting_ = false;
};

}  // namespace kestralon::platform
