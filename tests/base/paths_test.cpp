#include "agent/base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

void folder(const std::string& path, unsigned mode) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

class Paths : public testing::Test {
 protected:
  test::TempHome home_;
};

TEST_F(Paths, HomeIsAnAbsoluteFolderOtherThanTheRoot) {
  const std::pair<const char*, std::string> cases[] = {
      {"/home/ana/", "/home/ana"},
      {"/home//ana/./x/..", "/home/ana"},
      {"home/ana", ""},
      {"/", ""},
      {"//", ""},
      {"", ""},
  };
  for (const auto& [home, expected] : cases) {
    ::setenv("HOME", home, 1);
    EXPECT_EQ(homeDir(), expected) << home;
  }
  ::unsetenv("HOME");
  EXPECT_EQ(homeDir(), "");
}

// A home that is relative, the root folder or leads there counts as none: the data directory
// then lies in TMPDIR, never below the folder the process stands in or in the system's Library.
TEST_F(Paths, TheDataDirectoryWithoutAUsableHomeLiesInTheTemporaryFolder) {
  auto tmp = home_.tmp();
  auto standing = tmp + "/standing";
  fs::create_directories(standing);
  auto before = fs::current_path();
  fs::current_path(standing);
  for (const char* value : {"rel", "/", "//", "/a/..", "/x/../.."}) {
    ::setenv("HOME", value, 1);
    EXPECT_EQ(dataDir(), tmp + "/Kestralon") << value;
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(standing));
}

TEST_F(Paths, MakesFoldersWithTheirParents) {
  auto deep = home_.tmp() + "/a/b/c";
  EXPECT_TRUE(makeFolders(deep, 0700).ok());
  EXPECT_EQ(modeOf(home_.tmp() + "/a") & 0077, 0u);
  EXPECT_TRUE(fs::is_directory(deep));
  // Already there: nothing to do.
  EXPECT_TRUE(makeFolders(deep, 0700).ok());
  test::writeFile(home_.tmp() + "/file", "x");
  EXPECT_FALSE(makeFolders(home_.tmp() + "/file", 0700).ok());
  EXPECT_FALSE(makeFolders(home_.tmp() + "/file/below", 0700).ok());
}

// An own folder keeps others from writing; a private one keeps them out altogether.
TEST_F(Paths, OwnAndPrivateFoldersDifferInWhatOthersMayDo) {
  struct Case {
    std::string name;
    unsigned mode;
    bool own;
    bool secret;
  } cases[] = {
      {"closed", 0700, true, true},
      {"readable", 0755, true, false},
      {"group-writable", 0770, false, false},
      {"world-writable", 0777, false, false},
  };
  for (const auto& c : cases) {
    auto path = home_.tmp() + "/" + c.name;
    folder(path, c.mode);
    EXPECT_EQ(ownFolder(path), c.own) << c.name;
    EXPECT_EQ(privateFolder(path), c.secret) << c.name;
  }
  fs::create_directory_symlink(home_.tmp() + "/closed", home_.tmp() + "/link");
  EXPECT_FALSE(ownFolder(home_.tmp() + "/link"));
  EXPECT_FALSE(privateFolder(home_.tmp() + "/link"));
  auto others = home_.tmp() + "/others";
  folder(others, 0700);
  if (::chown(others.c_str(), 65534, 65534) == 0) {
    EXPECT_FALSE(ownFolder(others));
    EXPECT_FALSE(privateFolder(others));
  }
}

TEST_F(Paths, APrivateFolderIsMadeClosedAndAnOpenOneRefused) {
  auto made = home_.tmp() + "/made";
  EXPECT_TRUE(makePrivateFolder(made).ok());
  EXPECT_EQ(modeOf(made), 0700u);
  auto open = home_.tmp() + "/open";
  folder(open, 0750);
  auto refused = makePrivateFolder(open);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find(open), std::string::npos);
  EXPECT_FALSE(makePrivateFolder(home_.tmp() + "/missing/below").ok());
}

TEST_F(Paths, TheTemporaryFolderIsTmpdirThenAPrivateRuntimeFolderThenTheDataDirectory) {
  auto runtime = home_.root() + "/run";
  auto data = home_.home() + "/Library/Application Support/Kestralon";
  EXPECT_EQ(tempDir().valueOr(""), home_.tmp());

  ::unsetenv("TMPDIR");
  folder(runtime, 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(tempDir().valueOr(""), runtime);

  // A runtime folder others may enter is passed over for "tmp" in the data directory, made 0700.
  ::chmod(runtime.c_str(), 0755);
  EXPECT_EQ(tempDir().valueOr(""), data + "/tmp");
  EXPECT_EQ(modeOf(data + "/tmp"), 0700u);
  ::chmod((data + "/tmp").c_str(), 0755);
  EXPECT_EQ(tempDir().valueOr(""), data + "/tmp");
  EXPECT_EQ(modeOf(data + "/tmp"), 0700u);

  // A data directory others can write to, or a link in place of "tmp", gives none.
  ::chmod(data.c_str(), 0777);
  auto refused = tempDir();
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find(data), std::string::npos) << refused.error();
  ::chmod(data.c_str(), 0700);
  fs::remove(data + "/tmp");
  fs::create_directory_symlink(runtime, data + "/tmp");
  EXPECT_FALSE(tempDir().ok());
}

}  // namespace
}  // namespace kestralon
