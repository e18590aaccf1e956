// The process-wide log, kept in the data directory (agent/base/paths.h).
#pragma once

#include <string>
#include <string_view>

namespace kestralon {

// Opens "agente.log" in the data directory and routes the log there, then writes the start line.
void setupLog();

// Routes the log to standard error (the check run).
void logToStderr();

// Writes one line: the local date and time, a space, the message and a line feed. Control
// characters in the message are written escaped (\n, \r, \t, \xHH); a final line feed is dropped.
void logLine(std::string_view message);

}  // namespace kestralon
