// The bundle signature's two texts: the manifest (CodeResources) and the signature lines
// (CodeSignature), read against a small signed bundle made at start.
//
// Properties: a bundle compares equal only to its own manifest, byte for byte (the manifest has
// one spelling); and a signature file, whatever its bytes, yields a requirement only when it is
// the signer's own: the same identifier and key.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/platform/linux/bundle_manifest.h"
#include "agent/platform/linux/bundle_signature.h"
#include "agent/platform/linux/ed25519_key.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace fs = std::filesystem;
using kestralon::fuzz::check;
namespace platform = kestralon::platform;

// Set once by LLVMFuzzerInitialize and only read by the runs: the bundle's path, the manifest
// bytes that signing wrote, the path of the signature lines and the requirement those lines gave
// before any run touched them.
std::string bundle;
std::string manifest;
std::string signatureFile;
platform::Requirement signer;

void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A missing or unreadable file gives an empty string, since the iterator over a failed stream is
// already at its end.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The bundle holds a directory with a space in its name, an empty file named with a percent sign,
// an executable with mode 0755 and a relative symbolic link, so the manifest that signing writes
// has these shapes to list.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string dir = base + "/kestralon-fuzz-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  bundle = dir + "/Kestralon.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::create_directories(bundle + "/Contents/Resources/sin nombre");
  writeText(bundle + "/Contents/MacOS/Kestralon", "#!/bin/sh\n");
  fs::permissions(bundle + "/Contents/MacOS/Kestralon", fs::perms(0755));
  writeText(bundle + "/Contents/Info.plist", "<plist/>\n");
  writeText(bundle + "/Contents/Resources/sin nombre/100%", "");
  // Resolved from Contents/Resources, the target reaches Contents/MacOS/Kestralon.
  fs::create_symlink("../MacOS/Kestralon", bundle + "/Contents/Resources/programa");

  auto key = dir + "/key.pem";
  auto made = platform::writeNewKey(key);
  // Signing runs only when the key was made; signedError holds the first error met, and an empty
  // one means both steps succeeded.
  auto signedError = made.ok() ? platform::signBundle(bundle, key).error() : made.error();
  if (!signedError.empty()) {
    std::fprintf(stderr, "could not sign the bundle: %s\n", signedError.c_str());
    std::abort();
  }
  manifest = readText(bundle + "/Contents/_CodeSignature/CodeResources");
  signatureFile = bundle + "/Contents/_CodeSignature/CodeSignature";
  platform::BundleSignature signature;
  // The requirement read from the untouched signature becomes the reference every run compares
  // against; a failed check here aborts before any input is tried.
  auto own = signature.designatedRequirement(bundle);
  check(own.ok(), "the signed bundle has a requirement");
  signer = own.value();
  check(platform::compareWithManifest(bundle, manifest).ok(), "the bundle matches its manifest");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    auto text = input.ConsumeRemainingBytesAsString();
    auto same = platform::compareWithManifest(bundle, text);
    // A match on any text but the exact manifest is a finding; a refusal is never one.
    check(!same.ok() || text == manifest, "only the bundle's own manifest matches it");
    return 0;
  }
  // The runs share one bundle, so each saves the signature lines here and writes them back at the
  // end, leaving the next run to start from the signed state.
  auto original = readText(signatureFile);
  writeText(signatureFile, input.ConsumeRemainingBytesAsString());
  platform::BundleSignature signature;
  auto read = signature.designatedRequirement(bundle);
  if (read.ok()) {
    check(
        read.value().identifier == signer.identifier && read.value().publicKey == signer.publicKey,
        "only the signer's own signature yields a requirement");
    // A file that yields the signer's requirement must also pass the full check against that
    // requirement.
    check(signature.check(bundle, signer).ok(), "the signer's signature checks");
  }
  writeText(signatureFile, original);
  return 0;
}
