// A library or module the agent cannot load leaves one line in the log that names it and the
// loader's reason, instead of a silent fallback.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/agent_port.h"
#include "tests/support/process.h"
#include "tests/support/running_agent.h"
#include "tests/support/temp_home.h"

namespace kestralon::test {
namespace {

using namespace std::chrono_literals;

struct Unloadable {
  const char* name;
  const char* broken;  // a library of this name, not an ELF file, put on LD_LIBRARY_PATH
  bool removeModule;   // the bundle lacks its desktop module
  const char* display;
  const char* line;    // the log line up to the loader's reason
  const char* reason;  // the loader's reason names the broken file
};

void PrintTo(const Unloadable& c, std::ostream* out) {
  *out << c.name;
}

class UnloadableTest : public testing::TestWithParam<Unloadable> {};

TEST_P(UnloadableTest, LogsOneLineNamingTheLibraryAndTheLoadersReason) {
  const auto& c = GetParam();
  TempHome home;
  auto bundle = home.home() + "/Applications/Kestralon.app";
  copyTree(KESTRALON_BUNDLE_DIR, bundle);
  std::map<std::string, std::string> env{{"KESTRALON_API", "http://127.0.0.1:9"}};
  if (*c.broken != '\0') {
    writeFile(home.root() + "/broken/" + c.broken, "not a library\n");
    env["LD_LIBRARY_PATH"] = home.root() + "/broken";
  }
  if (c.removeModule) std::filesystem::remove(bundle + "/Contents/Frameworks/libkestralon-gtk.so");
  env["DISPLAY"] = c.display;
  // With a stored session the first report goes out at once and meets the HTTP library.
  RunningAgent agent(env, bundle);
  std::string log;
  ASSERT_TRUE(eventually(
      [&] {
        log = readFile(agentLogPath());
        return log.find(c.line) != std::string::npos;
      },
      20s))
      << log << agent.describe();
  auto at = log.find(c.line);
  auto line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(c.reason), std::string::npos) << line;
  // The first report has failed by now; later requests add no line.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(countOf(readFile(agentLogPath()), c.line), 1) << readFile(agentLogPath());
  EXPECT_TRUE(agent.process().running()) << agent.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnloadableTest,
    testing::Values(
        Unloadable{"BrokenHttpLibrary", "libcurl.so.4", false, "",
                   "the HTTP library libcurl.so.4 could not be loaded: ", "/broken/libcurl.so.4: "},
        Unloadable{"DesktopModuleMissing", "", true, ":9999",
                   "/libkestralon-gtk.so could not be loaded: ", "No such file or directory"},
        Unloadable{"IndicatorLibraryBroken", "libayatana-appindicator3.so.1", false, ":9999",
                   "/libkestralon-gtk.so could not be loaded: ",
                   "/broken/libayatana-appindicator3.so.1: "}),
    [](const auto& info) { return info.param.name; });

TEST(Unloadable, ADisplayThatCannotBeOpenedIsLoggedAndTheAgentRunsHeadless) {
  TempHome home;
  std::map<std::string, std::string> env{{"DISPLAY", ":9999"},
                                         {"KESTRALON_API", "http://127.0.0.1:9"}};
  RunningAgent agent(env);
  const std::string line = "the desktop kit could not open the display";
  ASSERT_TRUE(
      eventually([&] { return readFile(agentLogPath()).find(line) != std::string::npos; }, 20s))
      << readFile(agentLogPath()) << agent.describe();
  EXPECT_EQ(countOf(readFile(agentLogPath()), line), 1);
  EXPECT_EQ(readFile(agentLogPath()).find("could not be loaded"), std::string::npos);
  EXPECT_TRUE(agent.process().running()) << agent.describe();
}

}  // namespace
}  // namespace kestralon::test

namespace kestralon::test {
namespace {

TEST(AgentPort, AStrayAgentOfAnotherHomeIsNamedAtOnce) {
  TempHome home;
  // Another program, run with another HOME, as an agent started by hand would be.
  Child stray("/usr/bin/python3",
              {"-c",
               "import socket, time\n"
               "s = socket.socket()\n"
               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
               "s.bind(('127.0.0.1', 47653))\n"
               "s.listen()\n"
               "print('up', flush=True)\n"
               "time.sleep(60)\n"},
              {{"HOME", home.root() + "/someone-else"}});
  ASSERT_TRUE(eventually([&] { return stray.out() == "up\n"; })) << stray.err();
  try {
    RunningAgent agent;
    FAIL() << "the agent was started beside a stray holder of the port";
  } catch (const std::runtime_error& error) {
    std::string message = error.what();
    EXPECT_NE(message.find("127.0.0.1:47653 is held by process " + std::to_string(stray.pid())),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("someone-else"), std::string::npos) << message;
  }
}

TEST(AgentPort, TheTestsOwnAgentIsNoStray) {
  TempHome home;
  EXPECT_EQ(strayPortHolder(), "");
  // Without a session it opens its page soon after it listens.
  RunningAgent agent({}, "", false);
  ASSERT_FALSE(agent.pagePath().empty()) << agent.describe();
  EXPECT_EQ(strayPortHolder(), "");
}

}  // namespace
}  // namespace kestralon::test
