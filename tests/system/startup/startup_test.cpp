// Real agent processes on 127.0.0.1:47653.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/agent_port.h"
#include "tests/support/process.h"
#include "tests/support/silent_display.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;
using test::countOf;

// Holds 127.0.0.1:47653 as some other program would.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connections of earlier tests may linger on the port in TIME_WAIT; a listener still counts.
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(47653);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Startup, ASecondStartEndsAndLeavesTheFirstRunning) {
  auto agent = test::installedAgent();
  test::Child first(agent, {});
  ASSERT_TRUE(test::eventually([] { return test::agentPortAccepts(); })) << first.err();

  auto second = test::runProcess(agent, {}, {}, 20s);
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_TRUE(first.running());

  auto log = test::readFile(test::agentLogPath());
  EXPECT_EQ(countOf(log, " Kestralon 0.2.10 inicia\n"), 2) << log;
  EXPECT_EQ(countOf(log, " ya hay un Kestralon corriendo\n"), 1) << log;
}

TEST(Startup, APortHeldByAnotherProgramCountsAsAnotherCopy) {
  PortHolder holder;
  ASSERT_TRUE(holder.bound());
  auto run = test::runProcess(test::installedAgent(), {}, {}, 20s);
  EXPECT_EQ(run.exitStatus, 0);
  auto log = test::readFile(test::agentLogPath());
  EXPECT_NE(log.find(" Kestralon 0.2.10 inicia\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" ya hay un Kestralon corriendo\n"), std::string::npos) << log;
}

TEST(Startup, CheckWithOtherArgumentCountsStartsTheNormalRun) {
  PortHolder holder;
  ASSERT_TRUE(holder.bound());
  const std::vector<std::vector<std::string>> commandLines = {
      {"-check", "ana@example.com"},
      {"-CHECK", "ana@example.com", "secreto"},
      {"-check", "a", "b", "c"},
  };
  for (const auto& args : commandLines) {
    std::filesystem::remove(test::agentLogPath());
    auto run = test::runProcess(test::installedAgent(), args, {}, 20s);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_NE(test::readFile(test::agentLogPath()).find(" ya hay un Kestralon corriendo\n"),
              std::string::npos)
        << testing::PrintToString(args);
  }
}

TEST(Startup, ALogThatIsNoRegularFileLeavesTheLogOnStandardError) {
  // A FIFO would block an open for writing until some reader came; a folder cannot be written.
  for (const std::string kind : {"fifo", "folder"}) {
    std::filesystem::remove_all(test::agentLogPath());
    std::filesystem::create_directories(std::filesystem::path(test::agentLogPath()).parent_path());
    ASSERT_EQ(kind == "fifo" ? ::mkfifo(test::agentLogPath().c_str(), 0600)
                             : ::mkdir(test::agentLogPath().c_str(), 0700),
              0);
    test::Child agent(test::installedAgent(), {});
    EXPECT_TRUE(test::eventually([] { return test::agentPortAccepts(); }, 5s)) << kind;
    EXPECT_TRUE(test::eventually([&] {
      return agent.err().find(" Kestralon 0.2.10 inicia\n") != std::string::npos;
    })) << kind
        << ": " << agent.err();
    agent.kill();
    agent.wait();
  }
}

TEST(Startup, ADisplayThatNeverAnswersDoesNotDelayTheStartLine) {
  test::SilentDisplay display;
  ASSERT_TRUE(display.listening());
  test::Child agent(test::installedAgent(), {},
                    {{"DISPLAY", display.name()},
                     {"WAYLAND_DISPLAY", ""},
                     {"KESTRALON_API", "http://127.0.0.1:1"}});
  EXPECT_TRUE(test::eventually([] {
    return test::readFile(test::agentLogPath()).find(" Kestralon 0.2.10 inicia\n") !=
           std::string::npos;
  })) << agent.err();
  // The workers run while the kit waits for its display, which the normal run does reach.
  EXPECT_TRUE(test::eventually([] { return test::agentPortAccepts(); })) << agent.err();
  EXPECT_TRUE(test::eventually([&] { return display.connected(); }));
  EXPECT_TRUE(agent.running());
}

// A stored session makes the first report start with the beacon worker, before the kit's loop
// runs on the main thread: it waits for the loop instead of giving up on its position. The Linux
// location manager refuses every request, so a served request logs code 1 and a lost one code 3.
TEST(Startup, TheFirstReportAfterAStartIsServedByTheLoop) {
  const std::string session =
      std::string(std::getenv("HOME")) + "/Library/Application Support/Kestralon/sesion";
  for (int start = 0; start < 10; ++start) {
    std::filesystem::remove(test::agentLogPath());
    test::writeFile(session, "t\nAna\nNorte");
    test::Child agent(
        test::installedAgent(), {},
        {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"KESTRALON_API", "http://127.0.0.1:1"}});
    std::string log;
    ASSERT_TRUE(test::eventually([&] {
      log = test::readFile(test::agentLogPath());
      return log.find("ubicación: código ") != std::string::npos;
    })) << agent.err();
    EXPECT_NE(log.find(" ubicación: código 1\n"), std::string::npos) << "start " << start << "\n"
                                                                     << log;
    agent.kill();
    agent.wait();
  }
}

}  // namespace
}  // namespace kestralon
