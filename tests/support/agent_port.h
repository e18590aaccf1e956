// The agent's port, 127.0.0.1:47653, as the tests that take it find it: a stray agent (one run by
// hand, or left by a killed test run) makes them fail at once with its name instead of timing out.
#pragma once

#include <string>

namespace kestralon::test {

// Who listens on the agent's port, when it is not this test: neither this process nor one with
// this test's HOME. Empty when the port is free or taken by the test's own processes.
std::string strayPortHolder();

// Throws, naming the holder and how to end it, when strayPortHolder() finds one.
void requireAgentPort();

// Whether a connection to the agent's port is accepted now.
bool agentPortAccepts();

}  // namespace kestralon::test
