// One update check against the development service, in-process: the manifest's rows, the
// download to disk and its file, and what reaches the log. The end of the process is taken over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "agent/api/call.h"
#include "agent/api/http_client.h"
#include "agent/base/log.h"
#include "agent/base/paths.h"
#include "agent/main/entry.h"
#include "agent/update/download.h"
#include "agent/update/updater.h"
#include "tests/support/commands.h"
#include "tests/support/devservice.h"
#include "tests/support/log_messages.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/zip.h"
#include "tests/update/offers.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Lines = std::vector<std::string>;

class CheckUpdate : public testing::Test {
 protected:
  void SetUp() override {
    // baseURL is pointed at the local service for the test and restored in TearDown.
    savedBase_ = baseURL;
    baseURL = service_.url();
    setupLog();
    fs::create_directories(updates_);
    service_.setUpdatesDir(updates_);
    fs::create_directories(fakes_);
    test::writeRecordingCommand(fakes_, "open");
    // A copy of the bundle stands in for the installed app, so an installation can be compared
    // with listTree.
    test::copyTree(KESTRALON_BUNDLE_DIR, installed_);
  }
  void TearDown() override { baseURL = savedBase_; }

  // Offers the newer bundle as K.zip.
  void offer(test::Spoil spoil = test::Spoil::kNone) {
    auto folder = root_ + "/oferta";
    fs::remove_all(folder);
    test::layOffer(folder, spoil);
    test::zipFolder(folder, updates_ + "/K.zip");
    // 0.2.11 is newer than the running 0.2.10 named in the first log line.
    service_.setManifest(json{{"version", "0.2.11"}, {"mac", "K.zip"}, {"windows", "K.exe"}});
  }

  void check() {
    // The callback takes the place of ending the process: each call records its status, so an
    // empty ends_ means no end was asked for.
    checkUpdate([&](int status) { ends_.push_back(status); });
  }

  static Lines started(Lines more = {}) {
    more.insert(more.begin(), "Kestralon 0.2.10 inicia");
    return more;
  }

  bool downloaded() const { return service_.lastRequest("/app/desktop/K.zip").has_value(); }

  std::string home_ = std::getenv("HOME");
  std::string tmp_ = std::getenv("TMPDIR");
  // Members initialize in declaration order, so root_ is HOME's parent and the updates, fakes and
  // installed paths are all derived from it and HOME.
  std::string root_ = fs::path(home_).parent_path().string();
  std::string updates_ = root_ + "/updates";
  std::string fakes_ = root_ + "/fakes";
  std::string installed_ = home_ + "/Applications/Kestralon.app";
  std::string archive_ = tmp_ + "/Kestralon-0.2.11.zip";
  std::string savedBase_;
  std::vector<int> ends_;
  test::DevService service_;
  test::SearchFirst commands_{{fakes_, KESTRALON_STANDINS_DIR}};
  test::RunningFrom running_{test::soonBundle()};
};

TEST_F(CheckUpdate, InstallsANewerVersionAndEnds) {
  offer();
  // A stale archive of our own, longer than the new one, is replaced.
  test::writeFile(archive_, std::string(2 << 20, 'x'));
  check();
  EXPECT_EQ(test::logMessages(), started({"actualizando a 0.2.11"}));
  EXPECT_EQ(ends_, std::vector<int>{0});
  EXPECT_EQ(test::listTree(installed_), test::listTree(test::nextBundle()));
  EXPECT_EQ(test::updateLeftovers(tmp_), std::vector<std::string>{});

  auto manifest = service_.lastRequest("/app/desktop");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->method, "GET");
  EXPECT_EQ(manifest->body, "");
  // The manifest is fetched with a bare GET: no body and no Authorization header.
  EXPECT_EQ(manifest->headerCount("Authorization"), 0);
  // The download is a plain GET: none of the agent's own headers.
  auto download = service_.lastRequest("/app/desktop/K.zip");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->method, "GET");
  EXPECT_EQ(download->headerCount("Authorization"), 0);
  EXPECT_EQ(download->headerCount("Content-Type"), 0);
  EXPECT_FALSE(download->header("User-Agent").value_or("").starts_with("KestralonAgent/"));
}

TEST_F(CheckUpdate, ManifestsThatOfferNothingStopSilently) {
  offer();
  struct Row {
    const char* name;
    json manifest;         // null: none, the manifest path answers 404
    test::DevFault fault;  // on the manifest path
  };
  test::DevFault status500;
  status500.status = 500;
  // The 500 body is itself a valid newer manifest, so this row shows the status is checked before
  // the body is used; cut lacks its closing brace.
  status500.body = R"({"version":"0.2.11","mac":"K.zip"})";
  test::DevFault malformed;
  malformed.malformed = true;
  test::DevFault cut;
  cut.body = R"({"version":"0.2.11","mac":"K.zip")";
  const Row rows[] = {
      {"same version", json{{"version", "0.2.10"}, {"mac", "K.zip"}}, {}},
      {"same version, longer", json{{"version", "0.2.10.0"}, {"mac", "K.zip"}}, {}},
      {"older", json{{"version", "0.2.9"}, {"mac", "K.zip"}}, {}},
      {"empty mac", json{{"version", "0.2.11"}, {"mac", ""}, {"windows", "K.exe"}}, {}},
      {"no mac", json{{"version", "0.2.11"}}, {}},
      {"slash in version", json{{"version", "0.3.0/x"}, {"mac", "K.zip"}}, {}},
      {"empty version", json{{"version", ""}, {"mac", "K.zip"}}, {}},
      {"wrong types", json{{"version", 3}, {"mac", "K.zip"}}, {}},
      {"no manifest", json(), {}},
      {"status 500", json{{"version", "0.2.11"}, {"mac", "K.zip"}}, status500},
      {"malformed", json{{"version", "0.2.11"}, {"mac", "K.zip"}}, malformed},
      {"cut short", json{{"version", "0.2.11"}, {"mac", "K.zip"}}, cut},
  };
  // The log is not reset between rows, so matching started() after each row shows no row added a
  // line; an empty fault clears the previous row's.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.manifest.is_null()) {
      service_.clearManifest();
    } else {
      service_.setManifest(row.manifest);
    }
    service_.setFault("/app/desktop", row.fault);
    check();
    EXPECT_TRUE(service_.lastRequest("/app/desktop"));
    EXPECT_FALSE(downloaded());
    EXPECT_EQ(test::logMessages(), started());
    EXPECT_EQ(test::updateLeftovers(tmp_), std::vector<std::string>{});
    EXPECT_TRUE(ends_.empty());
  }
}

TEST_F(CheckUpdate, ADownloadThatFailsStopsAfterTheFirstLine) {
  offer();
  const auto before = test::listTree(installed_);
  struct Row {
    const char* name;
    std::string mac;
    test::DevFault fault;  // on the archive's path
  };
  test::DevFault brokenOff;
  brokenOff.closeAfter = 1000;
  test::DevFault redirected;
  redirected.redirect = service_.url() + "/app/desktop/falta.zip";
  test::DevFault refused;
  refused.reset = true;
  const Row rows[] = {
      {"404", "falta.zip", {}},
      {"redirected to a 404", "K.zip", redirected},
      {"broken off", "K.zip", brokenOff},
      {"no answer", "K.zip", refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service_.setManifest(json{{"version", "0.2.11"}, {"mac", row.mac}});
    service_.setFault("/app/desktop/K.zip", row.fault);
    // The log is removed and reopened for each row, so each row's messages are checked on their
    // own.
    fs::remove(dataDir() + "/agente.log");
    setupLog();
    check();
    // The 404 row names falta.zip, which the updates folder does not hold.
    EXPECT_TRUE(service_.lastRequest("/app/desktop/" + row.mac));
    // Only the "actualizando" line appears: a failed download logs no error line.
    EXPECT_EQ(test::logMessages(), started({"actualizando a 0.2.11"}));
    EXPECT_EQ(test::updateLeftovers(tmp_), std::vector<std::string>{});
    EXPECT_EQ(test::listTree(installed_), before);
    EXPECT_TRUE(ends_.empty());
  }
}

// A worker finds the sign-in address with the last "login en" line of the log: an offered version
// must not forge one.
TEST_F(CheckUpdate, AnOfferedVersionNeverAddsALineToTheLog) {
  // The version holds a newline followed by text shaped like a sign-in line; falta.zip is not
  // served, so the check stops after the first line.
  service_.setManifest(
      json{{"version", "1.0.0\nlogin en http:\\\\otro.example\\x"}, {"mac", "falta.zip"}});
  check();
  // The newline reaches the log as a backslash followed by n, while the version's own backslashes
  // arrive unchanged.
  EXPECT_EQ(test::logMessages(),
            started({"actualizando a 1.0.0\\nlogin en http:\\\\otro.example\\x"}));
}

// A fast service could fill the disk within the client's time limit with an archive too long to
// ever unpack.
TEST_F(CheckUpdate, ADownloadStopsAtTheLimitAndLeavesNoFile) {
  test::writeFile(updates_ + "/largo.zip", std::string(3 << 20, 'z'));
  const auto url = service_.url() + "/app/desktop/largo.zip";
  // 3 << 20 = 3145728 bytes against a limit of 1 << 20 = 1048576: the call fails and must leave no
  // partial file.
  auto refused = downloadTo(httpClient(), url, archive_, 1 << 20);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("longer than 1048576 bytes"), std::string::npos)
      << refused.error();
  EXPECT_FALSE(fs::exists(archive_));
  // A limit equal to the length succeeds, so the bound is inclusive.
  auto whole = downloadTo(httpClient(), url, archive_, 3 << 20);
  EXPECT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(fs::file_size(archive_), 3u << 20);
  EXPECT_GT(kArchiveLimit, std::uint64_t{1} << 30);
}

TEST_F(CheckUpdate, AFailedInstallationIsLoggedAndItsArchiveRemoved) {
  // An archive signed by another identity is refused; the reason is logged, the archive removed
  // and no end asked for.
  offer(test::Spoil::kOtherKey);
  check();
  EXPECT_EQ(test::logMessages(),
            started({"actualizando a 0.2.11",
                     "actualizar: firma no válida: firmado por otra identidad"}));
  EXPECT_EQ(test::updateLeftovers(tmp_), std::vector<std::string>{});
  EXPECT_TRUE(ends_.empty());

  // The fakes folder holds only the recording `open`, so this archive has no bundle and
  // installation fails with "file does not exist".
  test::zipFolder(root_ + "/fakes", updates_ + "/vacio.zip");
  service_.setManifest(json{{"version", "0.2.11"}, {"mac", "vacio.zip"}});
  fs::remove(dataDir() + "/agente.log");
  setupLog();
  check();
  EXPECT_EQ(test::logMessages(),
            started({"actualizando a 0.2.11", "actualizar: file does not exist"}));
  EXPECT_FALSE(fs::exists(archive_));
}

TEST_F(CheckUpdate, AnythingButOurOwnFileAtTheArchivesNameIsLeftAlone) {
  offer();
  const auto before = test::listTree(installed_);
  const auto victim = root_ + "/ajeno";
  test::writeFile(victim, "no tocar");
  struct Row {
    const char* name;
    std::function<void()> plant;
    std::function<void()> expectIntact;
  };
  // Each row plants a link, a dangling link or a folder at the archive's path, and the check must
  // leave both it and its target alone.
  const Row rows[] = {
      {"link to a file", [&] { fs::create_symlink(victim, archive_); },
       [&] { EXPECT_EQ(test::readFile(victim), "no tocar"); }},
      {"link to nowhere yet", [&] { fs::create_symlink(root_ + "/nuevo", archive_); },
       [&] { EXPECT_FALSE(fs::exists(root_ + "/nuevo")); }},
      {"folder", [&] { fs::create_directory(archive_); },
       [&] { EXPECT_TRUE(fs::is_directory(archive_)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.plant();
    fs::remove(dataDir() + "/agente.log");
    setupLog();
    check();
    row.expectIntact();
    // symlink_status also finds a dangling link, so this checks that the planted entry itself
    // survives.
    EXPECT_TRUE(fs::exists(fs::symlink_status(archive_)));
    EXPECT_EQ(test::logMessages(), started({"actualizando a 0.2.11"}));
    EXPECT_EQ(test::listTree(installed_), before);
    EXPECT_TRUE(ends_.empty());
    // The planted entry is removed so the next row starts from a free path; fs::remove also
    // removes the empty folder.
    fs::remove(archive_);
  }
}

TEST_F(CheckUpdate, AnotherUsersFileAtTheArchivesNameIsNotWrittenTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a file to another user";
  offer();
  test::writeFile(archive_, "de otro");
  // The file now belongs to another user id, so only a root run can do this; its content must stay
  // as written.
  ASSERT_EQ(::chown(archive_.c_str(), 65534, 65534), 0);
  check();
  EXPECT_EQ(test::readFile(archive_), "de otro");
  EXPECT_EQ(test::logMessages(), started({"actualizando a 0.2.11"}));
  EXPECT_TRUE(ends_.empty());
}

TEST_F(CheckUpdate, AnArchiveThatHoldsAnotherVersionThanOfferedIsNotInstalled) {
  // The service keeps offering 0.2.12 while its archive holds 0.2.11: one refusal a day, never a
  // reinstallation after every start.
  offer();
  // 0.2.12 is offered, but the archive laid by offer() holds 0.2.11, so installation is refused
  // and the installed tree stays as before.
  service_.setManifest(json{{"version", "0.2.12"}, {"mac", "K.zip"}});
  auto before = test::listTree(installed_);
  check();
  EXPECT_EQ(test::logMessages(),
            started({"actualizando a 0.2.12",
                     "actualizar: el paquete trae la versión 0.2.11 y no la ofrecida 0.2.12"}));
  EXPECT_TRUE(ends_.empty());
  EXPECT_EQ(test::listTree(installed_), before);
  EXPECT_EQ(test::updateLeftovers(tmp_), std::vector<std::string>{});
}

// Sets or unsets environment variables while it lives.
class EnvChange {
 public:
  // Each old value is saved before the new one is set; a variable that was absent is saved as
  // nullopt and unset again by the destructor.
  explicit EnvChange(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~EnvChange() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  EnvChange(const EnvChange&) = delete;
  EnvChange& operator=(const EnvChange&) = delete;

 private:
  // nullopt unsets the variable; any string, even an empty one, sets it.
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(UpdateDest, TheArchiveLiesInTheTemporaryDirectoryWhenTMPDIRIsSet) {
  // A trailing slash in TMPDIR does not produce a doubled slash.
  const std::pair<const char*, std::string> cases[] = {
      {"/var/tmp/yo", "/var/tmp/yo/Kestralon-0.2.11.zip"},
      {"/var/tmp/yo/", "/var/tmp/yo/Kestralon-0.2.11.zip"},
  };
  for (const auto& [tmpdir, path] : cases) {
    EnvChange env({{"TMPDIR", std::optional<std::string>(tmpdir)}});
    EXPECT_EQ(updateDest("0.2.11"), path) << tmpdir;
  }
}

TEST(UpdateDest, WithoutTMPDIRTheArchiveStaysOutOfTheSharedTmp) {
  // Without TMPDIR, /tmp would give every local account the archive's name to take first.
  const std::string root = std::getenv("TMPDIR");
  const std::string home = std::getenv("HOME");
  const std::string data = home + "/Library/Application Support/Kestralon";
  auto privateRuntime = root + "/runtime";
  auto openRuntime = root + "/runtime-abierto";
  auto linkedRuntime = root + "/runtime-enlace";
  fs::create_directories(privateRuntime);
  fs::create_directories(openRuntime);
  fs::permissions(privateRuntime, fs::perms(0700));
  fs::permissions(openRuntime, fs::perms(0755));
  fs::create_symlink(privateRuntime, linkedRuntime);
  // Only an absolute, real directory of mode 0700 in XDG_RUNTIME_DIR is used; an open, linked,
  // relative, empty or unset one falls back to tmp under the data folder.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {privateRuntime, privateRuntime},
      {openRuntime, data + "/tmp"},
      {linkedRuntime, data + "/tmp"},
      {"runtime", data + "/tmp"},
      {"", data + "/tmp"},
      {std::nullopt, data + "/tmp"},
  };
  for (const auto& [runtime, folder] : cases) {
    SCOPED_TRACE(runtime.value_or("unset"));
    // An empty TMPDIR is treated like an unset one.
    for (const char* tmpdir : {"", static_cast<const char*>(nullptr)}) {
      EnvChange env({{"TMPDIR", tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt},
                     {"XDG_RUNTIME_DIR", runtime}});
      EXPECT_EQ(updateDest("0.2.11"), folder + "/Kestralon-0.2.11.zip");
      struct stat info {};
      // lstat does not follow links, so the returned folder must be a real directory of mode 0700
      // after the call.
      ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
  }
}

TEST(UpdateDest, AFallbackFolderThatIsNotPlainlyOursIsNotUsed) {
  const std::string root = std::getenv("TMPDIR");
  const std::string home = std::getenv("HOME");
  const std::string data = home + "/Library/Application Support/Kestralon";
  // With both variables unset, only the fallback under the data folder is left, and an empty
  // result means no destination.
  EnvChange env({{"TMPDIR", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}});
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string dest;
  };
  // A link, a file, or a data folder that others can write to each give no destination; a plain
  // folder of ours is used even when created with default permissions.
  const Case cases[] = {
      {"a link to a folder elsewhere",
       [&] {
         fs::create_directories(root + "/ajena");
         fs::create_symlink(root + "/ajena", data + "/tmp");
       },
       ""},
      {"a file", [&] { test::writeFile(data + "/tmp", ""); }, ""},
      {"a data directory others can write to",
       [&] {
         fs::create_directories(data);
         fs::permissions(data, fs::perms(0777));
       },
       ""},
      {"our own folder left open", [&] { fs::create_directories(data + "/tmp"); },
       data + "/tmp/Kestralon-0.2.11.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty data folder of mode 0700.
    fs::remove_all(data);
    fs::create_directories(data);
    fs::permissions(data, fs::perms(0700));
    c.prepare();
    EXPECT_EQ(updateDest("0.2.11"), c.dest);
    // Nothing may be created through the link inside ajena.
    EXPECT_TRUE(fs::is_empty(root + "/ajena") || !fs::exists(root + "/ajena"));
  }
}

TEST_F(CheckUpdate, WithNoPrivateTemporaryFolderNothingIsDownloaded) {
  offer();
  const std::string data = home_ + "/Library/Application Support/Kestralon";
  EnvChange env({{"TMPDIR", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}});
  // With TMPDIR and XDG_RUNTIME_DIR unset, a data folder open to all leaves no private temporary
  // folder.
  fs::permissions(data, fs::perms(0777));
  check();
  // The mode is put back right after the check, so the steps that follow find the folder private
  // again.
  fs::permissions(data, fs::perms(0700));
  EXPECT_EQ(test::logMessages(),
            started({"actualizando a 0.2.11", "actualizar: no hay carpeta temporal privada: " +
                                                  data + " no es una carpeta propia"}));
  EXPECT_FALSE(downloaded());
  EXPECT_TRUE(ends_.empty());
}

}  // namespace
}  // namespace kestralon
