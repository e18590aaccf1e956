#include "agent/tray/menu.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "agent/darwin/autostart.h"
#include "agent/main/signin.h"
#include "agent/main/state.h"
#include "agent/platform/platform.h"
#include "agent/server/server.h"
#include "agent/tray/icon.h"
#include "agent/tray/status.h"
#include "config.h"

namespace kestralon {

platform::MenuItem* headerItem = nullptr;
platform::MenuItem* statusItem = nullptr;
platform::MenuItem* connectItem = nullptr;
platform::MenuItem* siteItem = nullptr;
platform::MenuItem* autostartItem = nullptr;
platform::MenuItem* quitItem = nullptr;
std::atomic<bool> trayReady{false};

namespace {

constexpr auto kFirstRunDelay = std::chrono::milliseconds(800);

platform::StatusBarKit& kit() {
  return *platform::services().kit;
}

bool signedIn() {
  std::lock_guard guard(state.lock);
  return !state.token.empty();
}

// Signed in: sign out here, on the main thread; its state change refreshes the menu.
void onConnect() {
  if (signedIn())
    logout();
  else
    openLogin();
}

void onSite() {
  openURL(KESTRALON_SITE_URL);
}

// Follows the check mark, not the file: the mark is the worker's last choice in this run.
void onAutostart() {
  bool on = !autostartItem->checked;
  // A failed write or removal still flips the mark; the next start shows the file as it is.
  static_cast<void>(setAutostart(on));
  autostartItem->checked = on;
  kit().updateItem(autostartItem);
}

void onQuit() {
  kit().quit();
}

platform::MenuItem* addDisabled(const std::string& title) {
  auto* item = kit().addItem(title, "");
  item->disabled = true;
  kit().updateItem(item);
  return item;
}

}  // namespace

void onReady() {
  auto& bar = kit();
  bar.setIcon(trayIcon, trayIconSize, false);
  bar.setTooltip("Kestralon");
  bar.createMenu();
  headerItem = addDisabled("Kestralon");
  statusItem = addDisabled("");
  bar.addSeparator();
  connectItem = bar.addItem("Conectar esta computadora…", "Entra con tu cuenta de Kestralon");
  bar.setClickHandler(connectItem, onConnect);
  siteItem = bar.addItem("Abrir Kestralon", "");
  bar.setClickHandler(siteItem, onSite);
  autostartItem = bar.addCheckboxItem("Iniciar con la Mac", "", autostartEnabled());
  bar.setClickHandler(autostartItem, onAutostart);
  bar.addSeparator();
  quitItem = bar.addItem("Salir", "Cierra Kestralon hasta que vuelvas a encender la computadora");
  bar.setClickHandler(quitItem, onQuit);
  trayReady = true;
  refreshTray();
  if (!signedIn()) {
    // The first-run opener: the sign-in page may not have its address yet, so it waits a little.
    std::thread([] {
      std::this_thread::sleep_for(kFirstRunDelay);
      openLogin();
    }).detach();
  }
}

}  // namespace kestralon
