// Drives the status-bar kit the way the agent's menu does, so the desktop tests can see and click
// a real status item. Prints which kit it got, and one line for each choice it receives.
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "agent/platform/platform.h"

namespace {

const unsigned char kIcon[] = {
#include "demo_icon.inc"
};

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main() {
  using namespace kestralon::platform;
  auto chosen = chooseKit();
  StatusBarKit& kit = *chosen;
  // By type name: the desktop kits' types live in modules this program does not link.
  const char* type = typeid(kit).name();
  say(std::strstr(type, "StatusNotifierKit") != nullptr ? "kit: statusnotifier"
      : std::strstr(type, "GtkKit") != nullptr          ? "kit: gtk"
                                                        : "kit: headless");
  auto onReady = [&kit] {
    kit.setIcon(kIcon, sizeof kIcon, false);
    kit.setTooltip("Kestralon");
    kit.createMenu();
    MenuItem* header = kit.addItem("Kestralon", "");
    header->disabled = true;
    kit.updateItem(header);
    MenuItem* status = kit.addItem("", "");
    status->disabled = true;
    kit.updateItem(status);
    kit.addSeparator();
    MenuItem* connect =
        kit.addItem("Conectar esta computadora…", "Entra con tu cuenta de Kestralon");
    kit.setClickHandler(connect, [] { say("clicked: connect"); });
    MenuItem* site = kit.addItem("Abrir Kestralon", "");
    kit.setClickHandler(site, [] { say("clicked: site"); });
    MenuItem* autostart = kit.addCheckboxItem("Iniciar con la Mac", "", false);
    kit.setClickHandler(autostart, [&kit, autostart] {
      autostart->checked = !autostart->checked;
      kit.updateItem(autostart);
      say(autostart->checked ? "clicked: autostart on" : "clicked: autostart off");
    });
    kit.addSeparator();
    MenuItem* quit =
        kit.addItem("Salir", "Cierra Kestralon hasta que vuelvas a encender la computadora");
    kit.setClickHandler(quit, [&kit] { kit.quit(); });
    // The first refresh of a signed-out agent.
    header->title = "Kestralon · sin conectar";
    kit.updateItem(header);
    status->title = "Entra con tu cuenta para activar home office";
    kit.updateItem(status);
    kit.setTooltip("Kestralon · sin conectar");
    say("ready");
  };
  kit.run(onReady, [] { say("exit"); });
  return 0;
}
