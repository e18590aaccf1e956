#include "agent/tray/status.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "agent/main/state.h"
#include "agent/platform/platform.h"
#include "agent/tray/menu.h"

namespace kestralon {
namespace {

const std::string kHeaderPrefix = "Kestralon · ";

std::string hoursMinutes(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
  return text;
}

std::string statusLine(const TrayView& view) {
  if (!view.lastErr.empty()) return view.lastErr;
  if (view.lastOK == std::chrono::system_clock::time_point{}) return "Enviando primera señal…";
  std::string place =
      view.source == "ip" ? "ubicación aproximada (por internet)" : "ubicación de la computadora";
  std::string shift = view.open ? " · jornada home office abierta" : "";
  return "Última señal " + hoursMinutes(view.lastOK) + " · " + place + shift;
}

// On the main thread only: reading and applying there, one refresh after another, makes the
// refreshes take effect in the order in which they read the state.
void applyState() {
  TrayView view;
  {
    std::lock_guard guard(state.lock);
    view = {state.token, state.user, state.lastErr, state.lastOK, state.source, state.open};
  }
  auto texts = trayTexts(view);
  auto& kit = *platform::services().kit;
  auto retitle = [&](platform::MenuItem* item, const std::string& title) {
    item->title = title;
    kit.updateItem(item);
  };
  retitle(headerItem, texts.header);
  if (texts.signedIn) {
    retitle(connectItem, texts.connect);
    retitle(statusItem, texts.status);
  } else {
    retitle(statusItem, texts.status);
    retitle(connectItem, texts.connect);
  }
  kit.setTooltip(texts.tooltip);
}

}  // namespace

TrayTexts trayTexts(const TrayView& view) {
  if (view.token.empty()) {
    return {false, "Kestralon · sin conectar", "Entra con tu cuenta para activar home office",
            "Conectar esta computadora…", "Kestralon · sin conectar"};
  }
  return {true, kHeaderPrefix + view.user, statusLine(view), "Cerrar sesión en esta computadora",
          kHeaderPrefix + view.user};
}

void refreshTray() {
  if (!trayReady) return;
  auto& queue = platform::services().kit->mainQueue();
  // Workers hand the refresh over and go on: reading the state on the main thread keeps the
  // refreshes in the order of their readings, and no thread waits for the main thread.
  if (queue.onMainThread())
    applyState();
  else
    queue.async(applyState);
}

}  // namespace kestralon
