// The manifest of a bundle: every entry below it except the signature folder, one line each,
// in byte order of the paths:
//   PATH <tab> "dir" <tab> MODE
//   PATH <tab> "file" <tab> MODE <tab> SIZE <tab> SHA-256
//   PATH <tab> "link" <tab> TARGET
// PATH is relative to the bundle with "/" between components; MODE is the permission bits in
// four octal digits; SHA-256 is lower-case hex. In PATH and TARGET the bytes up to space, DEL and
// "%" are written as "%" and two hex digits, so no field holds a tab or a line feed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestralon::platform {

// The signature's own folder, relative to the bundle; the manifest leaves it out.
inline constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";

struct ManifestText {
  std::string text;
  std::string error;
};

// The manifest of the bundle as it is now. Refuses entries other than folders, files and links,
// and links that lead out of the bundle.
ManifestText manifestOf(const std::string& bundle);

// Empty when the bundle holds exactly what the manifest lists, with the same modes, contents
// and link targets, and no link leads out of it; otherwise the first difference found.
std::string compareWithManifest(const std::string& bundle, std::string_view manifest);

std::string toHex(std::string_view bytes);
std::optional<std::string> fromHex(std::string_view hex);

}  // namespace kestralon::platform
