// The requirement the agent checks an update's signature against, built into the executable.
#include "agent/platform/codesign.h"

#include <gtest/gtest.h>

#include "agent/platform/linux/ed25519_key.h"

namespace kestralon {
namespace {

TEST(BuiltInRequirement, IsTheIdentifierAndThePublicHalfOfTheBuildsSigningKey) {
  auto requirement = platform::builtInRequirement();
  EXPECT_EQ(requirement.identifier, "app.kestralon.agent");
  EXPECT_EQ(requirement.publicKey,
            platform::publicKeyOfFile(KESTRALON_SIGNING_KEY_FILE).valueOr(""));
  EXPECT_EQ(requirement.publicKey.size(), 32u);
}

}  // namespace
}  // namespace kestralon
