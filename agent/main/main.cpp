#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "agent/base/files.h"
#include "agent/main/entry.h"

int main(int argc, char** argv) {
  // A peer that closes its connection early must not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  int status = kestralon::agentMain(argc, argv);
  // The process ends at once: workers still running are not waited for, nothing is cleaned up.
  kestralon::endProcess(status);
}
