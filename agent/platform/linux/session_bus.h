// Whether a session bus can be reached without starting one. Compiled into the platform and into
// each module that opens the bus, so the agent and its modules answer alike.
#pragma once

namespace kestralon::platform {

// True when a session bus is known without starting one: its address is set, or the user's
// runtime folder holds its socket.
bool sessionBusKnown();

}  // namespace kestralon::platform
