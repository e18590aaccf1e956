/*
 * Finds and loads shared modules shipped in the bundle's Frameworks folder. It logs each failure
 * and gives back an empty path or null instead of failing.
 */
#include "agent/platform/linux/bundled_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "agent/platform/diagnostic.h"
#include "agent/platform/executable.h"

namespace kestralon::platform {

std::string bundledModule(const std::string& file) {
  std::filesystem::path exe = runningFile();
  if (exe.empty()) return "";
  // Two parent_path steps climb above the executable's own folder: "/x/Contents/Bin/agent" gives
  // "/x/Contents/Frameworks/file".
  return (exe.parent_path().parent_path() / "Frameworks" / file).string();
}

void* moduleFunction(const std::string& module, const char* name) {
  // The agent goes on without the module (headless, or the session in its file): the log says why.
  if (module.empty()) {
    diagnostic(std::string("the module ") + name +
               " could not be found: the executable's own path cannot be read");
    return nullptr;
  }
  // RTLD_NOW resolves every symbol now, so a missing dependency fails here rather than at a later
  // call.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    diagnostic("the module " + module + " could not be loaded: " + (why ? why : "no reason given"));
    return nullptr;
  }
  void* function = ::dlsym(handle, name);
  if (function == nullptr) diagnostic("the module " + module + " lacks " + name);
  return function;
}

}  // namespace kestralon::platform
