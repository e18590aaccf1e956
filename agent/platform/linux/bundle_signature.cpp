#include "agent/platform/linux/bundle_signature.h"

namespace kestralon::platform {

// Placeholder until signatures land: no bundle is signed.
RequirementResult BundleSignature::designatedRequirement(const std::string& bundle) {
  return {std::nullopt, bundle + ": code object is not signed at all"};
}

std::string BundleSignature::check(const std::string& bundle, const Requirement&) {
  return bundle + ": code object is not signed at all";
}

}  // namespace kestralon::platform
