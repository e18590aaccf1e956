// Code signatures on Linux: an Ed25519 signature over a manifest of every file of the bundle.
#pragma once

#include "agent/platform/codesign.h"

namespace kestralon::platform {

class BundleSignature : public CodeSignature {
 public:
  RequirementResult designatedRequirement(const std::string& bundle) override;
  std::string check(const std::string& bundle, const Requirement& requirement) override;
};

}  // namespace kestralon::platform
