// Code signatures of application bundles.
#pragma once

#include <string>

#include "agent/base/result.h"

namespace kestralon::platform {

// What a bundle must satisfy to count as signed by the same identity.
struct Requirement {
  std::string identifier;
  std::string publicKey;  // raw Ed25519 public key bytes
};

class CodeSignature {
 public:
  virtual ~CodeSignature() = default;
  // The designated requirement of the bundle's own signature.
  virtual Result<Requirement> designatedRequirement(const std::string& bundle) = 0;
  // Succeeds when the bundle's signature is valid and satisfies the requirement.
  virtual Status check(const std::string& bundle, const Requirement& requirement) = 0;
};

// The requirement an update must satisfy: the identifier and the public key this executable was
// built to trust. Compiled in, so that it is covered by the executable's own signature rather
// than read from a file that could be changed.
Requirement builtInRequirement();

}  // namespace kestralon::platform
