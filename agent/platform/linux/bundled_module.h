// Modules shipped inside the bundle, beside the executable that loads them.
#pragma once

#include <string>

namespace kestralon::platform {

// Contents/Frameworks/FILE of the bundle that holds the running executable; empty when the
// executable's own path cannot be read.
std::string bundledModule(const std::string& file);

}  // namespace kestralon::platform
