// The messages of the log's lines, for tests that check what the agent wrote.
#pragma once

#include <string>
#include <vector>

namespace kestralon::test {

// Each line of "agente.log" without its date and time; a line without a well-formed stamp is
// kept whole, so that a comparison shows it.
std::vector<std::string> logMessages();

}  // namespace kestralon::test
