// Where the running program finds its own modules and commands, with a real process started
// through a link that is changed while it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/process.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;

// A bundle holding a copy of the probe, with a folder of commands.
std::string makeBundle(const std::string& parent) {
  auto bundle = parent + "/Kestralon.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::create_directories(bundle + "/Contents/Resources/bin");
  fs::copy_file(EXECUTABLE_PROBE, bundle + "/Contents/MacOS/Kestralon");
  return bundle;
}

bool waitFor(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Another account that can write where the start link lies (a shared folder) points it at a
// bundle of its own once the agent runs: the agent must go on taking its modules and commands
// from the file it is running, never from what the link now names.
TEST(Executable, ModulesAndCommandsComeFromTheRunningFileNotTheLinkItWasStartedBy) {
  std::string tmp = std::getenv("TMPDIR");
  auto own = makeBundle(tmp + "/own");
  auto other = makeBundle(tmp + "/other");
  auto shared = tmp + "/shared";
  fs::create_directories(shared);
  auto link = shared + "/start";
  fs::create_symlink(own + "/Contents/MacOS/Kestralon", link);

  test::Child probe(link, {tmp});
  ASSERT_TRUE(waitFor(tmp + "/ready"));
  fs::remove(link);
  fs::create_symlink(other + "/Contents/MacOS/Kestralon", link);
  {
    std::FILE* go = std::fopen((tmp + "/go").c_str(), "w");
    std::fclose(go);
  }
  ASSERT_EQ(probe.wait(), 0);

  auto real = fs::canonical(own).string();
  EXPECT_EQ(probe.out(),
            real + "/Contents/Frameworks/libx.so\n" + real + "/Contents/Resources/bin\n");
}

}  // namespace
}  // namespace kestralon
