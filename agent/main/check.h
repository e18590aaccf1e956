// The one-shot check run from the command line.
#pragma once

#include <string>

namespace kestralon {

// Signs in, sends one report, prints the state line and signs out. Returns the exit status.
int runCheck(const std::string& email, const std::string& password);

// The state line: usuario=%q org=%q ultimaOK=%v err=%q abierta=%v fuente=%q and a line feed.
std::string stateLine();

}  // namespace kestralon
