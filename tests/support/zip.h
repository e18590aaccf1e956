// Zip archives made entry by entry, hostile ones included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestralon::test {

struct ZipEntry {
  enum Kind { kFile, kFolder, kLink };
  std::string name;  // written as given: "../x" and "/x" too
  Kind kind = kFile;
  std::string content;  // a file's bytes, or a link's target
  unsigned mode = 0644;
};

// Writes the archive; throws when it cannot.
void writeZip(const std::string& path, const std::vector<ZipEntry>& entries);

// Writes an archive of everything below folder, named relative to it, with modes; links stay
// links. Throws when it cannot.
void zipFolder(const std::string& folder, const std::string& path);

// Writes an archive of count empty files ("e" and six digits) byte by byte, with zip64 records
// when count needs them, and declaredCount as the entry count its end records give. Throws when
// it cannot.
void writeEmptyEntries(const std::string& path, std::uint64_t count, std::uint64_t declaredCount);

}  // namespace kestralon::test
