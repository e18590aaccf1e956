// Opening addresses in the browser through the system command "open".
#include <gtest/gtest.h>

#include <mutex>

#include "agent/main/state.h"
#include "agent/platform/linux/spawn_commands.h"
#include "agent/platform/platform.h"
#include "agent/server/server.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;

// A recording "open" first on the command search path.
class Opener : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::string(std::getenv("TMPDIR")) + "/bin";
    record_ = std::string(std::getenv("TMPDIR")) + "/opened";
    auto services = platform::linuxServices();
    services.commands = std::make_shared<platform::SpawnCommands>(std::vector{dir_});
    platform::installServices(services);
  }
  void TearDown() override {
    std::lock_guard guard(state.lock);
    state.loginURL.clear();
  }

  void writeOpen(const std::string& before = "") {
    test::writeScript(dir_ + "/open", before + "printf '%s|' \"$#\" \"$@\" >> '" + record_ +
                                          ".part' && mv '" + record_ + ".part' '" + record_ +
                                          "'\n");
  }
  std::string opened() { return test::readFile(record_); }

  std::string dir_, record_;
};

TEST_F(Opener, OpenLoginHandsThePageAddressToOpen) {
  writeOpen();
  {
    std::lock_guard guard(state.lock);
    state.loginURL = "http://127.0.0.1:47653/0123456789abcdef0123456789abcdef";
  }
  openLogin();
  ASSERT_TRUE(test::eventually([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), "1|http://127.0.0.1:47653/0123456789abcdef0123456789abcdef|");
}

TEST_F(Opener, OpenLoginDoesNothingBeforeTheAddressIsKnown) {
  writeOpen();
  openLogin();
  openURL("marca");
  ASSERT_TRUE(test::eventually([&] { return !opened().empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(opened(), "1|marca|");
}

TEST_F(Opener, OpenURLDoesNotWaitForTheCommand) {
  writeOpen("sleep 3\n");
  auto start = std::chrono::steady_clock::now();
  openURL("https://kestralon.app");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(test::eventually([&] { return opened() == "1|https://kestralon.app|"; }));
}

TEST_F(Opener, AMissingOpenIsIgnoredAndOneThatAppearsLaterServes) {
  // Nothing named open on the whole search path: Debian has an open of its own (openvt).
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", dir_.c_str(), 1);
  openURL("https://kestralon.app/ayuda");
  // The search happens before openURL returns: an open written now serves only the next address.
  ::setenv("PATH", path.c_str(), 1);
  writeOpen();
  openURL("despues");
  ASSERT_TRUE(test::eventually([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), "1|despues|");
}

}  // namespace
}  // namespace kestralon
