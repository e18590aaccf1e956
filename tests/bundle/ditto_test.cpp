// The ditto stand-in: tree copies, and zip unpacking that never writes outside its folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/zip.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

const std::string kDitto = std::string(KESTRALON_STANDINS_DIR) + "/ditto";

class Ditto : public testing::Test {
 protected:
  test::ProcessResult ditto(const std::vector<std::string>& args) {
    return test::runProcess(kDitto, args, {}, std::chrono::seconds(30));
  }

  std::string root_ = std::getenv("TMPDIR");
};

// The source tree mixes an executable, a private file, a read-only file whose name holds spaces,
// non-ASCII letters, an ampersand and quotes, an empty folder, a working link and a dangling one.
// The whole copy is then compared with the source through listTree.
TEST_F(Ditto, CopiesATreeWithModesAndLinks) {
  const auto source = root_ + "/Fuente.app";
  test::writeFile(source + "/Contents/MacOS/Kestralon", "programa");
  test::writeFile(source + "/Contents/Resources/secreto", "s");
  test::writeFile(source + "/Contents/Resources/sólo lectura & \"más\"", "r");
  fs::create_directories(source + "/Contents/Vacía");
  fs::create_symlink("MacOS/Kestralon", source + "/Contents/Enlace");
  // A link whose target does not exist has to be copied as a link; a copy that followed it would
  // have nothing to copy.
  fs::create_symlink("no/existe", source + "/Contents/Roto");
  fs::permissions(source + "/Contents/MacOS/Kestralon", fs::perms(0755));
  fs::permissions(source + "/Contents/Resources/secreto", fs::perms(0600));
  fs::permissions(source + "/Contents/Resources/sólo lectura & \"más\"", fs::perms(0444));
  fs::permissions(source + "/Contents/Vacía", fs::perms(0700));
  // The Resources folder gets 0750 only after its files are written, so the copy has to carry
  // folder modes as well as file modes.
  fs::permissions(source + "/Contents/Resources", fs::perms(0750));

  auto run = ditto({source, root_ + "/Copia.app"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(test::listTree(root_ + "/Copia.app"), test::listTree(source));
  // listTree names entries relative to the folder it is given, so the top folder's own mode is not
  // in its result and is compared here.
  EXPECT_EQ(fs::status(root_ + "/Copia.app").permissions(), fs::status(source).permissions());
}

// The destination already exists and holds a file the source lacks; ditto merges into it, keeping
// the old file beside the new one.
TEST_F(Ditto, MergesAFolderIntoAnExistingOne) {
  test::writeFile(root_ + "/a/nuevo", "n");
  test::writeFile(root_ + "/b/viejo", "v");
  auto run = ditto({root_ + "/a", root_ + "/b"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(test::readFile(root_ + "/b/nuevo"), "n");
  EXPECT_EQ(test::readFile(root_ + "/b/viejo"), "v");
}

// A failed run exits with 1, prefixes its message with "ditto: " and creates no destination.
TEST_F(Ditto, AMissingSourceFailsWithAMessage) {
  auto run = ditto({root_ + "/no-existe", root_ + "/destino"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(run.err.starts_with("ditto: ")) << run.err;
  EXPECT_FALSE(fs::exists(root_ + "/destino"));
}

// The archive omits Contents/MacOS, carries a link that climbs two levels and a file with the
// setuid bit. The expected listing shows the implied folder created with 0755, the link kept as
// text and the setuid bit dropped (04755 comes out as 0755).
TEST_F(Ditto, UnpacksAZip) {
  const auto zip = root_ + "/app.zip";
  test::writeZip(zip, {
                          {"Kestralon.app/", ZipEntry::kFolder, "", 0755},
                          {"Kestralon.app/Contents/", ZipEntry::kFolder, "", 0750},
                          {"Kestralon.app/Contents/MacOS/Kestralon", ZipEntry::kFile, "exe", 0755},
                          {"Kestralon.app/Contents/Info.plist", ZipEntry::kFile, "<plist/>", 0600},
                          {"Kestralon.app/Contents/Actual", ZipEntry::kLink, "MacOS/Kestralon"},
                          {"Kestralon.app/Contents/Raíz", ZipEntry::kLink, "../.."},
                          {"Kestralon.app/Contents/setuid", ZipEntry::kFile, "x", 04755},
                      });
  fs::create_directories(root_ + "/out");
  // -x -k selects unpacking a zip archive into the folder named last.
  auto run = ditto({"-x", "-k", zip, root_ + "/out"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::map<std::string, std::string> expected = {
      {"Kestralon.app", "folder 0755"},
      {"Kestralon.app/Contents", "folder 0750"},
      {"Kestralon.app/Contents/MacOS", "folder 0755"},
      {"Kestralon.app/Contents/MacOS/Kestralon", "file 0755 exe"},
      {"Kestralon.app/Contents/Info.plist", "file 0600 <plist/>"},
      {"Kestralon.app/Contents/Actual", "link MacOS/Kestralon"},
      {"Kestralon.app/Contents/Raíz", "link ../.."},
      {"Kestralon.app/Contents/setuid", "file 0755 x"},
  };
  EXPECT_EQ(test::listTree(root_ + "/out"), expected);
}

// Each archive tries to put something outside the output folder. The tries use dot-dot names, an
// absolute name, a folder link followed by an entry through it, a link through a 0555 folder, or a
// self-referring link. Each is unpacked twice, and neither run may leave anything behind.
TEST_F(Ditto, RefusesEntriesThatLeaveTheFolderAndLeavesNothing) {
  const auto outside = root_ + "/fuera";
  fs::create_directories(outside);
  // In the case with a/arriba, a/arriba resolves to the output folder itself. So
  // a/arriba/a/arriba/.. lands on the output folder's parent, where fuera lives.
  const std::vector<std::vector<ZipEntry>> archives = {
      {{"bueno", ZipEntry::kFile, "ok"}, {"../malo", ZipEntry::kFile, "x"}},
      {{"bueno", ZipEntry::kFile, "ok"}, {"a/../../malo", ZipEntry::kFile, "x"}},
      {{"bueno", ZipEntry::kFile, "ok"}, {outside + "/malo", ZipEntry::kFile, "x"}},
      {{"enlace", ZipEntry::kLink, "../fuera"}, {"enlace/malo", ZipEntry::kFile, "x"}},
      {{"enlace", ZipEntry::kLink, outside}, {"enlace/malo", ZipEntry::kFile, "x"}},
      {{"a/b/enlace", ZipEntry::kLink, "../../../fuera/malo"}},
      {{"bueno", ZipEntry::kFile, "ok"},
       {"a/", ZipEntry::kFolder, "", 0555},
       {"a/enlace", ZipEntry::kLink, "./../.."}},
      // By its text each link stays inside; followed on disk, the second climbs out.
      {{"s", ZipEntry::kLink, "."},
       {"Kestralon.app", ZipEntry::kLink,
        "s/s/s/s/s/s/s/s/s/s/s/s/../../../../../../../../../../../.." + outside}},
      // The same with the link in the way unpacked after the one that uses it.
      {{"Kestralon.app", ZipEntry::kLink, "s/s/../../fuera"}, {"s", ZipEntry::kLink, "."}},
      {{"a/", ZipEntry::kFolder, ""},
       {"a/arriba", ZipEntry::kLink, ".."},
       {"b", ZipEntry::kLink, "a/arriba/a/arriba/../fuera"}},
      {{"bucle", ZipEntry::kLink, "bucle/x"}},
  };
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const auto zip = root_ + "/slip.zip";
    test::writeZip(zip, archives[i]);
    const auto existing = root_ + "/existente";
    fs::create_directories(existing);
    // An existing output folder must come back empty, not just unchanged in part.
    auto intoExisting = ditto({"-x", "-k", zip, existing});
    EXPECT_EQ(intoExisting.exitStatus, 1) << i;
    EXPECT_TRUE(intoExisting.err.starts_with("ditto: ")) << i << intoExisting.err;
    EXPECT_TRUE(fs::is_empty(existing)) << i;

    // The flags are combined into -xk, and the destination's parent does not exist yet; a refused
    // archive must not create it.
    auto intoNew = ditto({"-xk", zip, root_ + "/nueva/carpeta"});
    EXPECT_EQ(intoNew.exitStatus, 1) << i;
    EXPECT_FALSE(fs::exists(root_ + "/nueva")) << i;

    EXPECT_TRUE(fs::is_empty(outside)) << i;
    // root_/malo is where "../malo" would land when unpacked into root_/existente.
    EXPECT_FALSE(fs::exists(root_ + "/malo")) << i;
  }
}

// Here atajo resolves through s to a/b, so a/b/arriba, via ../../atajo/archivo, reaches
// a/b/archivo and reads "x". pendiente points through the missing a/falta but stays inside by its
// text, so it must be kept as a link rather than refused.
TEST_F(Ditto, KeepsLinksThroughLinksThatStayInside) {
  const auto zip = root_ + "/enlaces.zip";
  test::writeZip(zip, {
                          {"a/b/", ZipEntry::kFolder, ""},
                          {"a/b/archivo", ZipEntry::kFile, "x"},
                          {"s", ZipEntry::kLink, "."},
                          {"atajo", ZipEntry::kLink, "s/s/a/b"},
                          {"a/b/arriba", ZipEntry::kLink, "../../atajo/archivo"},
                          {"pendiente", ZipEntry::kLink, "a/falta/.."},
                      });
  auto run = ditto({"-x", "-k", zip, root_ + "/out"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(test::readFile(root_ + "/out/a/b/arriba"), "x");
  EXPECT_TRUE(fs::is_symlink(root_ + "/out/pendiente"));
}

// Runs ditto with its data segment (the heap) bounded by the kernel, so that a run that needs more
// memory fails; its exit status and standard error.
std::pair<int, std::string> dittoWithin(std::size_t heapBytes, const std::vector<std::string>& args,
                                        const std::string& errFile) {
  // The argument vector is built before fork, so the child only calls open, setrlimit, dup2, execv
  // and _exit, none of which allocate.
  std::vector<char*> argv{const_cast<char*>(kDitto.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit limit {
      heapBytes, heapBytes
    };
    // Standard error goes to a file so the parent can read the message after exit. 126 marks a
    // setup failure and 127 a failed exec, neither of which ditto's own 0 or 1 can be mistaken
    // for.
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A sanitizer's allocator maps its own arenas, far beyond any such cap; the plain build
    // shows the bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)limit;
    if (err < 0 || ::dup2(err, 2) < 0) ::_exit(126);
#else
    // Both the soft and the hard data limit are set to heapBytes, so ditto cannot raise its own
    // bound.
    if (::setrlimit(RLIMIT_DATA, &limit) != 0 || err < 0 || ::dup2(err, 2) < 0) ::_exit(126);
#endif
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal, for example after running out of memory, is reported as -1, which
  // matches neither 0 nor 1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::readFile(errFile)};
}

// writeEmptyEntries writes count entries while the end records state declared. The refusal has to
// come from counting the entries before they are read, since 16u << 20 (16777216 bytes) is too
// little to read 400000 or 100001 of them. Succeeding runs get 256u << 20 (268435456 bytes).
TEST_F(Ditto, CountsTheEntriesBeforeReadingThemInLittleMemory) {
  const auto zip = root_ + "/muchas.zip";
  const auto out = root_ + "/out";
  struct Case {
    std::uint64_t count;
    std::uint64_t declared;
    bool fits;
  };
  // 100001 is one over the bound in the message; 66000 fits yet needs zip64 records.
  const Case cases[] = {
      {400'000, 400'000, false},  // zip64 records that tell the truth
      {400'000, 10, false},       // end records that lie
      {100'001, 100'001, false},
      {66'000, 66'000, true},  // zip64 records, within the bound
      {3, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " declared as " + std::to_string(c.declared));
    test::writeEmptyEntries(zip, c.count, c.declared);
    // 36 MB of entries took 68 MB once the zip library had read them; refused first, 16 MB do.
    auto [status, err] =
        dittoWithin(c.fits ? 256u << 20 : 16u << 20, {"-x", "-k", zip, out}, root_ + "/err");
    EXPECT_EQ(status, c.fits ? 0 : 1) << err;
    if (!c.fits) {
      EXPECT_EQ(err, "ditto: the archive holds more than 100000 entries\n");
    }
    // The output folder exists only after a run that unpacked.
    EXPECT_EQ(fs::exists(out), c.fits);
    fs::remove_all(out);
  }
}

// Exactly 1000 bytes fit --max-bytes=1000, but 1001 in one file, or 1000 plus 1 across two files,
// do not. With --max-entries=3, the folder entry a/ counts, so a/, a/b and c fit and adding d
// fails.
TEST_F(Ditto, StopsAtTheBoundsAndLeavesNothing) {
  const auto zip = root_ + "/bomba.zip";
  const auto out = root_ + "/out";
  struct Case {
    std::vector<ZipEntry> entries;
    std::vector<std::string> bounds;
    bool fits;
  };
  const std::string kilo(1000, 'z');
  const Case cases[] = {
      {{{"a", ZipEntry::kFile, kilo}}, {"--max-bytes=1000"}, true},
      {{{"a", ZipEntry::kFile, kilo + "z"}}, {"--max-bytes=1000"}, false},
      {{{"a", ZipEntry::kFile, kilo}, {"b", ZipEntry::kFile, "z"}}, {"--max-bytes=1000"}, false},
      {{{"a/", ZipEntry::kFolder, ""}, {"a/b", ZipEntry::kFile, ""}, {"c", ZipEntry::kFile, ""}},
       {"--max-entries=3"},
       true},
      {{{"a/", ZipEntry::kFolder, ""},
        {"a/b", ZipEntry::kFile, ""},
        {"c", ZipEntry::kFile, ""},
        {"d", ZipEntry::kFile, ""}},
       {"--max-entries=3"},
       false},
  };
  for (const auto& c : cases) {
    test::writeZip(zip, c.entries);
    auto args = c.bounds;
    // The bound options come first, then -x -k, the archive and the output folder.
    for (const auto& arg : {std::string("-x"), std::string("-k"), zip, out}) args.push_back(arg);
    auto run = ditto(args);
    EXPECT_EQ(run.exitStatus, c.fits ? 0 : 1) << c.bounds[0] << " " << c.entries.size();
    EXPECT_EQ(fs::exists(out), c.fits) << c.bounds[0] << " " << c.entries.size();
    fs::remove_all(out);
  }
}

TEST_F(Ditto, SomethingThatIsNotAZipFailsCleanly) {
  test::writeFile(root_ + "/falso.zip", "esto no es un zip");
  auto run = ditto({"-x", "-k", root_ + "/falso.zip", root_ + "/out"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(run.err.starts_with("ditto: ")) << run.err;
  EXPECT_FALSE(fs::exists(root_ + "/out"));
}

// The refused uses are no arguments, one argument, -x without -k, an unknown flag, and three
// paths.
TEST_F(Ditto, WrongUseIsRefused) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"solo"}, {"-x", "a.zip", "b"}, {"-q", "a", "b"}, {"a", "b", "c"}}) {
    EXPECT_EQ(ditto(args).exitStatus, 1) << testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace kestralon
