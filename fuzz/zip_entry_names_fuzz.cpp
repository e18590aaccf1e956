// The names and link targets that a zip archive gives the ditto stand-in.
//
// Properties: a name judged safe stays inside the folder, and so does a link judged to stay
// inside, at every step of its target; both checked with the standard library's lexical
// resolution of the path from the folder.
#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <string>

#include "bundle/entry_names.h"
#include "fuzz/fuzz_check.h"

namespace {

using kestralon::fuzz::check;

// Whether the path from the folder, and each of its leading parts, ends up inside the folder
// once "." and ".." are resolved lexically.
bool leadsInside(const std::string& path) {
  const std::filesystem::path root = "/folder";
  std::filesystem::path walked = root;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    auto end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    walked /= path.substr(begin, end - begin);
    begin = end + 1;
    auto normal = walked.lexically_normal().string();
    if (normal != "/folder" && normal != "/folder/" && !normal.starts_with("/folder/"))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  auto name = input.ConsumeRandomLengthString(256);
  auto target = input.ConsumeRemainingBytesAsString();
  bool safe = kestralon::standin::safeName(name);
  if (safe) {
    check(!name.empty() && name.front() != '/', "a safe name is relative");
    check(leadsInside(name), "a safe name stays inside the folder");
  }
  if (safe && kestralon::standin::staysInside(name, target)) {
    check(!target.empty() && target.front() != '/', "an inside link is relative");
    auto folder = name.substr(0, name.rfind('/') == std::string::npos ? 0 : name.rfind('/'));
    check(leadsInside(folder + "/" + target), "an inside link leads inside the folder");
  }
  return 0;
}
