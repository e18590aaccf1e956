// kestralon-codesign: makes signing keys, signs bundles and checks their signatures.
//   keygen KEYFILE                 new private key (0600); prints the public key as PEM
//   public-key KEYFILE             prints the raw public key of a key file as hex
//   sign BUNDLE --key KEYFILE      signs the bundle, replacing any signature it had; entries that
//                                  others could write to are made writable by their owner only
//   verify BUNDLE [--key PUBKEY | --requirement-of OTHERBUNDLE]
//                                  checks the bundle against the key, the designated
//                                  requirement of another bundle, or its own signature
// Exit status: 0 done, 1 refused or failed, 2 wrong usage.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/base/text.h"
#include "agent/platform/linux/bundle_manifest.h"
#include "agent/platform/linux/bundle_signature.h"
#include "agent/platform/linux/ed25519_key.h"

namespace {

using kestralon::platform::BundleSignature;
using kestralon::platform::Requirement;

int usage() {
  std::fputs(
      "uso: kestralon-codesign keygen KEYFILE\n"
      "     kestralon-codesign public-key KEYFILE\n"
      "     kestralon-codesign sign BUNDLE --key KEYFILE\n"
      "     kestralon-codesign verify BUNDLE [--key PUBKEY | --requirement-of OTHERBUNDLE]\n",
      stderr);
  return 2;
}

int fail(const std::string& error) {
  std::fprintf(stderr, "kestralon-codesign: %s\n", error.c_str());
  return 1;
}

int keygen(const std::string& keyFile) {
  auto made = kestralon::platform::writeNewKey(keyFile);
  if (!made.ok()) return fail(made.error());
  std::fputs(made.value().c_str(), stdout);
  return 0;
}

int publicKey(const std::string& keyFile) {
  auto key = kestralon::platform::publicKeyOfFile(keyFile);
  if (!key.ok()) return fail(key.error());
  std::printf("%s\n", kestralon::toHex(key.value()).c_str());
  return 0;
}

int sign(const std::string& bundle, const std::string& keyFile) {
  auto signedBundle = kestralon::platform::signBundle(bundle, keyFile);
  return signedBundle.ok() ? 0 : fail(signedBundle.error());
}

int verify(const std::string& bundle, const std::string& option, const std::string& value) {
  BundleSignature signatures;
  Requirement requirement;
  if (option == "--key") {
    auto key = kestralon::platform::publicKeyOfFile(value);
    if (!key.ok()) return fail(key.error());
    requirement = {std::string(kestralon::platform::kBundleIdentifier), key.value()};
  } else {
    auto designated = signatures.designatedRequirement(option.empty() ? bundle : value);
    if (!designated.ok()) return fail(designated.error());
    requirement = designated.value();
  }
  auto checked = signatures.check(bundle, requirement);
  if (!checked.ok()) return fail(checked.error());
  std::printf("firma válida: %s %s\n", requirement.identifier.c_str(),
              kestralon::toHex(requirement.publicKey).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "keygen") return keygen(args[1]);
  if (args.size() == 2 && args[0] == "public-key") return publicKey(args[1]);
  if (args.size() == 4 && args[0] == "sign" && args[2] == "--key") return sign(args[1], args[3]);
  if (args.size() == 2 && args[0] == "verify") return verify(args[1], "", "");
  if (args.size() == 4 && args[0] == "verify" &&
      (args[2] == "--key" || args[2] == "--requirement-of"))
    return verify(args[1], args[2], args[3]);
  return usage();
}
