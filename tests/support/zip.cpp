#include "tests/support/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/temp_home.h"

namespace kestralon::test {

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  archive* out = archive_write_new();
  archive_write_set_format_zip(out);
  if (archive_write_open_filename(out, path.c_str()) != ARCHIVE_OK) {
    std::string problem = archive_error_string(out);
    archive_write_free(out);
    throw std::runtime_error(path + ": " + problem);
  }
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (item.kind) {
      case ZipEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case ZipEntry::kFolder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ZipEntry::kLink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.content.c_str());
        break;
    }
    archive_entry_set_perm(entry, item.mode);
    archive_write_header(out, entry);
    if (item.kind == ZipEntry::kFile)
      archive_write_data(out, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
}

void zipFolder(const std::string& folder, const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<ZipEntry> entries;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    ZipEntry entry;
    entry.name = item.path().lexically_relative(folder).string();
    auto status = item.symlink_status();
    entry.mode = static_cast<unsigned>(status.permissions()) & 07777;
    if (fs::is_symlink(status)) {
      entry.kind = ZipEntry::kLink;
      entry.content = fs::read_symlink(item.path()).string();
    } else if (fs::is_directory(status)) {
      entry.kind = ZipEntry::kFolder;
    } else {
      entry.content = readFile(item.path().string());
    }
    entries.push_back(std::move(entry));
  }
  writeZip(path, entries);
}

}  // namespace kestralon::test
