// Putting a copy of a bundle in place of another in one step.
#pragma once

#include <string>

#include "agent/base/result.h"

namespace kestralon {

// A copy of a bundle waiting beside its destination, in a folder of its own (0700).
struct StagedBundle {
  std::string folder;
  std::string bundle;  // inside folder, named like the destination
};

// Copies the bundle at source with `ditto` into a new folder beside destination, on the same file
// system, so that what is checked there is what swapStaged puts in place.
Result<StagedBundle> stageBundle(const std::string& source, const std::string& destination);

// Swaps the staged copy into place, so that destination always holds either the old bundle or
// the new one, and removes the staging folder either way.
Status swapStaged(const StagedBundle& staged, const std::string& destination);

// Removes the staging folder and the copy in it.
void discardStaged(const StagedBundle& staged);

// Removes a tree, read-only folders in it too; failures are ignored.
void removeTree(const std::string& root);

// stageBundle, then swapStaged.
Status replaceBundle(const std::string& source, const std::string& destination);

}  // namespace kestralon
