// The manifest of a bundle: the bundle folder itself as ".", and every entry below it but the
// signature folder's content, one line each, in byte order of the paths:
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

#include "agent/base/result.h"

namespace kestralon::platform {

// The signature's own folder, relative to the bundle; the manifest lists it but not its content.
inline constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";
// How the manifest names the bundle folder itself.
inline constexpr std::string_view kBundleItself = ".";

// The manifest of the bundle as it is now. Refuses entries other than folders, files and links,
// and links that lead out of the bundle.
Result<std::string> manifestOf(const std::string& bundle);

// Succeeds when the bundle holds exactly what the manifest lists, with the same modes, contents
// and link targets, no link leads out of it and no entry (the signature's files included) can be
// written by anyone but its owner; otherwise fails with the first difference found. A manifest
// that does not list the bundle folder or the signature folder still reads.
Status compareWithManifest(const std::string& bundle, std::string_view manifest);

// The bytes of a hexadecimal field, in lower case only as toHex (agent/base/text.h) writes it.
std::optional<std::string> hexField(std::string_view hex);

}  // namespace kestralon::platform
