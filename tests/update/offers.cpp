/*
 * Builds update offers for the update tests from copies of this build's newer bundle, each
 * optionally spoiled in one way, plus regular expressions for the staged copy's path and the
 * refusal it draws. layOffer copies nextBundle and applies the spoil, and resign and setVersion
 * can change the copy afterwards. refusalPattern runs the real signature check on a laid-out
 * bundle. RunningFrom swaps the process-wide platform services for one scope.
 */
#include "tests/update/offers.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "agent/platform/linux/bundle_signature.h"
#include "agent/platform/linux/ed25519_key.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace kestralon::test {
namespace {

namespace fs = std::filesystem;

// Forwards every designatedRequirement call to the real code, but an empty bundle argument is
// replaced by the bundle given at construction.
class AsIfRunningFrom : public platform::BundleSignature {
 public:
  explicit AsIfRunningFrom(std::string bundle) : bundle_(std::move(bundle)) {}

  Result<platform::Requirement> designatedRequirement(const std::string& bundle) override {
    return BundleSignature::designatedRequirement(bundle.empty() ? bundle_ : bundle);
  }

 private:
  std::string bundle_;
};

// The $& in the replacement reinserts each matched metacharacter after a backslash, so "a.b"
// becomes "a\.b".
std::string escapeForPattern(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace

std::string nextBundle() {
  return KESTRALON_BUILD_DIR "/next/Kestralon.app";
}
std::string soonBundle() {
  return KESTRALON_BUILD_DIR "/update-soon/Kestralon.app";
}

std::string layOffer(const std::string& folder, Spoil spoil) {
  auto bundle = folder + "/Kestralon.app";
  copyTree(nextBundle(), bundle);
  switch (spoil) {
    case Spoil::kNone:
      break;
    case Spoil::kOtherKey: {
      // The key lies in the folder's parent and is made only when missing, so offers under one
      // parent share it.
      auto key = fs::path(folder).parent_path().string() + "/otra-clave.pem";
      if (!fs::exists(key) && !platform::writeNewKey(key).ok()) throw std::runtime_error(key);
      if (auto signedBundle = platform::signBundle(bundle, key); !signedBundle.ok()) {
        throw std::runtime_error(signedBundle.error());
      }
      break;
    }
    case Spoil::kUnsigned:
      fs::remove_all(bundle + "/Contents/_CodeSignature");
      break;
    case Spoil::kByteChanged: {
      auto plist = bundle + "/Contents/Info.plist";
      auto content = readFile(plist);
      // Turns the first "0.2.11" into "9.2.11", changing one signed byte.
      content[content.find("0.2.11")] = '9';
      writeFile(plist, content);
      break;
    }
    case Spoil::kFileAdded:
      writeFile(bundle + "/Contents/Resources/extra", "no firmado\n");
      break;
    case Spoil::kOpenToAll:
      fs::permissions(bundle, fs::perms(0777));
      break;
    case Spoil::kSealOpenToAll:
      fs::permissions(bundle + "/Contents/_CodeSignature", fs::perms(0777));
      break;
    case Spoil::kSealFileOpenToAll:
      fs::permissions(bundle + "/Contents/_CodeSignature/CodeResources", fs::perms(0666));
      break;
    case Spoil::kLinkLeaves:
      fs::create_directories(folder + "/fuera");
      fs::rename(bundle + "/Contents/Resources/bin", folder + "/fuera/bin");
      // Seen from Contents/Resources, the three .. steps climb to Contents, Kestralon.app and
      // folder, so the link resolves to folder/fuera/bin.
      fs::create_symlink("../../../fuera/bin", bundle + "/Contents/Resources/bin");
      break;
  }
  return bundle;
}

void resign(const std::string& bundle) {
  auto signedBundle = platform::signBundle(bundle, KESTRALON_SIGNING_KEY_FILE);
  if (!signedBundle.ok()) throw std::runtime_error(signedBundle.error());
}

void setVersion(const std::string& bundle, const std::string& version) {
  auto plist = bundle + "/Contents/Info.plist";
  auto content = readFile(plist);
  content = std::regex_replace(content, std::regex("<string>0\\.2\\.11</string>"),
                               "<string>" + version + "</string>");
  writeFile(plist, content);
}

std::string stagedPattern(const std::string& target) {
  auto path = fs::path(target);
  auto name = path.filename().string();
  // For "/x/Kestralon.app" this matches "/x/.Kestralon.app.nuevo-", six letters or digits, then
  // "/Kestralon.app".
  return escapeForPattern(path.parent_path().string() + "/." + name + ".nuevo-") +
         "[A-Za-z0-9]{6}/" + escapeForPattern(name);
}

std::string refusalPattern(const std::string& folder, const std::string& target) {
  platform::BundleSignature signatures;
  auto bundle = folder + "/Kestralon.app";
  auto error = signatures.check(bundle, platform::builtInRequirement()).error();
  // The laid-out bundle's path in the error stands for the copy staged beside the target.
  std::string pattern;
  // Each pass escapes the text before the next bundle path and splices in the staged pattern. Once
  // no path is left, substr(0, npos) takes the rest and the loop ends, so "bad A: x" becomes
  // escaped "bad ", the pattern, then escaped ": x".
  for (auto at = error.find(bundle);; at = error.find(bundle)) {
    pattern += escapeForPattern(error.substr(0, at));
    if (at == std::string::npos) break;
    pattern += stagedPattern(target);
    error.erase(0, at + bundle.size());
  }
  return pattern;
}

std::vector<std::string> updateLeftovers(const std::string& tmp) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    auto name = entry.path().filename().string();
    // Only tmp's top level is read, and sorting makes the result independent of directory order.
    if (name.starts_with("Kestralon-") || name.starts_with("kestralon-upd")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the current services for the destructor and installs a copy that differs only in its
// code-signature service.
RunningFrom::RunningFrom(const std::string& bundle) : saved_(platform::services()) {
  auto changed = saved_;
  changed.codeSignature = std::make_shared<AsIfRunningFrom>(bundle);
  platform::installServices(changed);
}

RunningFrom::~RunningFrom() {
  platform::installServices(saved_);
}

}  // namespace kestralon::test
