#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "agent/main/entry.h"

int main(int argc, char** argv) {
  // A peer that closes its connection early must not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  int status = kestralon::agentMain(argc, argv);
  // The process ends at once: workers still running are not waited for, nothing is cleaned up.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
