// Replacing a bundle: the destination is always whole, the old one or the new one.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/darwin/replace.h"
#include "tests/support/commands.h"
#include "tests/support/process.h"
#include "tests/support/result_check.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;

// SetUp builds a source bundle under HOME/Downloads holding an executable file, a plist and a
// relative symlink, which each test compares against the destination with listTree.
class ReplaceBundle : public testing::Test {
 protected:
  void SetUp() override {
    test::writeFile(source_ + "/Contents/MacOS/Kestralon", "nuevo");
    fs::permissions(source_ + "/Contents/MacOS/Kestralon", fs::perms(0755));
    test::writeFile(source_ + "/Contents/Info.plist", "<plist/>");
    fs::create_symlink("MacOS/Kestralon", source_ + "/Contents/Current");
  }

  // Everything in the destination's folder, apart from the destination itself.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    // Scans the destination's parent folder, so any temporary or backup copy left beside the
    // destination shows up.
    for (const auto& entry : fs::directory_iterator(fs::path(destination_).parent_path())) {
      if (entry.path() != destination_) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  void placeOldCopy() {
    test::writeFile(destination_ + "/Contents/MacOS/Kestralon", "viejo");
    // The old copy holds a file the source lacks, so a merge instead of a whole replacement would
    // leave it and the tree comparison would fail.
    test::writeFile(destination_ + "/Contents/Resources/marca", "del usuario");
  }

  std::string home_ = std::getenv("HOME");
  std::string source_ = home_ + "/Downloads/Kestralon.app";
  std::string destination_ = home_ + "/Applications/Kestralon.app";
  // Folder for scripted commands; SearchFirst puts it ahead in command lookup in the failure
  // tests.
  std::string fakes_ = std::string(std::getenv("TMPDIR")) + "/fakes";
};

TEST_F(ReplaceBundle, PutsACopyWhereNoneWas) {
  test::SearchFirst commands({KESTRALON_STANDINS_DIR});
  fs::create_directories(home_ + "/Applications");
  EXPECT_TRUE(test::succeeded(replaceBundle(source_, destination_)));
  EXPECT_EQ(test::listTree(destination_), test::listTree(source_));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ReplaceBundle, ReplacesTheOldCopyWhole) {
  test::SearchFirst commands({KESTRALON_STANDINS_DIR});
  placeOldCopy();
  EXPECT_TRUE(test::succeeded(replaceBundle(source_, destination_)));
  EXPECT_EQ(test::listTree(destination_), test::listTree(source_));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ReplaceBundle, AFailedCopyLeavesTheOldCopyAsItWas) {
  placeOldCopy();
  const auto before = test::listTree(destination_);
  // Fails half-way, with part of the copy written.
  test::writeScript(fakes_ + "/ditto",
                    "mkdir -p \"$2/Contents\"\necho parcial > \"$2/Contents/x\"\nexit 3\n");
  // The scripted ditto writes part of the copy and exits 3; the error must carry that status, and
  // neither the old copy nor anything beside it may change.
  test::SearchFirst commands({fakes_});
  EXPECT_TRUE(test::failedWith(replaceBundle(source_, destination_), "exit status 3"));
  EXPECT_EQ(test::listTree(destination_), before);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ReplaceBundle, AMissingCopyCommandIsAnError) {
  placeOldCopy();
  const auto before = test::listTree(destination_);
  fs::create_directories(fakes_);
  // The folder exists but is empty, and PATH below names only it, so no ditto can be found
  // anywhere.
  test::SearchFirst commands({fakes_});
  const char* path = std::getenv("PATH");
  // An unset PATH is saved as an empty string and comes back set but empty.
  std::string saved = path ? path : "";
  ::setenv("PATH", fakes_.c_str(), 1);
  auto replaced = replaceBundle(source_, destination_);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(test::failedWith(replaced, "ditto: command not found"));
  EXPECT_EQ(test::listTree(destination_), before);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ReplaceBundle, AFileWhereTheFolderShouldBeIsLeftAlone) {
  test::SearchFirst commands({KESTRALON_STANDINS_DIR});
  // A file stands where the Applications folder belongs; the replace must fail with the ENOTDIR
  // text and leave the file's content as it was.
  test::writeFile(home_ + "/Applications", "mío");
  auto replaced = replaceBundle(source_, destination_);
  ASSERT_FALSE(replaced.ok());
  EXPECT_NE(replaced.error().find(std::strerror(ENOTDIR)), std::string::npos) << replaced.error();
  EXPECT_EQ(test::readFile(home_ + "/Applications"), "mío");
}

TEST_F(ReplaceBundle, ALinkInPlaceOfTheCopyIsReplacedAndWhatItPointsAtKept) {
  test::SearchFirst commands({KESTRALON_STANDINS_DIR});
  test::writeFile(home_ + "/Proyectos/Kestralon.app/notas", "importante");
  fs::create_directories(home_ + "/Applications");
  // The destination is a symlink to another bundle; afterwards it must be a real directory, and
  // the notes in the link's target must still be there.
  fs::create_symlink(home_ + "/Proyectos/Kestralon.app", destination_);
  EXPECT_TRUE(test::succeeded(replaceBundle(source_, destination_)));
  EXPECT_FALSE(fs::is_symlink(destination_));
  EXPECT_EQ(test::listTree(destination_), test::listTree(source_));
  EXPECT_EQ(test::readFile(home_ + "/Proyectos/Kestralon.app/notas"), "importante");
}

}  // namespace
}  // namespace kestralon
