// Update offers for the tests: this build's newer bundle as the service offers it, spoiled copies
// of it, and the running bundle that an in-process test pretends to be.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/platform/platform.h"

namespace kestralon::test {

// The bundles of this build: the newer version "0.2.11", and "0.2.10" checking soon after start.
std::string nextBundle();
std::string soonBundle();

enum class Spoil {
  kNone,
  kOtherKey,           // signed again with a key of the test's own
  kUnsigned,           // its signature folder removed
  kByteChanged,        // one byte of a signed file changed
  kFileAdded,          // one file added after signing
  kLinkLeaves,         // a signed folder replaced by a link to a copy outside the bundle
  kOpenToAll,          // signed, then the bundle folder made writable by everyone
  kSealOpenToAll,      // signed, then the signature folder made writable by everyone
  kSealFileOpenToAll,  // signed, then the manifest file made writable by everyone
};

// Signs the bundle with the build's own key after changing it.
void resign(const std::string& bundle);

// Sets the version texts of the bundle's Info.plist.
void setVersion(const std::string& bundle, const std::string& version);

// Lays out in folder what an archive of the offer holds: the newer bundle as Kestralon.app, and
// for kLinkLeaves the copy its link leads to. Returns the bundle's path.
std::string layOffer(const std::string& folder, Spoil spoil);

// The path of the copy of a bundle staged beside target, as a regular expression.
std::string stagedPattern(const std::string& target);

// The error the signature check gives the bundle laid out in folder once it has been copied
// beside target, as a regular expression.
std::string refusalPattern(const std::string& folder, const std::string& target);

// The update archives ("Kestralon-…") and unpacking folders ("kestralon-upd…") in tmp, sorted.
std::vector<std::string> updateLeftovers(const std::string& tmp);

// While it lives, the process's signatures are the real ones, with the program taken to run from
// the bundle (a test program lies in none).
class RunningFrom {
 public:
  explicit RunningFrom(const std::string& bundle);
  ~RunningFrom();
  RunningFrom(const RunningFrom&) = delete;
  RunningFrom& operator=(const RunningFrom&) = delete;

 private:
  platform::Platform saved_;
};

}  // namespace kestralon::test
