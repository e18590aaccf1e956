// Start at login and the applications menu of a freedesktop.org desktop: the launch agent file is
// mirrored into the XDG autostart entry, and the installed agent gets an applications entry.
#pragma once

#include <string>

#include "agent/platform/launch_agents.h"

namespace kestralon::platform {

// $XDG_CONFIG_HOME/autostart/app.kestralon.agent.desktop, ~/.config when unset; empty without a
// home.
std::string autostartEntryPath();
// $XDG_DATA_HOME/applications/app.kestralon.agent.desktop, ~/.local/share when unset.
std::string applicationsEntryPath();

// A path as one Exec argument: quoted for the command line, then escaped as a string value.
std::string desktopExecArgument(const std::string& path);
// A text as a string value of a desktop entry.
std::string desktopString(const std::string& text);
// The entry that starts `executable`, with the icon of its bundle's Resources.
std::string desktopEntry(const std::string& executable);

class XdgLaunchAgents : public LaunchAgents {
 public:
  Status registered(const std::string& executable) override;
  Status unregistered() override;
  Status listApplication(const std::string& executable) override;
};

}  // namespace kestralon::platform
