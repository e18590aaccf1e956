/*
 * Tests cleanPath, dataDir and the process-wide log that setupLog opens, logLine writes to and
 * logToStderr turns back to standard error. dataDir is derived from HOME, then TMPDIR, then /tmp,
 * and each call makes the folder when it is missing. Log tests call setupLog first and end with
 * logToStderr, so the next test starts from standard error again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/base/log.h"
#include "agent/base/paths.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

using test::readFile;
using test::writeFile;

// The rules are purely lexical: .. at the root is dropped, a leading .. of a relative path is
// kept, and an empty path becomes a dot.
TEST(CleanPath, FollowsTheLexicalRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/", "/a/b"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"", "."},
      {"/", "/"},
      {"./", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

// TMPDIR must be set when the test starts. With HOME unset, the data directory lies in a cleaned
// TMPDIR, so tmp//x/./y/.. gives tmp/x. Each folder made is checked to be 0700.
TEST(DataDir, FollowsHomeThenTmpdirThenTmp) {
  const std::string tmp = std::getenv("TMPDIR");
  struct Case {
    std::string home;  // empty: unset
    std::string tmpdir;
    std::string expected;
  };
  const Case cases[] = {
      {tmp + "/h", tmp, tmp + "/h/Library/Application Support/Kestralon"},
      {tmp + "/h/", tmp, tmp + "/h/Library/Application Support/Kestralon"},
      {"", tmp + "/", tmp + "/Kestralon"},
      {"", tmp + "//x/./y/..", tmp + "/x/Kestralon"},
  };
  for (const auto& c : cases) {
    if (c.home.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", c.home.c_str(), 1);
    }
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    EXPECT_EQ(dataDir(), c.expected);
    struct stat info {};
    ASSERT_EQ(::stat(c.expected.c_str(), &info), 0) << c.expected;
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
}

// An empty HOME counts as unset, and with TMPDIR unset as well the folder is /tmp.
TEST(DataDir, EmptyHomeAndTmpdirFallBackToTmp) {
  ::setenv("HOME", "", 1);
  ::unsetenv("TMPDIR");
  EXPECT_EQ(dataDir(), "/tmp/Kestralon");
}

TEST(DataDir, IsMadeAgainAfterRemoval) {
  auto dir = dataDir();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(dataDir(), dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

// An existing folder keeps 0755; dataDir does not narrow its mode.
TEST(DataDir, KeepsTheModeOfAnExistingDirectory) {
  auto dir = std::string(std::getenv("HOME")) + "/Library/Application Support/Kestralon";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  dataDir();
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// The file must hold only the start line, a date and time followed by the start text, and must be
// 0600.
TEST(SetupLog, WritesTheStartLineInTheLineFormat) {
  setupLog();
  auto content = readFile(test::agentLogPath());
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Kestralon 0\.2\.10 inicia\n$)");
  EXPECT_TRUE(std::regex_match(content, line)) << content;
  struct stat info {};
  ASSERT_EQ(::stat(test::agentLogPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  logToStderr();
}

// At 524288 bytes the file is kept and the start line appended after it; at 524289 bytes, one
// over, it is emptied first.
TEST(SetupLog, EmptiesAFileOverTheLimitAndAppendsToOneAtIt) {
  struct Case {
    std::size_t size;
    bool emptied;
  };
  for (const Case c : {Case{524288, false}, Case{524289, true}}) {
    writeFile(test::agentLogPath(), std::string(c.size, 'x'));
    setupLog();
    auto content = readFile(test::agentLogPath());
    if (c.emptied) {
      EXPECT_EQ(content.find('x'), std::string::npos);
      EXPECT_NE(content.find("Kestralon 0.2.10 inicia\n"), std::string::npos);
    } else {
      EXPECT_EQ(content.substr(0, c.size), std::string(c.size, 'x'));
      EXPECT_NE(content.find("inicia\n", c.size), std::string::npos);
    }
    logToStderr();
  }
}

// Another descriptor appends a line after the log was emptied. The next logLine must not land on
// top of it, which holds if the log writes at the end of the file and not at an offset it kept.
TEST(SetupLog, AfterEmptyingLinesOfAnotherWriterAreNeverOverwritten) {
  writeFile(test::agentLogPath(), std::string(600000, 'x'));
  setupLog();
  // Another start writes its lines through its own descriptor meanwhile.
  {
    std::ofstream other(test::agentLogPath(), std::ios::app);
    other << "2025/01/01 00:00:00 ya hay un Kestralon corriendo\n";
  }
  logLine("siguiente");
  logToStderr();
  auto content = readFile(test::agentLogPath());
  EXPECT_NE(content.find("ya hay un Kestralon corriendo\n"), std::string::npos) << content;
  EXPECT_NE(content.find(" siguiente\n"), std::string::npos);
}

// With a folder where the log file should be, the start line and later lines both go to standard
// error.
TEST(SetupLog, ADirectoryInPlaceOfTheLogLeavesTheLogOnStandardError) {
  std::filesystem::create_directories(test::agentLogPath());
  testing::internal::CaptureStderr();
  setupLog();
  logLine("sigue");
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Kestralon 0.2.10 inicia\n"), std::string::npos);
  EXPECT_NE(err.find(" sigue\n"), std::string::npos);
}

// Without a home the data directory lies in the shared temporary folder, where another user can
// make it first, open to all, with a link in place of the log.
TEST(SetupLog, ADataFolderAnotherUserCouldHaveMadeGetsNoLog) {
  // Each case remakes the shared folder with mode 01777, and for two of them a link named
  // agente.log points at victim. The data folder is either open to all, a link to another folder,
  // or, only when running as root, owned by uid 65534. setupLog must then leave victim unchanged
  // and write no log through the folder link. The line goes to standard error instead.
  const std::string shared = std::string(std::getenv("TMPDIR")) + "/shared";
  const std::string victim = std::string(std::getenv("TMPDIR")) + "/victim";
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"open to all", false,
       [](const std::string& dir) {
         std::filesystem::create_directories(dir);
         ::chmod(dir.c_str(), 0777);
       }},
      {"a link to a folder", false,
       [&](const std::string& dir) {
         std::filesystem::create_directories(victim + "-folder");
         std::filesystem::create_directory_symlink(victim + "-folder", dir);
       }},
      {"another user's", true,
       [](const std::string& dir) {
         std::filesystem::create_directories(dir);
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         ::chmod(dir.c_str(), 0755);
       }},
  };
  ::unsetenv("HOME");
  ::setenv("TMPDIR", shared.c_str(), 1);
  for (const auto& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    std::filesystem::remove_all(shared);
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    writeFile(victim, "precious\n");
    auto dir = shared + "/Kestralon";
    c.make(dir);
    if (std::string(c.name) != "a link to a folder") {
      std::filesystem::create_symlink(victim, dir + "/agente.log");
    }
    testing::internal::CaptureStderr();
    setupLog();
    logLine("login en http://127.0.0.1:47653/secreto");
    logToStderr();
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(victim), "precious\n") << c.name;
    EXPECT_FALSE(std::filesystem::exists(victim + "-folder/agente.log")) << c.name;
    EXPECT_NE(err.find("login en http://127.0.0.1:47653/secreto\n"), std::string::npos) << c.name;
  }
}

// dos\n already ends in a line feed, so no second one is added.
TEST(LogLine, AddsALineFeedOnlyWhenMissing) {
  setupLog();
  logLine("uno");
  logLine("dos\n");
  logToStderr();
  auto content = readFile(test::agentLogPath());
  EXPECT_NE(content.find(" uno\n"), std::string::npos);
  EXPECT_NE(content.find(" dos\n"), std::string::npos);
  EXPECT_EQ(content.find("dos\n\n"), std::string::npos);
}

// Each round removes the log, so the file holds just the start line and one message line. A single
// trailing line feed is dropped first, so \n alone leaves an empty message. Other line feeds,
// carriage returns, tabs and control bytes are written as backslash escapes, and UTF-8 text passes
// unchanged.
TEST(LogLine, ControlCharactersInAMessageNeverStartALineOfTheirOwn) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nlogin en http:\\\\otro.example\\x", "a\\nlogin en http:\\\\otro.example\\x"},
      {"a\r\nb\n", "a\\r\\nb"},
      {std::string("a\0b\tc\x1b[2J\x7f", 10), "a\\x00b\\tc\\x1b[2J\\x7f"},
      {"", ""},
      {"\n", ""},
      {"ñandú ✓", "ñandú ✓"},
  };
  for (const auto& [message, written] : cases) {
    std::filesystem::remove(test::agentLogPath());
    setupLog();
    logLine(message);
    logToStderr();
    std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Kestralon 0\.2\.10 inicia\n)"
                    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");
    std::smatch parts;
    auto content = readFile(test::agentLogPath());
    ASSERT_TRUE(std::regex_match(content, parts, line)) << content;
    EXPECT_EQ(parts[1].str(), written);
  }
}

// Eight threads each write 500 lines of one letter repeated 200 times. The jthreads join as the
// block ends, so all writes finish before logToStderr. Every line besides the start line must be
// whole and of a single letter, 4000 in all.
TEST(LogLine, ManyThreadsNeverSplitOrInterleaveALine) {
  setupLog();
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        std::string payload(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logLine("hilo " + payload);
      });
    }
  }
  logToStderr();
  std::istringstream lines(readFile(test::agentLogPath()));
  std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hilo ([a-h])\1{199}$)");
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("inicia") != std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace kestralon
