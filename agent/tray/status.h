// The menu's status texts, following the agent state.
#pragma once

#include <chrono>
#include <string>

namespace kestralon {

// The state fields that the menu shows, copied together under the state lock.
struct TrayView {
  std::string token;
  std::string user;
  std::string lastErr;
  std::chrono::system_clock::time_point lastOK{};
  std::string source;
  bool open = false;
};

// What the menu shows for a view.
struct TrayTexts {
  bool signedIn = false;
  std::string header;
  std::string status;
  std::string connect;
  std::string tooltip;
};

// The texts for a view; times are written in the local time zone.
TrayTexts trayTexts(const TrayView& view);

// Rewrites the header, status and connect titles and the tooltip from the state.
// Does nothing until the menu exists. Never call it with the state lock held.
void refreshTray();

}  // namespace kestralon
