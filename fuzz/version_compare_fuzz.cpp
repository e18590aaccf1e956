// `newer` on version texts of any bytes.
//
// Properties: it agrees with a plain reading of the rule (parts at the dots, each a clamped
// signed decimal or 0); no version is newer than itself; of two versions at most one is newer;
// and newer is transitive.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/base/version_compare.h"
#include "fuzz/fuzz_check.h"

namespace {

using kestralon::newer;
using kestralon::fuzz::check;

// strtoll clamps to the range by itself; it only has to be kept from white space and from
// texts that are not a sign and digits.
long long partValue(const std::string& part) {
  std::size_t digits = part.find_first_not_of("+-") == 1 ? 1 : 0;
  if (part.size() <= digits || part.find_first_not_of("0123456789", digits) != std::string::npos)
    return 0;
  errno = 0;
  return std::strtoll(part.c_str(), nullptr, 10);
}

std::vector<long long> values(const std::string& text) {
  std::vector<long long> out;
  std::size_t begin = 0;
  for (;;) {
    auto dot = text.find('.', begin);
    out.push_back(partValue(text.substr(begin, dot - begin)));
    if (dot == std::string::npos) return out;
    begin = dot + 1;
  }
}

bool plainNewer(const std::string& a, const std::string& b) {
  auto x = values(a);
  auto y = values(b);
  x.resize(std::max(x.size(), y.size()));
  y.resize(x.size());
  return x > y;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  auto a = input.ConsumeRandomLengthString(64);
  auto b = input.ConsumeRandomLengthString(64);
  auto c = input.ConsumeRemainingBytesAsString();
  check(newer(a, b) == plainNewer(a, b), "newer agrees with the plain rule");
  check(!newer(a, a), "no version is newer than itself");
  check(!(newer(a, b) && newer(b, a)), "at most one of two versions is newer");
  if (newer(a, b) && newer(b, c)) check(newer(a, c), "newer is transitive");
  return 0;
}
