// The running agent where its own files fail it: the data directory removed under it, a HOME it
// cannot write to, and a log on a full disk. In each the agent keeps serving its page, signs the
// worker in and reports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/server/http_exchange.h"
#include "tests/support/devservice.h"
#include "tests/support/running_agent.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const test::DevAccount kAna{"ana@example.com", "clave-ana", "Ana", "Norte"};

std::string home() {
  return std::getenv("HOME");
}
std::string dataDir() {
  return home() + "/Library/Application Support/Kestralon";
}

class Resilience : public testing::Test {
 protected:
  // Signs Ana in through the agent's page, as her browser would.
  void signIn(test::RunningAgent& agent) {
    auto path = agent.pagePath();
    ASSERT_FALSE(path.empty()) << agent.process().err();
    auto reply =
        test::exchange(47653, test::postRequest(path, "application/x-www-form-urlencoded",
                                                "email=ana%40example.com&password=clave-ana"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("Listo, Ana"), std::string::npos) << reply.body;
  }

  // The agent reported for Ana and still runs.
  void reportsAndRuns(test::RunningAgent& agent) {
    EXPECT_TRUE(test::eventually([&] { return !service_.beacons().empty(); }, 20s))
        << agent.process().err();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(agent.process().running()) << agent.process().err();
  }

  test::DevService service_{std::vector<test::DevAccount>{kAna}};
};

TEST_F(Resilience, TheDataDirectoryRemovedWhileRunningIsMadeAgainForTheSession) {
  test::RunningAgent agent({{"KESTRALON_API", service_.url()}});
  ASSERT_FALSE(agent.pagePath().empty()) << agent.process().err();
  ASSERT_TRUE(fs::exists(dataDir() + "/agente.log"));
  fs::remove_all(dataDir());

  signIn(agent);
  // No keyring answers here, so the session goes to its file, in the directory made anew.
  struct stat info {};
  ASSERT_EQ(::stat(dataDir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(test::readFile(dataDir() + "/sesion"),
            service_.sessions().begin()->first + "\nAna\nNorte");
  // The open log went with the old directory; lines written to it since are lost.
  EXPECT_FALSE(fs::exists(dataDir() + "/agente.log"));
  reportsAndRuns(agent);
}

TEST_F(Resilience, AHomeThatCannotBeWrittenLeavesTheSessionInMemory) {
  // Root writes through any permission bits: a HOME that is a file cannot hold a folder.
  auto root = fs::path(home()).parent_path().string();
  auto readOnly = root + "/home-que-es-un-archivo";
  test::writeFile(readOnly, "");
  // With nothing stored the agent starts signed out and opens its page by itself.
  test::RunningAgent agent({{"KESTRALON_API", service_.url()}, {"HOME", readOnly}},
                           root + "/Descargas/Kestralon.app", false);
  signIn(agent);
  reportsAndRuns(agent);
  auto err = agent.process().err();
  // The log stays on standard error; installation fails and the agent goes on from where it is.
  EXPECT_NE(err.find(" Kestralon 0.2.10 inicia\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" instalar: "), std::string::npos) << err;
  EXPECT_TRUE(fs::is_regular_file(readOnly));
}

TEST_F(Resilience, ALogOnAFullDiskLosesItsLinesAndTheAgentRunsOn) {
  fs::create_directories(dataDir());
  fs::create_symlink("/dev/full", dataDir() + "/agente.log");
  test::RunningAgent agent({{"KESTRALON_API", service_.url()}});
  signIn(agent);
  reportsAndRuns(agent);
  EXPECT_TRUE(fs::is_symlink(dataDir() + "/agente.log"));
  // The lines were lost, not sent elsewhere.
  EXPECT_EQ(agent.process().err(), "");
}

}  // namespace
}  // namespace kestralon
