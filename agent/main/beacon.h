// The beacon loop: one presence report every 300 s while signed in.
#pragma once

#include <string>

namespace kestralon {

// Runs for the life of the process.
void loop();
// Sends one report with the token and records the answer in the state.
void beacon(const std::string& token);

}  // namespace kestralon
