#include "bundle/entry_names.h"

#include <vector>

namespace kestralon::standin {
namespace {

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    auto end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

}  // namespace

bool safeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (auto part : elements(name)) {
    if (part == "..") return false;
  }
  return true;
}

bool staysInside(std::string_view entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto parts = elements(entry);
  parts.pop_back();
  for (auto part : elements(target)) parts.push_back(part);
  int depth = 0;
  for (auto part : parts) {
    if (part.empty() || part == ".") continue;
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

}  // namespace kestralon::standin
