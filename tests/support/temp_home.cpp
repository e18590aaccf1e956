#include "tests/support/temp_home.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestralon::test {
namespace {

std::optional<std::string> currentEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void restoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

TempHome::TempHome()
    : oldHome_(currentEnv("HOME")),
      oldTmp_(currentEnv("TMPDIR")),
      oldBus_(currentEnv("DBUS_SESSION_BUS_ADDRESS")),
      oldSystemBus_(currentEnv("DBUS_SYSTEM_BUS_ADDRESS")),
      oldConfigHome_(currentEnv("XDG_CONFIG_HOME")),
      oldDataHome_(currentEnv("XDG_DATA_HOME")) {
  auto base = std::filesystem::temp_directory_path().string() + "/kestralon-test-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = base;
  home_ = root_ + "/home";
  tmp_ = root_ + "/tmp";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(tmp_);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("TMPDIR", tmp_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_ + "/no-session-bus").c_str(), 1);
  // Nor the machine's own location service, and the desktop entries land in this HOME.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root_ + "/no-system-bus").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
}

TempHome::~TempHome() {
  restoreEnv("HOME", oldHome_);
  restoreEnv("TMPDIR", oldTmp_);
  restoreEnv("DBUS_SESSION_BUS_ADDRESS", oldBus_);
  restoreEnv("DBUS_SYSTEM_BUS_ADDRESS", oldSystemBus_);
  restoreEnv("XDG_CONFIG_HOME", oldConfigHome_);
  restoreEnv("XDG_DATA_HOME", oldDataHome_);
  std::error_code ignored;
  // Tests may leave read-only folders behind.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(root_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::map<std::string, std::string> listTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code ignored;
  if (!fs::is_directory(fs::symlink_status(root, ignored))) return tree;
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    auto relative = it->path().lexically_relative(root).string();
    auto status = it->symlink_status(ignored);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.permissions()));
    if (fs::is_symlink(status)) {
      tree[relative] = "link " + fs::read_symlink(it->path(), ignored).string();
    } else if (fs::is_directory(status)) {
      tree[relative] = std::string("folder ") + mode;
    } else {
      tree[relative] = std::string("file ") + mode + " " + readFile(it->path().string());
    }
  }
  return tree;
}

}  // namespace kestralon::test
