/*
 * Builds zip archives for tests in two ways. writeZip hands each ZipEntry to libarchive as a
 * header, plus data for files; zipFolder only walks a folder into such entries before calling it.
 * writeEmptyEntries lays out the zip bytes by hand: each local header as it goes, then the
 * collected central directory, then the end records, so entry counts and zip64 records can be set
 * freely.
 */
#include "tests/support/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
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
    // A fixed mtime keeps the archive independent of when the test runs.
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
    // Keeps the twelve mode bits, e.g. 0755; anything neither link nor folder stays a file, the
    // entry's default kind.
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

namespace {

// Appends value little-endian in size bytes, dropping higher bytes: put(out, 0x1234, 2) adds 0x34
// then 0x12.
void put(std::string& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out += static_cast<char>(value >> (8 * i) & 0xff);
}

}  // namespace

void writeEmptyEntries(const std::string& path, std::uint64_t count, std::uint64_t declaredCount) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error(path + ": cannot write");
  std::string local;
  std::string central;
  std::uint64_t offset = 0;
  char name[16];
  for (std::uint64_t i = 0; i < count; ++i) {
    // Names wrap at a million, so entry 1000001 is named e000001 again; every name is seven
    // characters long.
    std::snprintf(name, sizeof name, "e%06llu", static_cast<unsigned long long>(i % 1000000));
    auto length = std::strlen(name);
    local.clear();
    put(local, 0x04034b50, 4);
    put(local, 20, 2);  // version needed
    put(local, 0, 2);   // flags
    put(local, 0, 2);   // stored
    put(local, 0, 4);   // time, date
    put(local, 0, 4);   // crc
    put(local, 0, 4);
    put(local, 0, 4);  // sizes
    put(local, length, 2);
    put(local, 0, 2);
    local += name;
    std::fwrite(local.data(), 1, local.size(), file);
    put(central, 0x02014b50, 4);
    put(central, 3 << 8 | 20, 2);  // made by Unix
    put(central, 20, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 4);
    put(central, 0, 4);
    put(central, 0, 4);
    put(central, 0, 4);
    put(central, length, 2);
    put(central, 0, 2);  // extra
    put(central, 0, 2);  // comment
    put(central, 0, 2);  // disk
    put(central, 0, 2);  // internal attributes
    // External attributes carry the Unix mode in their upper 16 bits: a regular file with 0644.
    put(central, std::uint64_t{0100644} << 16, 4);
    // Each local header is 30 fixed bytes plus its seven-character name, 37 in all, so entry i
    // starts at 37 × i.
    put(central, offset, 4);
    central += name;
    offset += local.size();
  }
  std::string end;
  // 0xffff in the 16-bit count fields sends readers to the zip64 record, so counts above 0xfffe
  // need one.
  bool zip64 = count > 0xfffe || declaredCount > 0xfffe;
  if (zip64) {
    // The zip64 end record starts right after the central directory; the locator below points at
    // it.
    auto record = offset + central.size();
    put(end, 0x06064b50, 4);
    put(end, 44, 8);
    put(end, 3 << 8 | 45, 2);
    put(end, 45, 2);
    put(end, 0, 4);
    put(end, 0, 4);
    // declaredCount, not count, so an archive can claim more or fewer entries than it holds.
    put(end, declaredCount, 8);
    put(end, declaredCount, 8);
    put(end, central.size(), 8);
    put(end, offset, 8);
    put(end, 0x07064b50, 4);
    put(end, 0, 4);
    put(end, record, 8);
    put(end, 1, 4);
  }
  put(end, 0x06054b50, 4);
  put(end, 0, 2);
  put(end, 0, 2);
  // With zip64 the classic fields hold only the escape values.
  put(end, zip64 ? 0xffff : declaredCount, 2);
  put(end, zip64 ? 0xffff : declaredCount, 2);
  put(end, zip64 ? 0xffffffff : central.size(), 4);
  put(end, zip64 ? 0xffffffff : offset, 4);
  put(end, 0, 2);
  // Local headers were written during the loop, so the file reads: entries, central directory, end
  // records.
  std::fwrite(central.data(), 1, central.size(), file);
  std::fwrite(end.data(), 1, end.size(), file);
  if (std::fclose(file) != 0) throw std::runtime_error(path + ": cannot write");
}

}  // namespace kestralon::test
