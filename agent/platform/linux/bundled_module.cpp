#include "agent/platform/linux/bundled_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace kestralon::platform {

std::string bundledModule(const std::string& file) {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  return (exe.parent_path().parent_path() / "Frameworks" / file).string();
}

void* moduleFunction(const std::string& module, const char* name) {
  if (module.empty()) return nullptr;
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  return handle == nullptr ? nullptr : ::dlsym(handle, name);
}

}  // namespace kestralon::platform
