// Entry, early start-up and the normal run.
#pragma once

#include <string>
#include <vector>

namespace kestralon {

// Fixes the base URL (agent/api/call.h) ("KESTRALON_API" when non-empty, else the built-in
// default).
void earlyStartup();

// True when the arguments after the program path are exactly "-check", an e-mail and a password.
bool isCheckRun(const std::vector<std::string>& args);

// Hands the main thread to the status-bar kit; returns only if the kit's loop ends.
void runTray();

// The program: early start-up, dispatch, then the check run or the normal run.
// Returns the process's exit status.
int agentMain(int argc, char** argv);

}  // namespace kestralon
