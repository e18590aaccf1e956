// Code signatures on Linux. A signed bundle holds the folder Contents/_CodeSignature with exactly
// two files: "CodeResources", the manifest of every other entry of the bundle (see
// bundle_manifest.h), and "CodeSignature", three lines:
//   identifier app.kestralon.agent
//   key <the signer's raw Ed25519 public key, hex>
//   signature <the Ed25519 signature, hex>
// The signature covers the line "kestralon bundle signature 1", the identifier line and then the
// manifest's bytes. The designated requirement of a signed bundle is its identifier and its key.
#pragma once

#include <string>
#include <string_view>

#include "agent/platform/codesign.h"

namespace kestralon::platform {

// The identifier every Kestralon bundle is signed with.
inline constexpr std::string_view kBundleIdentifier = "app.kestralon.agent";

class BundleSignature : public CodeSignature {
 public:
  // Reads the signature without hashing the bundle's files: the running bundle vouches for itself.
  Result<Requirement> designatedRequirement(const std::string& bundle) override;
  Status check(const std::string& bundle, const Requirement& requirement) override;
};

// Signs the bundle with the private key in the PEM file, replacing any signature it had.
Status signBundle(const std::string& bundle, const std::string& keyFile);

}  // namespace kestralon::platform
