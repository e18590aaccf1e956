#include "agent/main/paths.h"

#include <cstdlib>

#include <vector>
#include "agent/main/log.h"

namespace kestralon {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    auto end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view first, std::string_view second) {
  std::string joined(first);
  if (!joined.empty() && !second.empty()) joined += '/';
  joined += second;
  return cleanPath(joined);
}

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

std::string envOr(const char* name, std::string_view fallback) {
  auto value = envText(name);
  return value.empty() ? std::string(fallback) : value;
}

platform::TempFolder tempDir() {
  return platform::privateTempFolder(dataDir);
}

}  // namespace kestralon
