/*
 * Tests how an app bundle is signed and verified on Linux. signBundle writes two files into
 * Contents/_CodeSignature: a manifest, CodeResources, with one line per entry giving its path,
 * kind and mode, and a CodeSignature file with the identifier, public key and signature.
 * BundleSignature reads these back: designatedRequirement returns the identifier and the signer's
 * key, and check compares the bundle's current tree, modes and links with the manifest and the
 * signer with a given requirement. Each test makes fresh keys and a small bundle in its own
 * TMPDIR, and errors are matched by their text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "agent/base/text.h"
#include "agent/platform/linux/bundle_manifest.h"
#include "agent/platform/linux/bundle_signature.h"
#include "agent/platform/linux/ed25519_key.h"
#include "tests/support/result_check.h"
#include "tests/support/temp_home.h"

namespace kestralon::platform {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// Writes the file and then sets its mode, so the result does not depend on the umask.
void writeWithMode(const std::string& path, const std::string& content, mode_t mode) {
  writeFile(path, content);
  ::chmod(path.c_str(), mode);
}

// Keys and a small bundle with every kind of entry, in the test's own TMPDIR.
class SignatureTest : public testing::Test {
 protected:
  // Two keys, so that tests can sign with one and require the other.
  void SetUp() override {
    tmp_ = std::getenv("TMPDIR");
    bundle_ = tmp_ + "/Kestralon.app";
    key_ = makeKey("key.pem");
    otherKey_ = makeKey("other.pem");
    makeBundle(bundle_);
  }

  // Creates a new key file in TMPDIR. A failure is recorded, but the path is returned anyway.
  std::string makeKey(const std::string& name) {
    auto path = tmp_ + "/" + name;
    EXPECT_TRUE(test::succeeded(writeNewKey(path)));
    return path;
  }

  // Builds every kind of entry the signer accepts: files with several modes, including a large one
  // and an empty one, a name with a tab, a space and a percent sign, nested empty folders, a link
  // to a sibling file and a relative link to a folder. It is static so that a second bundle can be
  // built the same way.
  static void makeBundle(const std::string& root) {
    writeWithMode(root + "/Contents/Info.plist", "<plist/>\n", 0644);
    writeWithMode(root + "/Contents/MacOS/Kestralon", std::string(300000, 'k') + "end", 0755);
    writeWithMode(root + "/Contents/Resources/bin/open", "#!/bin/sh\nexit 0\n", 0755);
    writeWithMode(root + "/Contents/Resources/name with\ttab, space and %.txt", "odd", 0600);
    writeWithMode(root + "/Contents/Resources/empty.txt", "", 0644);
    fs::create_directories(root + "/Contents/Resources/folder/inner");
    fs::create_symlink("open", root + "/Contents/Resources/bin/ditto");
    fs::create_symlink("../Resources/bin", root + "/Contents/Resources/tools");
  }

  // The bundle identifier together with the public half of the key file. If the key cannot be
  // read, the key is left empty.
  Requirement requirementOf(const std::string& keyFile) {
    return {std::string(kBundleIdentifier), publicKeyOfFile(keyFile).valueOr("")};
  }

  // Path of a file in the bundle's signature folder.
  std::string sigFile(const std::string& name) {
    return bundle_ + "/Contents/_CodeSignature/" + name;
  }

  // The verifier under test, shared by every check within one test.
  BundleSignature signatures_;
  std::string tmp_;
  std::string bundle_;
  std::string key_;
  std::string otherKey_;
};

TEST_F(SignatureTest, ASignedBundleRequiresItsIdentifierAndSignerAndSatisfiesThat) {
  ASSERT_TRUE(test::succeeded(signBundle(bundle_, key_)));

  // Read back from the signature: the identifier and the signer's 32-byte public key.
  auto designated = signatures_.designatedRequirement(bundle_);
  ASSERT_TRUE(test::succeeded(designated));
  EXPECT_EQ(designated.value().identifier, "app.kestralon.agent");
  EXPECT_EQ(designated.value().publicKey, requirementOf(key_).publicKey);
  EXPECT_EQ(designated.value().publicKey.size(), 32u);
  EXPECT_TRUE(test::succeeded(signatures_.check(bundle_, designated.value())));
  EXPECT_TRUE(test::succeeded(signatures_.check(bundle_, requirementOf(key_))));
}

// Signing again rewrites both signature files, so the changed plist and the new signer both
// verify.
TEST_F(SignatureTest, SigningAgainReplacesTheSignature) {
  ASSERT_TRUE(test::succeeded(signBundle(bundle_, otherKey_)));
  writeFile(bundle_ + "/Contents/Info.plist", "<plist>changed</plist>\n");
  ASSERT_TRUE(test::succeeded(signBundle(bundle_, key_)));
  EXPECT_TRUE(test::succeeded(signatures_.check(bundle_, requirementOf(key_))));
}

// The manifest holds paths relative to the bundle root, so a copy under another name still
// verifies. copy_symlinks keeps the links as links, so they still match their manifest lines.
TEST_F(SignatureTest, ACopyElsewhereOrAPathThroughALinkStillVerifies) {
  ASSERT_TRUE(test::succeeded(signBundle(bundle_, key_)));
  auto copy = tmp_ + "/moved/Other.app";
  fs::create_directories(tmp_ + "/moved");
  fs::copy(bundle_, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  EXPECT_TRUE(test::succeeded(signatures_.check(copy, requirementOf(key_))));

  // A path that is itself a link to the bundle is followed, so both reading the requirement and
  // checking succeed.
  fs::create_directory_symlink(bundle_, tmp_ + "/Link.app");
  EXPECT_TRUE(test::succeeded(signatures_.designatedRequirement(tmp_ + "/Link.app")));
  EXPECT_TRUE(test::succeeded(signatures_.check(tmp_ + "/Link.app", requirementOf(key_))));
}

TEST_F(SignatureTest, AnUnsignedBundleHasNoRequirementAndSatisfiesNone) {
  // A bundle that exists but has no signature folder fails with "sin firma: " followed by the path
  // as given.
  EXPECT_TRUE(
      test::failedWith(signatures_.designatedRequirement(bundle_), "sin firma: " + bundle_));
  EXPECT_TRUE(
      test::failedWith(signatures_.check(bundle_, requirementOf(key_)), "sin firma: " + bundle_));

  // A missing bundle fails too. Only the failure is checked here, not its message.
  auto missing = tmp_ + "/Missing.app";
  EXPECT_FALSE(signatures_.designatedRequirement(missing).ok());
  EXPECT_FALSE(signatures_.check(missing, requirementOf(key_)).ok());
}

TEST_F(SignatureTest, AnotherSignerOrIdentifierIsRefused) {
  // The signature is valid, but it was made with the other key, so the signer does not match the
  // requirement.
  ASSERT_TRUE(test::succeeded(signBundle(bundle_, otherKey_)));
  EXPECT_TRUE(test::failedWith(signatures_.check(bundle_, requirementOf(key_)),
                               "firma no válida: firmado por otra identidad"));

  Requirement otherIdentifier = requirementOf(otherKey_);
  // Same signer, other identifier. The message names the identifier the bundle was actually signed
  // with.
  otherIdentifier.identifier = "app.kestralon.other";
  EXPECT_TRUE(test::failedWith(signatures_.check(bundle_, otherIdentifier),
                               "firma no válida: otro identificador (app.kestralon.agent)"));
}

// One tampering case: a label for the trace, the change made to the signed bundle, and the
// expected start of the error.
struct Tampering {
  const char* what;
  std::function<void(const std::string& bundle)> change;
  const char* error;
};

// Each change is made to a freshly signed bundle, which must then be refused with the error.
TEST_F(SignatureTest, AnyChangeAfterSigningIsRefused) {
  // Errors are matched by prefix, so "sin firma: " matches that message with any path after it.
  const Tampering cases[] = {
      {"one byte changed",
       [](const std::string& b) {
         auto path = b + "/Contents/MacOS/Kestralon";
         auto content = readFile(path);
         // Offset 150000 lies in the middle of the 300003-byte executable, so one byte changes
         // while the size stays the same.
         content[150000] = 'K';
         writeFile(path, content);
       },
       "firma no válida: Contents/MacOS/Kestralon cambió"},
      {"file grown",
       [](const std::string& b) { writeFile(b + "/Contents/Resources/empty.txt", "x"); },
       "firma no válida: Contents/Resources/empty.txt cambió"},
      {"extra file",
       [](const std::string& b) { writeFile(b + "/Contents/Resources/bin/extra", "x"); },
       "firma no válida: sobra Contents/Resources/bin/extra"},
      {"extra folder", [](const std::string& b) { fs::create_directory(b + "/Contents/Plugins"); },
       "firma no válida: sobra Contents/Plugins"},
      {"extra file at the top", [](const std::string& b) { writeFile(b + "/README", "x"); },
       "firma no válida: sobra README"},
      {"missing file", [](const std::string& b) { fs::remove(b + "/Contents/Info.plist"); },
       "firma no válida: falta Contents/Info.plist"},
      {"missing folder",
       [](const std::string& b) { fs::remove_all(b + "/Contents/Resources/folder"); },
       "firma no válida: falta Contents/Resources/folder"},
      {"missing link", [](const std::string& b) { fs::remove(b + "/Contents/Resources/tools"); },
       "firma no válida: falta Contents/Resources/tools"},
      {"file mode changed",
       [](const std::string& b) { ::chmod((b + "/Contents/MacOS/Kestralon").c_str(), 0700); },
       "firma no válida: Contents/MacOS/Kestralon cambió de permisos"},
      {"folder mode changed",
       [](const std::string& b) { ::chmod((b + "/Contents/Resources/folder").c_str(), 0700); },
       "firma no válida: Contents/Resources/folder cambió de permisos"},
      {"bundle folder mode changed", [](const std::string& b) { ::chmod(b.c_str(), 0700); },
       "firma no válida: . cambió de permisos"},
      {"signature folder mode changed",
       [](const std::string& b) { ::chmod((b + "/Contents/_CodeSignature").c_str(), 0500); },
       "firma no válida: Contents/_CodeSignature cambió de permisos"},
      {"file writable by others",
       [](const std::string& b) { ::chmod((b + "/Contents/MacOS/Kestralon").c_str(), 0775); },
       "firma no válida: Contents/MacOS/Kestralon lo pueden escribir otros usuarios"},
      {"folder writable by others",
       [](const std::string& b) { ::chmod((b + "/Contents/Resources/folder").c_str(), 0777); },
       "firma no válida: Contents/Resources/folder lo pueden escribir otros usuarios"},
      {"bundle folder writable by others", [](const std::string& b) { ::chmod(b.c_str(), 0777); },
       "firma no válida: . lo pueden escribir otros usuarios"},
      {"signature folder writable by others",
       [](const std::string& b) { ::chmod((b + "/Contents/_CodeSignature").c_str(), 0777); },
       "firma no válida: Contents/_CodeSignature lo pueden escribir otros usuarios"},
      {"signature file writable by others",
       [](const std::string& b) {
         ::chmod((b + "/Contents/_CodeSignature/CodeSignature").c_str(), 0666);
       },
       "firma no válida: Contents/_CodeSignature/CodeSignature lo pueden escribir otros usuarios"},
      {"link target changed",
       [](const std::string& b) {
         fs::remove(b + "/Contents/Resources/bin/ditto");
         fs::create_symlink("../../Info.plist", b + "/Contents/Resources/bin/ditto");
       },
       "firma no válida: Contents/Resources/bin/ditto cambió"},
      {"file replaced by a link",
       [](const std::string& b) {
         fs::remove(b + "/Contents/Info.plist");
         fs::create_symlink("MacOS/Kestralon", b + "/Contents/Info.plist");
       },
       "firma no válida: Contents/Info.plist cambió"},
      {"link replaced by a link out of the bundle",
       [](const std::string& b) {
         fs::remove(b + "/Contents/Resources/tools");
         fs::create_symlink("/usr/bin", b + "/Contents/Resources/tools");
       },
       "firma no válida: Contents/Resources/tools cambió"},
      {"manifest edited",
       [](const std::string& b) {
         auto path = b + "/Contents/_CodeSignature/CodeResources";
         auto manifest = readFile(path);
         // Finds the first line for a 0755 file and changes it to 0775. The 10 replaced characters
         // keep the manifest well formed, so only the signature check catches the edit.
         manifest.replace(manifest.find("\tfile\t0755"), 10, "\tfile\t0775");
         writeFile(path, manifest);
       },
       "firma no válida: la firma no corresponde al manifiesto"},
      {"signature file edited",
       [](const std::string& b) {
         auto path = b + "/Contents/_CodeSignature/CodeSignature";
         auto signature = readFile(path);
         // The hex signature starts just after "signature ", 10 characters into the match.
         // Flipping that digit between 0 and 1 keeps the hex valid but changes the signed value.
         auto at = signature.find("signature ") + 10;
         signature[at] = signature[at] == '0' ? '1' : '0';
         writeFile(path, signature);
       },
       "firma no válida: la firma no corresponde al manifiesto"},
      {"signature file garbled",
       [](const std::string& b) {
         // Without key and signature lines the file cannot be read as a signature, so the error is
         // damage rather than a mismatch.
         writeFile(b + "/Contents/_CodeSignature/CodeSignature", "identifier x\n");
       },
       "firma no válida: firma dañada"},
      {"extra file in the signature folder",
       [](const std::string& b) { writeFile(b + "/Contents/_CodeSignature/extra", ""); },
       "firma no válida: firma dañada"},
      {"signature file through a link",
       [](const std::string& b) {
         // The signature file is moved out of the bundle and replaced by a link to it. Its content
         // is intact, but a link in that place is refused as damage.
         auto path = b + "/Contents/_CodeSignature/CodeSignature";
         fs::rename(path, b + "/../CodeSignature");
         fs::create_symlink(b + "/../CodeSignature", path);
       },
       "firma no válida: firma dañada"},
      {"signature folder removed",
       [](const std::string& b) { fs::remove_all(b + "/Contents/_CodeSignature"); }, "sin firma: "},
  };
  // Every case starts from a newly built, signed bundle that verifies, so each change is tested on
  // its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bundle_);
    makeBundle(bundle_);
    ASSERT_TRUE(test::succeeded(signBundle(bundle_, key_)));
    ASSERT_TRUE(test::succeeded(signatures_.check(bundle_, requirementOf(key_))));
    c.change(bundle_);
    // Reads the error without checking success first, since every case is expected to fail.
    auto error = signatures_.check(bundle_, requirementOf(key_)).error();
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

TEST_F(SignatureTest, TheManifestListsTheBundleAndSignatureFoldersWithTheirModes) {
  ASSERT_TRUE(test::succeeded(signBundle(bundle_, key_)));
  auto manifest = readFile(sigFile("CodeResources"));
  // The bundle root "." is the first line, and the signature folder has its own line as a folder,
  // while nothing inside that folder is listed.
  EXPECT_TRUE(manifest.starts_with(".\tdir\t0755\n")) << manifest;
  EXPECT_NE(manifest.find("\nContents/_CodeSignature\tdir\t0755\n"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("Contents/_CodeSignature/"), std::string::npos) << manifest;
}

TEST_F(SignatureTest, SigningTakesWriteAccessFromEveryoneButTheOwner) {
  ::chmod(bundle_.c_str(), 0777);
  ::chmod((bundle_ + "/Contents/Resources").c_str(), 0775);
  ::chmod((bundle_ + "/Contents/Info.plist").c_str(), 0666);
  // Signing first removes group and other write access from every entry that is not a link, so the
  // bundle then passes its own check.
  ASSERT_TRUE(test::succeeded(signBundle(bundle_, key_)));
  EXPECT_TRUE(test::succeeded(signatures_.check(bundle_, requirementOf(key_))));
  auto tree = test::listTree(bundle_);
  for (const auto& [path, entry] : tree) {
    if (entry.starts_with("link")) continue;
    // The four characters after the first space in an entry are parsed as an octal mode. For
    // example, "0644" gives 420, and 420 & 022 is 0 because neither group nor others can write.
    auto mode = std::stoul(entry.substr(entry.find(' ') + 1, 4), nullptr, 8);
    EXPECT_EQ(mode & 022, 0u) << path << " " << entry;
  }
  // The root was 0777 and comes out as exactly 0755, which shows that only the write bits are
  // taken away.
  EXPECT_EQ(fs::status(bundle_).permissions(), fs::perms(0755));
}

TEST_F(SignatureTest, AManifestSignedBeforeItListedTheTwoFoldersStillVerifies) {
  ASSERT_TRUE(test::succeeded(signBundle(bundle_, key_)));
  // The manifest as it was written before, without the two folders, signed anew.
  auto manifest = readFile(sigFile("CodeResources"));
  // Removes the root line and the signature-folder line, and each must be present before it is
  // removed.
  for (std::string line : {".\tdir\t0755\n", "Contents/_CodeSignature\tdir\t0755\n"}) {
    auto at = manifest.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    manifest.erase(at, line.size());
  }
  // Signs a header line, then the identifier line, then the shortened manifest, and the check that
  // follows accepts this.
  auto signing = signWithKeyFile(
      key_, "kestralon bundle signature 1\nidentifier app.kestralon.agent\n" + manifest);
  ASSERT_TRUE(test::succeeded(signing));
  const auto& signature = signing.value();
  writeFile(sigFile("CodeResources"), manifest);
  // The CodeSignature file holds identifier, key and signature lines, with the key and signature
  // in hex.
  writeFile(sigFile("CodeSignature"), "identifier app.kestralon.agent\nkey " +
                                          toHex(signature.publicKey) + "\nsignature " +
                                          toHex(signature.signature) + "\n");
  // A manifest without the two folder lines still verifies.
  EXPECT_TRUE(test::succeeded(signatures_.check(bundle_, requirementOf(key_))));
  // Its folders are still held to the rule that no one else may write to them.
  ::chmod(bundle_.c_str(), 0777);
  EXPECT_TRUE(test::failedWith(signatures_.check(bundle_, requirementOf(key_)),
                               "firma no válida: . lo pueden escribir otros usuarios"));
}

TEST_F(SignatureTest, ASignatureTakenFromAnotherBundleIsRefused) {
  auto other = tmp_ + "/Other.app";
  makeBundle(other);
  writeFile(other + "/Contents/Info.plist", "<plist>other</plist>\n");
  ASSERT_TRUE(test::succeeded(signBundle(other, key_)));
  ASSERT_TRUE(test::succeeded(signBundle(bundle_, key_)));

  // Only the signature: it does not match this bundle's manifest.
  fs::copy_file(other + "/Contents/_CodeSignature/CodeSignature", sigFile("CodeSignature"),
                fs::copy_options::overwrite_existing);
  // The copied signature fits only the other bundle's manifest, whose plist line differs.
  EXPECT_TRUE(test::failedWith(signatures_.check(bundle_, requirementOf(key_)),
                               "firma no válida: la firma no corresponde al manifiesto"));

  // The whole signature folder: it describes other contents.
  fs::copy_file(other + "/Contents/_CodeSignature/CodeResources", sigFile("CodeResources"),
                fs::copy_options::overwrite_existing);
  // With both files copied, the signature matches its manifest, so the difference shows up in the
  // content check of the plist.
  EXPECT_TRUE(test::failedWith(signatures_.check(bundle_, requirementOf(key_)),
                               "firma no válida: Contents/Info.plist cambió"));

  // A folder signed by another signer for these very contents.
  ASSERT_TRUE(test::succeeded(signBundle(other, otherKey_)));
  fs::remove_all(other);
  fs::copy(bundle_, other, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  ASSERT_TRUE(test::succeeded(signBundle(other, otherKey_)));
  fs::remove_all(bundle_ + "/Contents/_CodeSignature");
  fs::copy(other + "/Contents/_CodeSignature", bundle_ + "/Contents/_CodeSignature");
  EXPECT_TRUE(test::failedWith(signatures_.check(bundle_, requirementOf(key_)),
                               "firma no válida: firmado por otra identidad"));
}

TEST_F(SignatureTest, LinksLeadingOutOfTheBundleAreNeverSigned) {
  // An absolute target, a climb above the root, a path that leaves the bundle and comes back in by
  // its folder name, and a target that does not exist. Each one is refused at signing time.
  const std::pair<const char*, const char*> links[] = {
      {"Contents/Resources/passwd", "/etc/passwd"},
      {"Contents/Resources/up", "../../.."},
      {"Contents/Resources/around", "../../../Kestralon.app/Contents"},
      {"Contents/Resources/dangling", "../../../nowhere"},
  };
  for (auto [path, target] : links) {
    SCOPED_TRACE(path);
    fs::create_symlink(target, bundle_ + "/" + path);
    EXPECT_TRUE(test::failedWith(signBundle(bundle_, key_),
                                 std::string("el enlace ") + path + " sale del paquete"));
    // Removed so that the next case fails only because of its own link.
    fs::remove(bundle_ + "/" + path);
  }
  // Inside by its text, outside once the link it passes through is followed.
  fs::create_symlink("../..", bundle_ + "/Contents/Resources/root");
  // From Contents/Resources, "root" leads to the bundle root, so "root/.." lands in the bundle's
  // parent.
  fs::create_symlink("root/..", bundle_ + "/Contents/Resources/sneaky");
  EXPECT_TRUE(test::failedWith(signBundle(bundle_, key_),
                               "el enlace Contents/Resources/sneaky sale del paquete"));
}

TEST_F(SignatureTest, ALinkMadeToLeadOutAfterSigningIsRefused) {
  // "sneaky" stays inside while "hop" is a folder; once "hop" becomes a link to the bundle's
  // parent, "sneaky" leads out although its own target is unchanged.
  fs::create_directories(bundle_ + "/Contents/hop");
  // From Contents/Resources, "../hop/.." reaches Contents while hop is a real folder.
  fs::create_symlink("../hop/..", bundle_ + "/Contents/Resources/sneaky");
  ASSERT_TRUE(test::succeeded(signBundle(bundle_, key_)));
  ASSERT_TRUE(test::succeeded(signatures_.check(bundle_, requirementOf(key_))));
  fs::remove(bundle_ + "/Contents/hop");
  // hop now points two levels above Contents, at the bundle's parent, so the ".." after it in
  // "sneaky" climbs further out.
  fs::create_symlink("../..", bundle_ + "/Contents/hop");
  EXPECT_TRUE(
      test::failedWith(signatures_.check(bundle_, requirementOf(key_)),
                       "firma no válida: el enlace Contents/Resources/sneaky sale del paquete"));
}

TEST_F(SignatureTest, OnlyFoldersFilesAndLinksAreSigned) {
  // A named pipe is neither a file, a folder nor a link, so signing refuses the whole bundle.
  ASSERT_EQ(::mkfifo((bundle_ + "/Contents/pipe").c_str(), 0644), 0);
  EXPECT_TRUE(test::failedWith(signBundle(bundle_, key_),
                               "Contents/pipe no es un archivo, carpeta ni enlace"));
  // A missing bundle and a missing key file both make signing fail.
  EXPECT_FALSE(signBundle(tmp_ + "/Missing.app", key_).ok());
  EXPECT_FALSE(signBundle(bundle_, tmp_ + "/missing.pem").ok());
}

TEST_F(SignatureTest, TheBuiltBundleVerifiesWithTheBuildKeyAndCoversItsStandIns) {
  // The bundle made by the build and the build's key file, both taken from build definitions.
  std::string built = KESTRALON_BUNDLE_DIR;
  auto key = publicKeyOfFile(KESTRALON_SIGNING_KEY_FILE);
  ASSERT_TRUE(test::succeeded(key));
  Requirement requirement{std::string(kBundleIdentifier), key.value()};
  EXPECT_TRUE(test::succeeded(signatures_.check(built, requirement)));
  auto designated = signatures_.designatedRequirement(built);
  ASSERT_TRUE(test::succeeded(designated));
  EXPECT_EQ(designated.value().publicKey, key.value());

  auto manifest = readFile(built + "/Contents/_CodeSignature/CodeResources");
  // The executable is listed as a 0755 file with more fields after its mode, and the plist is
  // matched by its kind only.
  EXPECT_NE(manifest.find("Contents/MacOS/Kestralon\tfile\t0755\t"), std::string::npos);
  EXPECT_NE(manifest.find("Contents/Info.plist\tfile\t"), std::string::npos);
  // Every entry in the built bin folder must have a manifest line. The path is matched together
  // with the tab after it, so a longer name that merely starts the same way does not count.
  for (const auto& entry : fs::directory_iterator(built + "/Contents/Resources/bin")) {
    auto line = "Contents/Resources/bin/" + entry.path().filename().string() + "\t";
    EXPECT_NE(manifest.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kestralon::platform
