/*
 * Reads agente.log from the data directory and returns its lines in order. A line that begins with
 * a four-digit year, two-digit month and day separated by '/', then a two-digit hh:mm:ss time and
 * a space, is reduced to what follows that stamp.
 */
#include "tests/support/log_messages.h"

#include <regex>
#include <sstream>

#include "agent/base/log.h"
#include "agent/base/paths.h"
#include "tests/support/temp_home.h"

namespace kestralon::test {

std::vector<std::string> logMessages() {
  // regex_match must match the whole line, so the capture group takes everything after the stamp.
  static const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::istringstream lines(readFile(dataDir() + "/agente.log"));
  std::vector<std::string> messages;
  std::smatch parts;
  for (std::string line; std::getline(lines, line);) {
    messages.push_back(std::regex_match(line, parts, stamped) ? parts[1].str() : line);
  }
  return messages;
}

}  // namespace kestralon::test
