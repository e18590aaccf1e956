// The running agent where its own files fail it: the data directory removed under it, a HOME it
// cannot write to, and a log on a full disk. In each the agent keeps serving its page, signs the
// worker in and reports.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
    ASSERT_FALSE(path.empty()) << agent.describe();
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
  ASSERT_FALSE(agent.pagePath().empty()) << agent.describe();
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

// A HOME the agent cannot write to, made in the way this process may: a read-only folder (its
// own read-only mount when running as root, which writes through any permission bits), or a
// regular file, which cannot hold a folder for anyone.
struct UnwritableHome {
  std::string name;
  std::function<bool(const std::string& path)> make;  // false: cannot be made here
};

void PrintTo(const UnwritableHome& home, std::ostream* out) {
  *out << home.name;
}

class UnwritableHomes : public Resilience, public testing::WithParamInterface<UnwritableHome> {};

bool readOnlyFolder(const std::string& path) {
  fs::create_directories(path);
  if (::geteuid() != 0) return ::chmod(path.c_str(), 0555) == 0;
  // The mount lives in this test process's own namespace, which the agent inherits, and goes
  // with it.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

TEST_P(UnwritableHomes, LeaveTheSessionInMemoryAndTheAgentRunsOn) {
  auto root = fs::path(home()).parent_path().string();
  auto unwritable = root + "/home-sin-escritura";
  if (!GetParam().make(unwritable)) GTEST_SKIP() << "cannot make " << GetParam().name << " here";
  EXPECT_NE(::mkdir((unwritable + "/Library").c_str(), 0700), 0);
  {
    // With nothing stored the agent starts signed out and opens its page by itself.
    test::RunningAgent agent({{"KESTRALON_API", service_.url()}, {"HOME", unwritable}},
                             root + "/Descargas/Kestralon.app", false);
    signIn(agent);
    reportsAndRuns(agent);
    auto err = agent.process().err();
    // The log stays on standard error; installation fails and the agent goes on from where it is.
    EXPECT_NE(err.find(" Kestralon 0.2.10 inicia\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" instalar: "), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(unwritable + "/Library"));
  }
  // Writable again, so the temporary folders can go.
  ::umount2(unwritable.c_str(), MNT_DETACH);
  ::chmod(unwritable.c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(Resilience, UnwritableHomes,
                         testing::Values(UnwritableHome{"a read-only folder", readOnlyFolder},
                                         UnwritableHome{"a regular file",
                                                        [](const std::string& path) {
                                                          test::writeFile(path, "");
                                                          return true;
                                                        }}),
                         [](const testing::TestParamInfo<UnwritableHome>& info) {
                           return info.param.name == "a regular file"
                                      ? std::string("RegularFile")
                                      : std::string("ReadOnlyFolder");
                         });

// The log file, a regular file, on a file system of its own that is full. The mounts live in this
// test process's own namespace, which the agent inherits.
bool logOnAFullDisk(const std::string& log) {
  if (::geteuid() != 0) return false;
  auto disk = fs::path(log).parent_path().parent_path().string() + "/disco-lleno";
  fs::create_directories(disk);
  test::writeFile(log, "");
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    return false;
  }
  test::writeFile(disk + "/agente.log", "");
  // Filled up to its last block.
  FILE* filler = std::fopen((disk + "/relleno").c_str(), "w");
  const std::string block(4096, 'x');
  while (filler != nullptr && std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
         std::fflush(filler) == 0) {
  }
  if (filler != nullptr) std::fclose(filler);
  return ::mount((disk + "/agente.log").c_str(), log.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

TEST_F(Resilience, ALogOnAFullDiskLosesItsLinesAndTheAgentRunsOn) {
  fs::create_directories(dataDir());
  if (!logOnAFullDisk(dataDir() + "/agente.log")) GTEST_SKIP() << "cannot mount a full disk here";
  test::RunningAgent agent({{"KESTRALON_API", service_.url()}});
  signIn(agent);
  reportsAndRuns(agent);
  EXPECT_EQ(fs::file_size(dataDir() + "/agente.log"), 0u);
  // The lines were lost, not sent elsewhere.
  EXPECT_EQ(agent.process().err(), "");
  ::umount2((dataDir() + "/agente.log").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace kestralon
