// The menu-bar status item kit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/platform/dispatch.h"

namespace kestralon::platform {

using ClickHandler = std::function<void()>;

struct MenuItem {
  ClickHandler clicked;
  std::uint32_t id = 0;
  std::string title;
  std::string tooltip;
  bool disabled = false;
  bool checked = false;
  bool checkable = false;
  MenuItem* parent = nullptr;
};

// One process-wide id counter shared with the kit; the first id is 1.
extern std::atomic<std::uint32_t> menuItemIds;

// Every operation is carried out on the main thread: called from another thread it waits until
// the main thread has carried it out; on the main thread it runs at once.
class StatusBarKit {
 public:
  virtual ~StatusBarKit() = default;

  // Takes over the calling (main) thread; calls onReady once on a worker of its own when the
  // status item exists, and onExit on the main thread when the application terminates.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  virtual void setIcon(const unsigned char* bytes, std::size_t count, bool isTemplate) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  virtual void createMenu() = 0;
  virtual MenuItem* addItem(const std::string& title, const std::string& tooltip) = 0;
  virtual MenuItem* addCheckboxItem(const std::string& title, const std::string& tooltip,
                                    bool checked) = 0;
  virtual void setClickHandler(MenuItem* item, ClickHandler handler) = 0;
  virtual void updateItem(MenuItem* item) = 0;
  virtual void addSeparator() = 0;
  // Terminates the application once; later calls do nothing.
  virtual void quit() = 0;

  // The main dispatch queue that the kit's event loop services.
  virtual MainQueue& mainQueue() = 0;
};

}  // namespace kestralon::platform
