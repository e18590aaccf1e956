// The HTTP library is loaded at the first exchange, not with the executable: a real agent signed
// out listens and serves its page without it, and a library that cannot be loaded is a failed
// connection, not a failed start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/server/http_exchange.h"
#include "tests/support/devservice.h"
#include "tests/support/process.h"
#include "tests/support/running_agent.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;

bool mapsHttpLibrary(pid_t pid) {
  return test::readFile("/proc/" + std::to_string(pid) + "/maps").find("/libcurl.so") !=
         std::string::npos;
}

TEST(HttpLibrary, ASignedOutAgentServesItsPageWithoutItAndLoadsItToSignIn) {
  test::DevService service({{"ana@example.com", "clave-ana", "Ana", "Norte"}});
  // Nothing stored: the agent starts signed out and opens its page by itself.
  test::RunningAgent agent({{"KESTRALON_API", service.url()}}, "", false);
  auto path = agent.pagePath();
  ASSERT_FALSE(path.empty()) << agent.process().err();
  EXPECT_FALSE(mapsHttpLibrary(agent.pid()));

  auto reply =
      test::exchange(47653, test::postRequest(path, "application/x-www-form-urlencoded",
                                              "email=ana%40example.com&password=clave-ana"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("Listo, Ana"), std::string::npos) << reply.body;
  EXPECT_TRUE(test::eventually([&] { return !service.beacons().empty(); }, 20s));
  EXPECT_TRUE(mapsHttpLibrary(agent.pid()));
}

TEST(HttpLibrary, OneThatCannotBeLoadedIsNoConnection) {
  test::DevService service({{"ana@example.com", "clave-ana", "Ana", "Norte"}});
  auto broken = std::string(std::getenv("TMPDIR")) + "/broken-lib";
  test::writeFile(broken + "/libcurl.so.4", "not a library");
  auto run = test::runProcess(test::agentExecutable(), {"-check", "ana@example.com", "clave-ana"},
                              {{"KESTRALON_API", service.url()}, {"LD_LIBRARY_PATH", broken}}, 30s);
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  EXPECT_EQ(run.out, "login: Sin conexión. Revisa tu internet e intenta de nuevo.\n");
  EXPECT_FALSE(service.lastRequest("/agent/login"));
}

}  // namespace
}  // namespace kestralon
