/*
 * Judges zip entry names and link targets as slash-separated elements split by elements().
 * safeName rejects absolute names and any ".." element. staysInside counts depth over the entry's
 * folder plus the target without touching disk. resolvesInside and passesThroughLink ask the
 * caller's linkAt about each prefix, so links already on disk are followed. Each target is taken
 * relative to the entry's folder, so the entry's own last element is dropped first.
 */
#include "bundle/entry_names.h"

#include <deque>
#include <vector>

namespace kestralon::standin {
namespace {

// Splits on every slash and keeps empty pieces, so "a//b/" gives "a", "", "b", "" and an empty
// path gives one empty element; callers skip empty and "." pieces.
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
  // Example: entry "a/l" with target "../../x" walks a, .., .., x with depth 1, 0, -1 and fails at
  // the second climb.
  int depth = 0;
  for (auto part : parts) {
    if (part.empty() || part == ".") continue;
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

bool resolvesInside(std::string_view entry, std::string_view target, const LinkAt& linkAt) {
  constexpr int kMaxLinks = 40;
  constexpr int kMaxSteps = 1 << 16;
  if (target.empty() || target.front() == '/') return false;
  auto folders = elements(entry);
  folders.pop_back();
  std::deque<std::string> rest(folders.begin(), folders.end());
  for (auto part : elements(target)) rest.emplace_back(part);
  std::vector<std::string> at;
  std::string path;
  int links = 0;
  int steps = 0;
  while (!rest.empty()) {
    auto part = std::move(rest.front());
    rest.pop_front();
    // Links can expand the queue without end, so total work is bounded here as well as the link
    // count.
    if (++steps > kMaxSteps) return false;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    path.clear();
    for (const auto& element : at) path += (path.empty() ? "" : "/") + element;
    auto link = linkAt(path);
    if (!link) continue;
    if (++links > kMaxLinks || link->empty() || link->front() == '/') return false;
    // The link's own name is popped and its target's elements go to the front of the queue, so
    // they resolve from the link's folder before the remaining elements.
    at.pop_back();
    auto inner = elements(*link);
    rest.insert(rest.begin(), inner.begin(), inner.end());
  }
  return true;
}

bool passesThroughLink(std::string_view name, const LinkAt& linkAt) {
  auto parts = elements(name);
  parts.pop_back();
  std::string path;
  for (auto part : parts) {
    if (part.empty() || part == ".") continue;
    path += (path.empty() ? "" : "/") + std::string(part);
    if (linkAt(path)) return true;
  }
  return false;
}

}  // namespace kestralon::standin
