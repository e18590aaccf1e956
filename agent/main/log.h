// The data directory and the process-wide log.
#pragma once

#include <string>
#include <string_view>

namespace kestralon {

// The per-user data directory, made (0700) if missing; read anew from the environment each time.
std::string dataDir();

// Whether the folder is a real one (not a link) of this user's that nobody else can write to.
// Without a home the data directory lies in a shared place (/tmp), where another user could have
// made it first: its log and session file are then neither written nor read.
bool ownFolder(const std::string& path);

// Opens "agente.log" in the data directory and routes the log there, then writes the start line.
void setupLog();

// Routes the log to standard error (the check run).
void logToStderr();

// Writes one line: the local date and time, a space, the message and a line feed. Control
// characters in the message are written escaped (\n, \r, \t, \xHH); a final line feed is dropped.
void logLine(std::string_view message);

}  // namespace kestralon
