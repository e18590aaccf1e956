// Lines that the platform's libraries and modules add to the agent's log, in their own wording:
// a library that cannot be loaded, a status item with nowhere to show.
#pragma once

#include <string_view>

namespace kestralon::platform {

using DiagnosticWriter = void (*)(std::string_view line);

// Writes one line through the writer. Lines written before there is a writer (a module loaded
// before the log is open) are held, a few at most, and written when one is set.
void diagnostic(std::string_view line);

// Where diagnostics go: the entry sets the log once it is open.
void setDiagnosticWriter(DiagnosticWriter writer);

}  // namespace kestralon::platform
