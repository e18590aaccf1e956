// The signing tool as a build script or a person runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "agent/base/text.h"
#include "agent/platform/linux/bundle_manifest.h"
#include "agent/platform/linux/ed25519_key.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

using test::runProcess;
using test::writeFile;

test::ProcessResult codesign(const std::vector<std::string>& args) {
  return runProcess(KESTRALON_CODESIGN_TOOL, args);
}

class CodesignToolTest : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::getenv("TMPDIR");
    bundle_ = tmp_ + "/Kestralon.app";
    writeFile(bundle_ + "/Contents/Info.plist", "<plist/>\n");
    writeFile(bundle_ + "/Contents/MacOS/Kestralon", "agent");
  }

  // Makes a key pair; gives back the private key's path, the public one beside it as .pub.
  std::string keygen(const std::string& name) {
    auto key = tmp_ + "/" + name + ".pem";
    auto made = codesign({"keygen", key});
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    writeFile(tmp_ + "/" + name + ".pub", made.out);
    return key;
  }

  std::string tmp_;
  std::string bundle_;
};

TEST_F(CodesignToolTest, KeygenWritesAPrivateKeyForItsOwnerAndPrintsThePublicKey) {
  auto key = tmp_ + "/key.pem";
  auto made = codesign({"keygen", key});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  EXPECT_TRUE(made.out.starts_with("-----BEGIN PUBLIC KEY-----\n")) << made.out;
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(test::readFile(key).starts_with("-----BEGIN PRIVATE KEY-----\n"));

  auto again = codesign({"keygen", key});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_TRUE(test::readFile(key).starts_with("-----BEGIN PRIVATE KEY-----\n"));
}

TEST_F(CodesignToolTest, PublicKeyPrintsTheRawKeyOfAPrivateOrPublicKeyFile) {
  auto key = keygen("key");
  auto raw = toHex(platform::publicKeyOfFile(key).valueOr(""));
  ASSERT_EQ(raw.size(), 64u);
  for (const auto& file : {key, tmp_ + "/key.pub"}) {
    auto printed = codesign({"public-key", file});
    EXPECT_EQ(printed.exitStatus, 0) << printed.err;
    EXPECT_EQ(printed.out, raw + "\n");
  }
  EXPECT_EQ(codesign({"public-key", tmp_ + "/no-existe.pem"}).exitStatus, 1);
}

TEST_F(CodesignToolTest, SignThenVerifyByKeyByAnotherBundleOrByItself) {
  auto key = keygen("key");
  auto other = keygen("other");
  ASSERT_EQ(codesign({"sign", bundle_, "--key", key}).exitStatus, 0);

  auto byPublic = codesign({"verify", bundle_, "--key", tmp_ + "/key.pub"});
  EXPECT_EQ(byPublic.exitStatus, 0) << byPublic.err;
  EXPECT_TRUE(byPublic.out.starts_with("firma válida: app.kestralon.agent ")) << byPublic.out;
  EXPECT_EQ(codesign({"verify", bundle_, "--key", key}).exitStatus, 0);
  EXPECT_EQ(codesign({"verify", bundle_}).exitStatus, 0);

  auto wrongKey = codesign({"verify", bundle_, "--key", tmp_ + "/other.pub"});
  EXPECT_EQ(wrongKey.exitStatus, 1);
  EXPECT_NE(wrongKey.err.find("firmado por otra identidad"), std::string::npos) << wrongKey.err;

  auto second = tmp_ + "/Second.app";
  writeFile(second + "/Contents/Info.plist", "<plist/>\n");
  EXPECT_EQ(codesign({"verify", bundle_, "--requirement-of", second}).exitStatus, 1);
  ASSERT_EQ(codesign({"sign", second, "--key", other}).exitStatus, 0);
  EXPECT_EQ(codesign({"verify", bundle_, "--requirement-of", second}).exitStatus, 1);
  ASSERT_EQ(codesign({"sign", second, "--key", key}).exitStatus, 0);
  EXPECT_EQ(codesign({"verify", bundle_, "--requirement-of", second}).exitStatus, 0);

  writeFile(bundle_ + "/Contents/MacOS/Kestralon", "changed");
  auto changed = codesign({"verify", bundle_});
  EXPECT_EQ(changed.exitStatus, 1);
  EXPECT_NE(changed.err.find("Contents/MacOS/Kestralon cambió"), std::string::npos) << changed.err;
}

TEST_F(CodesignToolTest, RefusesUnsignedBundlesBadKeysAndWrongUsage) {
  auto unsignedBundle = codesign({"verify", bundle_});
  EXPECT_EQ(unsignedBundle.exitStatus, 1);
  EXPECT_NE(unsignedBundle.err.find("sin firma"), std::string::npos) << unsignedBundle.err;

  writeFile(tmp_ + "/not-a-key.pem", "hello\n");
  EXPECT_EQ(codesign({"sign", bundle_, "--key", tmp_ + "/not-a-key.pem"}).exitStatus, 1);
  EXPECT_FALSE(std::filesystem::exists(bundle_ + "/Contents/_CodeSignature"));
  auto publicOnly = keygen("pair");
  EXPECT_EQ(codesign({"sign", bundle_, "--key", tmp_ + "/pair.pub"}).exitStatus, 1);

  EXPECT_EQ(codesign({}).exitStatus, 2);
  EXPECT_EQ(codesign({"sign", bundle_}).exitStatus, 2);
  EXPECT_EQ(codesign({"verify", bundle_, "--other", "x"}).exitStatus, 2);
}

}  // namespace
}  // namespace kestralon
