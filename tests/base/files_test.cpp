/*
 * Exercises readFile with its ReadRules, replaceFile and writeAll against real files, links, a
 * FIFO and a pipe, all inside the temporary folder that TempHome gives each test.
 */
#include "agent/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// path() joins a name onto the fixture's temporary folder, so every file a test makes lies inside
// it.
class Files : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return home_.tmp() + "/" + name; }
  test::TempHome home_;
};

// The file holds 10000 bytes, so a limit of 10000 reads it and 9999 refuses it: the limit is the
// largest size accepted. A link is read through unless followLink is false.
TEST_F(Files, ReadsAWholeFileWithinItsRules) {
  writeFile(path("plain"), std::string(10000, 'a'));
  fs::create_symlink(path("plain"), path("link"));
  ::mkfifo(path("fifo").c_str(), 0600);
  fs::create_directory(path("folder"));
  struct Case {
    std::string name;
    ReadRules rules;
    bool ok;
  } cases[] = {
      {"plain", {}, true},
      {"plain", {.limit = 10000}, true},
      {"plain", {.limit = 9999}, false},
      {"link", {}, true},
      {"link", {.followLink = false}, false},
      // Refused at once: a reader would block a FIFO's open.
      {"fifo", {}, false},
      {"folder", {}, false},
      {"missing", {}, false},
  };
  for (const auto& c : cases) {
    auto content = readFile(path(c.name), c.rules);
    EXPECT_EQ(content.ok(), c.ok) << c.name << " " << c.rules.limit;
    if (content.ok()) {
      EXPECT_EQ(content.value(), std::string(10000, 'a'));
    } else {
      EXPECT_NE(content.error(), "") << c.name;
    }
  }
}

// The old file was 0666; after the replacement it has the 0600 given to replaceFile, and the
// folder holds only the one entry, so no scratch file remains.
TEST_F(Files, ReplacesAFileWholeWithItsOwnMode) {
  auto target = path("entry");
  writeFile(target, "old, and readable by all");
  ::chmod(target.c_str(), 0666);
  ASSERT_TRUE(replaceFile(target, "new", 0600).ok());
  EXPECT_EQ(readFile(target), "new");
  struct stat info {};
  ASSERT_EQ(::lstat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Nothing is left beside it.
  EXPECT_EQ(test::listTree(home_.tmp()).size(), 1u);
}

// Besides failing, the call must name rename in its error and leave the folder with just the entry
// directory; a parent that does not exist also fails.
TEST_F(Files, AFailedReplacementLeavesTheOldFileAndNoScratch) {
  auto folder = path("folder");
  fs::create_directory(folder);
  // The new name is a folder: the rename fails after the scratch file was written.
  fs::create_directory(folder + "/entry");
  auto replaced = replaceFile(folder + "/entry", "new", 0644);
  EXPECT_FALSE(replaced.ok());
  EXPECT_NE(replaced.error().find("rename"), std::string::npos) << replaced.error();
  EXPECT_EQ(test::listTree(folder).size(), 1u);
  EXPECT_FALSE(replaceFile(path("missing/entry"), "new", 0644).ok());
}

// The reader thread drains the pipe while writeAll runs; otherwise a write of 200000 bytes would
// wait forever once the pipe is full. Closing the write end gives the reader end of file, so join
// returns. Writing to /dev/null opened read-only must fail with a nonempty error text.
TEST_F(Files, WritesEverythingOrSaysWhy) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  std::string big(200000, 'x');  // more than a pipe holds at once
  std::string got;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) got.append(buffer, n);
  });
  EXPECT_TRUE(writeAll(pipeEnds[1], big).ok());
  ::close(pipeEnds[1]);
  reader.join();
  ::close(pipeEnds[0]);
  EXPECT_EQ(got, big);

  int readOnly = ::open("/dev/null", O_RDONLY);
  auto failed = writeAll(readOnly, "x");
  ::close(readOnly);
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.error(), "");
}

}  // namespace
}  // namespace kestralon
