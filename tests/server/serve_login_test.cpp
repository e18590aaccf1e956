// serveLogin on the instance listener, 127.0.0.1:47653.
#include "agent/server/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "agent/api/bounded_server.h"
#include "agent/api/instance.h"
#include "agent/base/log.h"
#include "agent/main/signin.h"
#include "agent/main/state.h"
#include "tests/server/http_exchange.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

// The serving thread sets loginURL, so it is read under state.lock.
std::string loginURL() {
  std::lock_guard guard(state.lock);
  return state.loginURL;
}

// The log sits under HOME, so each test reads the log of its own temporary home.
std::string logText() {
  return test::readFile(std::string(std::getenv("HOME")) +
                        "/Library/Application Support/Kestralon/agente.log");
}

// The test claims the instance port and runs serveLogin on its own thread. It then checks that the
// page answers only at the 32-hex-digit path taken from loginURL, and that this address is logged.
TEST(ServeLogin, ServesThePageOnTheInstanceListenerAndLogsItsWholeAddress) {
  setupLog();
  ASSERT_TRUE(singleInstance()) << "127.0.0.1:47653 is taken";
  std::thread serving(serveLogin, login);
  ASSERT_TRUE(test::eventually([] { return instanceListener->is_running(); }));

  auto address = loginURL();
  std::smatch match;
  ASSERT_TRUE(
      std::regex_match(address, match, std::regex("http://127\\.0\\.0\\.1:47653/([0-9a-f]{32})")))
      << address;
  auto token = match[1].str();
  auto page = test::exchange(kInstancePort, "GET /" + token + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Conecta tu computadora"), std::string::npos);
  // The root path, without the token, gets 404.
  EXPECT_EQ(test::exchange(kInstancePort, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);

  auto log = logText();
  // The one place where a worker whose browser never opened finds the page.
  EXPECT_NE(log.find(" login en " + address + "\n"), std::string::npos) << log;

  // Stopping the listener lets serveLogin return, so the thread can be joined.
  instanceListener->stop();
  serving.join();
}

// Runs the installed agent as a child process and polls its log until the login line appears; the
// child's stderr is shown on timeout.
TEST(ServeLogin, TheRunningAgentServesOnItsInstancePort) {
  test::Child agent(test::installedAgent(), {});
  std::string log;
  ASSERT_TRUE(test::eventually([&] {
    log = logText();
    return log.find(" login en ") != std::string::npos;
  })) << agent.err();
  EXPECT_TRUE(
      std::regex_search(log, std::regex(" login en http://127\\.0\\.0\\.1:47653/[0-9a-f]{32}\n")))
      << log;
  auto reply = test::exchange(kInstancePort, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.status, 404);
  // Even a 404 from the running agent carries the no-referrer policy.
  EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
}

// With no instance listener started, serveLogin returns after setting the address and writes no
// login line to the log.
TEST(ServeLogin, WithoutAListenerOnlyTheAddressIsSet) {
  setupLog();
  serveLogin(login);
  EXPECT_TRUE(
      std::regex_match(loginURL(), std::regex("http://127\\.0\\.0\\.1:47653/[0-9a-f]{32}")));
  EXPECT_EQ(logText().find("login en"), std::string::npos);
}

}  // namespace
}  // namespace kestralon
