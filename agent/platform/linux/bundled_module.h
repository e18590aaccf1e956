// Modules shipped inside the bundle, beside the executable that loads them.
#pragma once

#include <string>

namespace kestralon::platform {

// Contents/Frameworks/FILE of the bundle that holds the running executable; empty when the
// executable's own path cannot be read.
std::string bundledModule(const std::string& file);

// Loads the module and finds the function it exports under that name; null when either fails.
// A loaded module is never closed: what it makes lives as long as the process.
void* moduleFunction(const std::string& module, const char* name);

}  // namespace kestralon::platform
