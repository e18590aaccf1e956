// The bundle a worker receives starts on a stock desktop: every library that an executable or
// module of it needs is one that every desktop has, or one the bundle carries and finds itself.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace kestralon::test {
namespace {

namespace fs = std::filesystem;

// What every Linux desktop has: the C and C++ runtimes, OpenSSL, zlib, brotli, libcurl, GLib and
// GTK, libsecret, the Ayatana indicator, and the acl library that coreutils itself needs; and the
// sanitizers' runtimes, which only the test builds link.
const std::regex kSystemLibrary(
    "(ld-linux-x86-64\\.so\\.2|lib(c|m|dl|pthread|rt)\\.so\\.6|libstdc\\+\\+\\.so\\.6|"
    "libgcc_s\\.so\\.1|lib(ssl|crypto)\\.so\\.3|libz\\.so\\.1|libbrotli(dec|enc|common)\\.so\\.1|"
    "libcurl\\.so\\.4|lib(glib|gobject|gio|gmodule)-2\\.0\\.so\\.0|libgdk_pixbuf-2\\.0\\.so\\.0|"
    "lib(gtk|gdk)-3\\.so\\.0|libsecret-1\\.so\\.0|libayatana-appindicator3\\.so\\.1|"
    "libacl\\.so\\.1|lib(asan|ubsan|tsan)\\.so\\.[0-9]+)");

struct Dynamic {
  bool elf = false;
  std::vector<std::string> needed;
  std::vector<std::string> runpath;  // DT_RUNPATH, or DT_RPATH, split at ':'
};

template <typename T>
bool readAt(const std::string& bytes, std::uint64_t offset, T& value) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return true;
}

// The dynamic section of a 64-bit ELF file, read from its program headers.
Dynamic readDynamic(const std::string& path) {
  Dynamic dynamic;
  auto bytes = readFile(path);
  Elf64_Ehdr header{};
  if (!readAt(bytes, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return dynamic;
  }
  dynamic.elf = true;
  std::vector<Elf64_Phdr> loads;
  Elf64_Phdr table{};
  bool hasTable = false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    if (!readAt(bytes, header.e_phoff + std::uint64_t(i) * header.e_phentsize, segment)) break;
    if (segment.p_type == PT_LOAD) loads.push_back(segment);
    if (segment.p_type == PT_DYNAMIC) {
      table = segment;
      hasTable = true;
    }
  }
  if (!hasTable) return dynamic;
  std::vector<std::uint64_t> neededAt;
  std::uint64_t runpathAt = 0;
  bool hasRunpath = false;
  std::uint64_t strings = 0;
  for (std::uint64_t at = table.p_offset; at + sizeof(Elf64_Dyn) <= table.p_offset + table.p_filesz;
       at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn entry{};
    if (!readAt(bytes, at, entry) || entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_NEEDED) neededAt.push_back(entry.d_un.d_val);
    if (entry.d_tag == DT_RUNPATH || entry.d_tag == DT_RPATH) {
      runpathAt = entry.d_un.d_val;
      hasRunpath = true;
    }
    if (entry.d_tag == DT_STRTAB) strings = entry.d_un.d_ptr;
  }
  // The string table's address, turned into its place in the file.
  std::uint64_t stringsAt = 0;
  for (const auto& load : loads) {
    if (strings >= load.p_vaddr && strings < load.p_vaddr + load.p_filesz) {
      stringsAt = strings - load.p_vaddr + load.p_offset;
    }
  }
  auto text = [&](std::uint64_t offset) {
    auto start = stringsAt + offset;
    if (start >= bytes.size()) return std::string();
    return std::string(bytes.c_str() + start);
  };
  for (auto offset : neededAt) dynamic.needed.push_back(text(offset));
  if (hasRunpath) {
    auto all = text(runpathAt);
    for (std::size_t from = 0; from <= all.size();) {
      auto end = all.find(':', from);
      if (end == std::string::npos) end = all.size();
      dynamic.runpath.push_back(all.substr(from, end - from));
      from = end + 1;
    }
  }
  return dynamic;
}

// Each library that an executable or module of the bundle needs and a stock desktop lacks,
// unless the bundle carries it where that object's RUNPATH finds it.
std::vector<std::string> missingLibraries(const std::string& bundle) {
  std::vector<std::string> problems;
  int objects = 0;
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    if (!entry.is_regular_file()) continue;
    auto object = entry.path();
    auto dynamic = readDynamic(object.string());
    if (!dynamic.elf) continue;
    ++objects;
    for (const auto& library : dynamic.needed) {
      if (std::regex_match(library, kSystemLibrary)) continue;
      bool found = false;
      for (auto folder : dynamic.runpath) {
        if (folder.starts_with("$ORIGIN")) {
          folder = object.parent_path().string() + folder.substr(7);
        }
        auto place = fs::weakly_canonical(fs::path(folder) / library);
        auto relative = place.lexically_relative(fs::canonical(bundle));
        bool inside = !relative.empty() && *relative.begin() != "..";
        if (inside && fs::is_regular_file(place)) found = true;
      }
      if (!found) {
        problems.push_back(object.lexically_relative(bundle).string() + " needs " + library);
      }
    }
  }
  if (objects == 0) problems.push_back("no executable in " + bundle);
  return problems;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(BundleLibraries, EveryNeededLibraryIsTheDesktopsOrCarriedInTheBundle) {
  auto problems = missingLibraries(KESTRALON_BUNDLE_DIR);
  EXPECT_TRUE(problems.empty()) << joined(problems);
  // The HTTP server library is the one a desktop lacks; the executable finds the bundle's copy.
  auto agent = readDynamic(agentExecutable());
  EXPECT_EQ(agent.runpath, std::vector<std::string>{"$ORIGIN/../Frameworks"});
  bool needsUtf8proc = false;
  for (const auto& library : agent.needed) needsUtf8proc |= library.starts_with("libutf8proc");
  EXPECT_FALSE(needsUtf8proc) << "utf8proc is linked into the executable";
}

TEST(BundleLibraries, ABundleThatLacksTheLibraryItNeedsIsFound) {
  TempHome home;
  auto bundle = home.root() + "/Kestralon.app";
  copyTree(KESTRALON_BUNDLE_DIR, bundle);
  std::vector<std::string> carried;
  for (const auto& entry : fs::directory_iterator(bundle + "/Contents/Frameworks")) {
    auto name = entry.path().filename().string();
    if (!name.starts_with("libkestralon-")) carried.push_back(name);
  }
  ASSERT_FALSE(carried.empty()) << "the bundle carries no library of its own";
  for (const auto& name : carried) fs::remove(bundle + "/Contents/Frameworks/" + name);
  auto problems = joined(missingLibraries(bundle));
  for (const auto& name : carried) {
    EXPECT_NE(problems.find(" needs " + name), std::string::npos) << problems;
  }
}

TEST(BundleLibraries, TheLoaderTakesTheCarriedLibraryWhereverTheBundleLies) {
  TempHome home;
  // Not where it was built: the path comes from the executable's own place.
  auto bundle = home.root() + "/elsewhere/Kestralon.app";
  copyTree(KESTRALON_BUNDLE_DIR, bundle);
  struct Case {
    const char* user;
    std::vector<std::string> loader;  // how it is listed
    const char* library;              // the carried library it needs
  } cases[] = {
      {"the executable", {bundle + "/Contents/MacOS/Kestralon"}, "libcpp-httplib"},
      {"the status item's module",
       {"/lib64/ld-linux-x86-64.so.2", "--list",
        bundle + "/Contents/Frameworks/libkestralon-statusnotifier.so"},
       "libdbusmenu-glib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    std::vector<std::string> args(c.loader.begin() + 1, c.loader.end());
    auto run =
        runProcess(c.loader[0], args, {{"LD_TRACE_LOADED_OBJECTS", "1"}, {"LD_LIBRARY_PATH", ""}});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out.find("not found"), std::string::npos) << run.out;
    std::regex carried(std::string(c.library) + "\\.so\\S* => (\\S+)");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(run.out, found, carried)) << run.out;
    EXPECT_EQ(fs::canonical(found[1].str()).parent_path(),
              fs::canonical(bundle + "/Contents/Frameworks"));
  }
}

TEST(BundleLibraries, TheSignatureCoversTheCarriedLibraries) {
  auto manifest =
      readFile(std::string(KESTRALON_BUNDLE_DIR) + "/Contents/_CodeSignature/CodeResources");
  ASSERT_FALSE(manifest.empty());
  for (const auto& entry :
       fs::directory_iterator(std::string(KESTRALON_BUNDLE_DIR) + "/Contents/Frameworks")) {
    auto name = "Contents/Frameworks/" + entry.path().filename().string();
    EXPECT_NE(manifest.find(name), std::string::npos) << name << " is not signed";
  }
}

}  // namespace
}  // namespace kestralon::test
