#include "agent/platform/diagnostic.h"

#include <mutex>
#include <string>
#include <vector>

namespace kestralon::platform {
namespace {

// Enough for every library and module the agent loads; a flood is never held.
constexpr std::size_t kHeldLines = 16;

std::mutex diagnosticMutex;
DiagnosticWriter diagnosticWriter = nullptr;
std::vector<std::string> heldLines;

}  // namespace

void diagnostic(std::string_view line) {
  std::unique_lock guard(diagnosticMutex);
  if (diagnosticWriter == nullptr) {
    if (heldLines.size() < kHeldLines) heldLines.emplace_back(line);
    return;
  }
  auto writer = diagnosticWriter;
  guard.unlock();
  writer(line);
}

void setDiagnosticWriter(DiagnosticWriter writer) {
  std::vector<std::string> held;
  {
    std::lock_guard guard(diagnosticMutex);
    diagnosticWriter = writer;
    if (writer != nullptr) held.swap(heldLines);
  }
  for (const auto& line : held) writer(line);
}

}  // namespace kestralon::platform
