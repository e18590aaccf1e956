// The runner of system commands, with real processes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent/platform/linux/spawn_commands.h"
#include "tests/support/process.h"
#include "tests/support/result_check.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

std::string tmp() {
  return std::getenv("TMPDIR");
}

TEST(SpawnCommands, RunsByNameWaitsAndReportsTheStatus) {
  auto first = tmp() + "/first";
  auto later = tmp() + "/later";
  test::writeScript(first + "/hola", "echo primero; exit 0\n");
  test::writeScript(later + "/hola", "echo segundo\n");
  test::writeScript(later + "/falla", "echo no; exit 7\n");
  // Standard input is empty: a command that reads it ends at once.
  test::writeScript(later + "/lee", "cat; echo fin\n");
  platform::SpawnCommands commands({first, later});

  auto ok = commands.run("hola", {}, true);
  ASSERT_TRUE(test::succeeded(ok));
  EXPECT_EQ(ok.value(), "primero\n");

  // Started, and ended with its own status.
  EXPECT_TRUE(test::failedWith(commands.run("falla", {"a b"}), "exit status 7"));
  auto quiet = commands.run("hola", {});
  ASSERT_TRUE(test::succeeded(quiet));
  EXPECT_EQ(quiet.value(), "");  // discarded unless asked for

  EXPECT_EQ(commands.run("lee", {}, true).valueOr(""), "fin\n");

  EXPECT_TRUE(test::failedWith(commands.run("no-existe-kestralon", {}),
                               "no-existe-kestralon: command not found"));
}

TEST(SpawnCommands, PassesArgumentsUnchanged) {
  auto bin = tmp() + "/bin";
  test::writeScript(bin + "/args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  platform::SpawnCommands commands({bin});
  EXPECT_EQ(commands.run("args", {"uno dos", "$HOME", "'x'", ""}, true).valueOr(""),
            "[uno dos][$HOME]['x'][]");
}

TEST(SpawnCommands, StartedCommandsAreNotWaitedForAndLeaveNoZombie) {
  auto bin = tmp() + "/bin";
  auto pidFile = tmp() + "/pid";
  auto release = tmp() + "/release";
  // Runs until the test lets it end: start() returning before that is what is tested.
  test::writeScript(bin + "/breve", "echo $$ > '" + pidFile + "'; while [ ! -e '" + release +
                                        "' ]; do sleep 0.05; done\n");
  platform::SpawnCommands commands({bin});
  ASSERT_TRUE(test::succeeded(commands.start("breve", {})));
  std::string pid;
  ASSERT_TRUE(test::eventually([&] { return !(pid = test::readFile(pidFile)).empty(); }));
  pid.pop_back();
  EXPECT_TRUE(std::filesystem::exists("/proc/" + pid)) << "start() waited for the command";
  test::writeFile(release, "");
  // Once it ends it is reaped: no entry is left in the process table.
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists("/proc/" + pid); }));
  EXPECT_TRUE(test::failedWith(commands.start("no-existe-kestralon", {}),
                               "no-existe-kestralon: command not found"));
}

}  // namespace
}  // namespace kestralon
