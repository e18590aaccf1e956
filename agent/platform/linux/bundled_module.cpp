#include "agent/platform/linux/bundled_module.h"

#include <filesystem>
#include <system_error>

namespace kestralon::platform {

std::string bundledModule(const std::string& file) {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  return (exe.parent_path().parent_path() / "Frameworks" / file).string();
}

}  // namespace kestralon::platform
