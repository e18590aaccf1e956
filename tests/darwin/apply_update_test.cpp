// Installing an update archive in-process: everything up to the end of the process, which the
// tests take over.
#include "agent/darwin/apply_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "agent/platform/linux/bundle_signature.h"
#include "agent/platform/linux/ed25519_key.h"
#include "tests/support/commands.h"
#include "tests/support/process.h"
#include "tests/support/result_check.h"
#include "tests/support/temp_home.h"
#include "tests/support/zip.h"
#include "tests/update/offers.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;
using test::Spoil;

// Lists the entry names directly inside folder and sorts them, so comparisons with an expected
// vector do not depend on the directory's iteration order.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each test starts with a recording fake open, a copy of the current build as the installed bundle
// under HOME/Applications, and a snapshot of that tree to compare against afterwards.
class ApplyUpdate : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fakes_);
    test::writeRecordingCommand(fakes_, "open");
    // The installed copy starts as the current build. expectUntouched compares against this
    // snapshot, and expectInstalled can tell a replaced tree from the original.
    test::copyTree(KESTRALON_BUNDLE_DIR, installed_);
    before_ = test::listTree(installed_);
  }

  // Packs what layout lays out in a folder of its own.
  template <typename Layout>
  std::string archiveOf(Layout layout) {
    // Each archive is laid out in a fresh numbered folder under root_, so files from an earlier
    // loop iteration never mix into the next archive.
    auto folder = root_ + "/oferta" + std::to_string(++archives_);
    fs::create_directories(folder);
    layout(folder);
    auto archive = tmp_ + "/Kestralon-0.2.11.zip";
    test::zipFolder(folder, archive);
    return archive;
  }

  Status apply(const std::string& archive, const std::string& offered = "0.2.11") {
    // Every exit status passed to the end callback is collected instead of ending the test
    // process. An empty ends_ means the end was never reached.
    return applyUpdate(archive, offered, [&](int status) { ends_.push_back(status); });
  }

  // Nothing but the installed copy beside it: no staged copy left behind.
  void expectNoStaging() const {
    // Applications may be missing when a test removed it, and then there is nothing to compare.
    if (fs::exists(home_ + "/Applications")) {
      EXPECT_EQ(namesIn(home_ + "/Applications"), std::vector<std::string>{"Kestralon.app"});
    }
  }

  // The unpacking folders left in the temporary directory.
  std::vector<std::string> unpackFolders() const {
    auto found = test::updateLeftovers(tmp_);
    // The match is case-sensitive. It drops the archive named Kestralon-0.2.11.zip but keeps the
    // lowercase kestralon-upd folders that unpacking creates.
    std::erase_if(found, [](const std::string& name) { return name.starts_with("Kestralon-"); });
    return found;
  }

  std::string opened() const { return test::recordedCalls(fakes_, "open"); }

  // This is the outcome of a refusal: the installed tree is as before, Applications holds nothing
  // else, open was never called, and the end callback never ran.
  void expectUntouched() const {
    EXPECT_EQ(test::listTree(installed_), before_);
    EXPECT_EQ(namesIn(home_ + "/Applications"), std::vector<std::string>{"Kestralon.app"});
    EXPECT_EQ(opened(), "");
    EXPECT_TRUE(ends_.empty());
  }

  // This is the outcome of a success: one end with status 0, an installed tree equal to the next
  // bundle, no staged copy beside it, a start through open, and no unpack folders left.
  void expectInstalled() const {
    EXPECT_EQ(ends_, std::vector<int>{0});
    EXPECT_EQ(test::listTree(installed_), test::listTree(test::nextBundle()));
    EXPECT_EQ(namesIn(home_ + "/Applications"), std::vector<std::string>{"Kestralon.app"});
    // Polls rather than checking once, because the open record can appear after applyUpdate has
    // returned. The expected record is "-n", the installed path and a newline.
    EXPECT_TRUE(test::eventually([&] { return opened() == "-n " + installed_ + "\n"; }))
        << opened();
    EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
  }

  std::string home_ = std::getenv("HOME");
  std::string tmp_ = std::getenv("TMPDIR");
  // root_ is the parent of HOME, so the fakes and the offer folders sit outside the home whose
  // Applications folder is checked.
  std::string root_ = fs::path(home_).parent_path().string();
  std::string fakes_ = root_ + "/fakes";
  std::string installed_ = home_ + "/Applications/Kestralon.app";
  std::map<std::string, std::string> before_;
  std::vector<int> ends_;
  int archives_ = 0;
  test::SearchFirst commands_{{fakes_, KESTRALON_STANDINS_DIR}};
  test::RunningFrom running_{test::soonBundle()};
};

TEST_F(ApplyUpdate, InstallsTheSignedBundleStartsItAndEnds) {
  // Records how the archive is unpacked, then unpacks it for real.
  test::writeScript(fakes_ + "/ditto",
                    "if [ \"$1\" = -x ]; then echo \"$* $(stat -c %a \"$4\")\" >> \"$0.calls\"; "
                    "fi\nexec \"" KESTRALON_STANDINS_DIR "/ditto\" \"$@\"\n");
  // An unspoiled offer is laid directly at the top of the archive.
  auto archive = archiveOf([](const std::string& folder) { test::layOffer(folder, Spoil::kNone); });

  EXPECT_TRUE(test::succeeded(apply(archive)));
  expectInstalled();
  // A successful install removes the archive it was given; the refusals below keep theirs.
  EXPECT_FALSE(fs::exists(archive));
  std::smatch unpacked;
  auto calls = test::recordedCalls(fakes_, "ditto");
  // Exactly one extraction call is recorded: ditto -x -k with the archive and the destination,
  // where the destination's mode is already 700 when ditto runs.
  ASSERT_TRUE(std::regex_match(calls, unpacked, std::regex("-x -k (.*) (.*) 700\n"))) << calls;
  EXPECT_EQ(unpacked[1], archive);
  // The destination is a new folder directly in TMPDIR, named kestralon-upd followed by digits.
  EXPECT_TRUE(std::regex_match(unpacked[2].str(), std::regex(tmp_ + "/kestralon-upd[0-9]+")))
      << unpacked[2];
}

// A bundle one folder down is still found, and the stray text file beside that folder does not
// stop the install.
TEST_F(ApplyUpdate, TakesTheBundleOneLevelDown) {
  auto archive = archiveOf([](const std::string& folder) {
    test::layOffer(folder + "/Kestralon 0.2.11", Spoil::kNone);
    test::writeFile(folder + "/LEEME.txt", "léeme");
  });
  EXPECT_TRUE(test::succeeded(apply(archive)));
  expectInstalled();
}

// Z (0x5A) sorts before a (0x61) in byte order, so the signed Z.app is installed and the unsigned
// a.app is never used.
TEST_F(ApplyUpdate, OfTwoBundlesAtTheTopTakesTheFirstInByteOrder) {
  auto archive = archiveOf([](const std::string& folder) {
    fs::rename(test::layOffer(folder, Spoil::kNone), folder + "/Z.app");
    fs::rename(test::layOffer(folder, Spoil::kUnsigned), folder + "/a.app");
  });
  EXPECT_TRUE(test::succeeded(apply(archive)));
  expectInstalled();
}

// A.app sorts before a.app, so the unsigned one is checked and refused, and the signed a.app is
// not tried as a fallback.
TEST_F(ApplyUpdate, TheFirstBundleIsTheOneCheckedEvenWhenItIsRefused) {
  auto archive = archiveOf([](const std::string& folder) {
    fs::rename(test::layOffer(folder, Spoil::kUnsigned), folder + "/A.app");
    fs::rename(test::layOffer(folder, Spoil::kNone), folder + "/a.app");
  });
  auto applied = apply(archive);
  ASSERT_FALSE(applied.ok());
  const auto& error = applied.error();
  // The error names the path of the staged copy that was checked, which stagedPattern matches.
  EXPECT_TRUE(std::regex_match(error, std::regex("sin firma: " + test::stagedPattern(installed_))))
      << error;
  expectUntouched();
  EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
}

TEST_F(ApplyUpdate, AnArchiveWithoutABundleLeavesNothingBehind) {
  auto archive = archiveOf([](const std::string& folder) {
    test::writeFile(folder + "/LEEME.txt", "léeme");
    test::writeFile(folder + "/carpeta/Kestralon.app.txt", "no es un paquete");
    test::writeFile(folder + "/carpeta/otra/Kestralon.app/Contents/Info.plist", "muy hondo");
  });
  // With no bundle found, the failure reports the missing file, and the archive is kept.
  EXPECT_TRUE(test::failedWith(apply(archive), "file does not exist"));
  expectUntouched();
  EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(archive));
}

TEST_F(ApplyUpdate, ABundleNotSignedByTheRunningIdentityIsRemovedUnused) {
  const std::pair<Spoil, const char*> offers[] = {
      {Spoil::kOtherKey, "other key"},
      {Spoil::kUnsigned, "unsigned"},
      {Spoil::kByteChanged, "byte changed"},
      {Spoil::kFileAdded, "file added"},
      {Spoil::kLinkLeaves, "link leaves it"},
      {Spoil::kOpenToAll, "bundle folder writable by all"},
      {Spoil::kSealOpenToAll, "signature folder writable by all"},
      {Spoil::kSealFileOpenToAll, "manifest writable by all"},
  };
  // Every spoiled offer must fail with one of the two signature prefixes and match the refusal
  // pattern for its layout. Each must also leave the install, the temporary folder and the archive
  // as they were.
  for (const auto& [spoil, name] : offers) {
    SCOPED_TRACE(name);
    std::string pattern;
    auto archive = archiveOf([&](const std::string& folder) {
      test::layOffer(folder, spoil);
      // The expected pattern depends on the folder the offer was laid in, so it is computed inside
      // the layout callback.
      pattern = test::refusalPattern(folder, installed_);
    });
    auto applied = apply(archive);
    ASSERT_FALSE(applied.ok());
    const auto& error = applied.error();
    EXPECT_TRUE(error.starts_with("firma no válida: ") || error.starts_with("sin firma: "))
        << error;
    EXPECT_TRUE(std::regex_match(error, std::regex(pattern))) << error << "\n" << pattern;
    expectUntouched();
    EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(archive));
  }
}

TEST_F(ApplyUpdate, TheKeyBuiltIntoTheAgentDecidesNotTheRunningBundlesSeal) {
  // Whoever could rewrite the running bundle's seal with a key of their own...
  auto key = root_ + "/clave-ajena.pem";
  ASSERT_TRUE(test::succeeded(platform::writeNewKey(key)));
  auto resealed = root_ + "/resellado/Kestralon.app";
  test::copyTree(test::soonBundle(), resealed);
  // The bundle the agent runs from is resealed with the foreign key, so a check that trusted the
  // running seal would accept the offer.
  ASSERT_TRUE(test::succeeded(platform::signBundle(resealed, key)));
  test::RunningFrom running(resealed);
  // ...still cannot have an offer signed with that key installed.
  auto archive = archiveOf([&](const std::string& folder) {
    ASSERT_TRUE(test::succeeded(platform::signBundle(test::layOffer(folder, Spoil::kNone), key)));
  });
  // The offer is refused as signed by another identity, so the key compiled into the agent is what
  // decides.
  EXPECT_TRUE(test::failedWith(apply(archive), "firma no válida: firmado por otra identidad"));
  expectUntouched();
  EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
}

TEST_F(ApplyUpdate, InstallsOnlyTheOfferedVersionAndOnlyWhenItIsNewer) {
  struct Case {
    std::string inBundle;  // empty: as built
    std::string offered;
    std::string error;
  };
  // The built offer carries 0.2.11 and the running bundle 0.2.10. A mismatch with the offered
  // version is reported before age: 0.2.9 offered as 99 reports the mismatch. A matching 0.2.10 or
  // 0.2.9 is refused as not newer than 0.2.10.
  const Case cases[] = {
      {"", "0.2.12", "el paquete trae la versión 0.2.11 y no la ofrecida 0.2.12"},
      {"0.2.9", "99", "el paquete trae la versión 0.2.9 y no la ofrecida 99"},
      {"0.2.10", "0.2.10", "el paquete trae la versión 0.2.10, que no es más nueva que 0.2.10"},
      {"0.2.9", "0.2.9", "el paquete trae la versión 0.2.9, que no es más nueva que 0.2.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inBundle + " offered as " + c.offered);
    auto archive = archiveOf([&](const std::string& folder) {
      auto bundle = test::layOffer(folder, Spoil::kNone);
      if (!c.inBundle.empty()) {
        test::setVersion(bundle, c.inBundle);
        // Changing Info.plist breaks the seal, so the bundle is signed again in order to reach the
        // version check rather than a signature refusal.
        test::resign(bundle);
      }
    });
    EXPECT_TRUE(test::failedWith(apply(archive, c.offered), c.error));
    expectUntouched();
    EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
  }
}

TEST_F(ApplyUpdate, ALinkThatClimbsOutThroughAnotherLinkIsNeverFollowed) {
  // A validly signed bundle outside the archive, which the link would lead to.
  auto elsewhere = root_ + "/en-otra-parte";
  test::layOffer(elsewhere, Spoil::kNone);
  // Each s link points back at its own folder, so twelve of them stay inside the archive folder.
  // The twelve .. that follow then climb out of it, towards the absolute path of the bundle placed
  // elsewhere.
  std::string climb = "s/s/s/s/s/s/s/s/s/s/s/s/../../../../../../../../../../../..";
  auto archive = archiveOf([&](const std::string& folder) {
    fs::create_symlink(".", folder + "/s");
    fs::create_symlink(climb + elsewhere + "/Kestralon.app", folder + "/Kestralon.app");
  });
  // The apply fails with exit status 1, and nothing from the outside bundle is installed.
  EXPECT_TRUE(test::failedWith(apply(archive), "exit status 1"));
  expectUntouched();
  EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
}

TEST_F(ApplyUpdate, TheCopyThatIsCheckedIsTheOneSwappedIn) {
  // Changes the bundle after it is copied beside the target, as a swap between a check of the
  // unpacked bundle and the copy would.
  test::writeScript(
      fakes_ + "/ditto",
      "\"" KESTRALON_STANDINS_DIR
      "/ditto\" \"$@\" || exit\n"
      "if [ \"$1\" != -x ]; then echo cambiado > \"$2/Contents/Resources/extra\"; fi\n");
  // The fake ditto adds a file to every copy that is not an extraction, which means after the
  // unpacked bundle has been copied beside the target.
  auto archive = archiveOf([](const std::string& folder) { test::layOffer(folder, Spoil::kNone); });
  // The added file is reported, so the signature check runs on the copy that would be swapped in,
  // and it runs after the copy is made.
  EXPECT_TRUE(test::failedWith(apply(archive), "firma no válida: sobra Contents/Resources/extra"));
  expectUntouched();
  EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
}

TEST_F(ApplyUpdate, AnUnsignedRunningAgentAcceptsNothing) {
  auto unsignedCopy = root_ + "/sin-firma/Kestralon.app";
  test::copyTree(test::soonBundle(), unsignedCopy);
  // Without _CodeSignature the running copy has no identity, so even a properly signed offer is
  // refused with an error naming the running copy.
  fs::remove_all(unsignedCopy + "/Contents/_CodeSignature");
  test::RunningFrom running(unsignedCopy);
  auto archive = archiveOf([](const std::string& folder) { test::layOffer(folder, Spoil::kNone); });
  EXPECT_TRUE(test::failedWith(apply(archive), "sin firma: " + unsignedCopy));
  expectUntouched();
  EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
}

TEST_F(ApplyUpdate, AnArchiveThatDoesNotUnpackLeavesNothingBehind) {
  // The file has the usual archive name but is not a zip, so unpacking fails with exit status 1.
  test::writeFile(tmp_ + "/Kestralon-0.2.11.zip", "esto no es un zip");
  EXPECT_TRUE(test::failedWith(apply(tmp_ + "/Kestralon-0.2.11.zip"), "exit status 1"));
  expectUntouched();
  EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
}

TEST_F(ApplyUpdate, AFailedCopyLeavesTheInstalledCopyWhole) {
  // Unpacks for real, but fails half-way through the copy into place.
  test::writeScript(fakes_ + "/ditto",
                    "if [ \"$1\" = -x ]; then exec \"" KESTRALON_STANDINS_DIR
                    "/ditto\" \"$@\"; fi\n"
                    "mkdir -p \"$2/Contents\"\necho parcial > \"$2/Contents/x\"\nexit 7\n");
  // The fake ditto writes one file into the destination and exits 7 when copying. The partial copy
  // must vanish from Applications, and the installed tree must stay whole.
  auto archive = archiveOf([](const std::string& folder) { test::layOffer(folder, Spoil::kNone); });
  EXPECT_TRUE(test::failedWith(apply(archive), "exit status 7"));
  expectUntouched();
  EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
}

TEST_F(ApplyUpdate, WithNoInstalledCopyYetOneIsMade) {
  // With HOME/Applications gone, the install has to create the folder as well as the installed
  // copy.
  fs::remove_all(home_ + "/Applications");
  auto archive = archiveOf([](const std::string& folder) { test::layOffer(folder, Spoil::kNone); });
  EXPECT_TRUE(test::succeeded(apply(archive)));
  expectInstalled();
}

TEST(FindBundle, TopLevelFirstThenOneLevelDownInByteOrder) {
  const std::string tmp = std::getenv("TMPDIR");
  struct Case {
    std::vector<std::string> entries;  // a trailing "/" makes a folder
    std::string found;
  };
  // Top-level .app folders win over nested ones, and among peers the smallest name in byte order
  // wins: Z before a, . (0x2E) before A, z before the UTF-8 é (0xC3). Only one level down is
  // searched, and files, .apps names and a bare app folder are not bundles.
  const Case cases[] = {
      {{"Kestralon.app/"}, "Kestralon.app"},
      {{"b.app/", "a.app/", "Z.app/"}, "Z.app"},
      {{"A.app/", ".oculto.app/"}, ".oculto.app"},
      {{"\xc3\xa9.app/", "z.app/"}, "z.app"},
      {{"archivo.app", "b.app/"}, "b.app"},  // a file is no bundle
      {{"a/Kestralon.app/", "Z.app/"}, "Z.app"},
      {{"b/a.app/", "a/z.app/", "a/y.app/"}, "a/y.app"},
      {{"a/", "b/x.app/", "c.zip"}, "b/x.app"},
      {{"a/b/Kestralon.app/", "Kestralon.apps/", "app/"}, ""},
      {{}, ""},
  };
  // n names both the case folder and the failure message, so each case starts in an empty folder
  // of its own.
  int n = 0;
  for (const auto& c : cases) {
    auto folder = tmp + "/caso" + std::to_string(++n);
    fs::create_directories(folder);
    for (const auto& entry : c.entries) {
      if (entry.ends_with("/")) {
        fs::create_directories(folder + "/" + entry);
      } else {
        test::writeFile(folder + "/" + entry, "");
      }
    }
    // An empty expected value means no bundle was found, in which case findBundle returns an empty
    // string.
    EXPECT_EQ(findBundle(folder), c.found.empty() ? "" : folder + "/" + c.found) << n;
  }
}

TEST(FindBundle, TakesOnlyRealFoldersNeverLinks) {
  const std::string tmp = std::getenv("TMPDIR");
  auto top = tmp + "/arriba";
  fs::create_directories(tmp + "/real/dentro.app");
  fs::create_directories(top + "/z.app");
  // a.app sorts before z.app but is a link to a real bundle, so it is skipped.
  fs::create_symlink(tmp + "/real/dentro.app", top + "/a.app");
  EXPECT_EQ(findBundle(top), top + "/z.app");

  auto down = tmp + "/abajo";
  fs::create_directories(down);
  // The only subfolder is a link to a folder holding a bundle; it is not entered, so nothing is
  // found.
  fs::create_symlink(tmp + "/real", down + "/a");
  EXPECT_EQ(findBundle(down), "");
}

TEST(PlistString, TheStringThatFollowsTheKey) {
  const std::string plist = test::readFile(test::nextBundle() + "/Contents/Info.plist");
  EXPECT_EQ(plistString(plist, "CFBundleShortVersionString"), "0.2.11");
  EXPECT_EQ(plistString(plist, "CFBundleVersion"), "0.2.11");
  // Only a string element right after the key, with only whitespace between them, gives a value.
  // An element in between, an entity, an unclosed string or a missing key give none.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<key>K</key>\n  <string>1.2</string>", "1.2"},
      {"<key>K</key><true/><string>1.2</string>", std::nullopt},
      {"<key>K</key><string>1&lt;2</string>", std::nullopt},
      {"<key>K</key><string>1.2", std::nullopt},
      {"<key>OtraK</key>", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(plistString(text, "K"), value) << text;
}

TEST(UpdateTarget, TheRunningBundleOnlyUnderTheSystemApplicationsFolder) {
  const std::string installed = "/home/ana/Applications/Kestralon.app";
  // Only running paths under /Applications/ are updated in place. A download folder, the lookalike
  // /ApplicationsX, or an empty path all fall back to the installed copy in the home.
  const std::pair<std::string, std::string> cases[] = {
      {"/Applications/Kestralon.app", "/Applications/Kestralon.app"},
      {"/Applications/Otro/Kestralon.app", "/Applications/Otro/Kestralon.app"},
      {"/home/ana/Downloads/Kestralon.app", installed},
      {installed, installed},
      {"/ApplicationsX/Kestralon.app", installed},
      {"", installed},
  };
  for (const auto& [running, target] : cases) {
    EXPECT_EQ(updateTarget(running, installed), target) << running;
  }
}

}  // namespace
}  // namespace kestralon
