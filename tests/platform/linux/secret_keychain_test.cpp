// The session store on the libsecret keychain: a private session bus per test, with
// gnome-keyring-daemon on it, a locked keyring, no keyring at all, or one that never starts; and
// the running agent, which loads the keyring's libraries only when it can reach a session bus.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/api/creds.h"
#include "agent/platform/linux/secret_keychain.h"
#include "agent/platform/platform.h"
#include "tests/support/devservice.h"
#include "tests/support/missing_tool.h"
#include "tests/support/process.h"
#include "tests/support/running_agent.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

using Clock = std::chrono::steady_clock;
using test::Child;
using test::readFile;
using test::runProcess;
using test::writeFile;

// Far above the keychain's own limit, far below a D-Bus activation timeout (25 s).
constexpr auto kBound = std::chrono::seconds(10);

// The stored text is this prefix followed by the base64 of "token\nuser\norg": 18 characters of
// prefix before the encoded part.
constexpr char kStoredPrefix[] = "kestralon1-base64:";
// Object paths of items in the login collection start with this, so counting it in gdbus output
// counts the session's items there.
constexpr char kLogin[] = "/org/freedesktop/secrets/collection/login/";

// The full path of a program on the search path, or empty text.
std::string toolPath(const std::string& name) {
  // The name is passed as "$1" rather than spliced into the script, so spaces or quotes in it are
  // never parsed by the shell.
  auto found = runProcess("/bin/sh", {"-c", "command -v \"$1\"", "sh", name});
  // Only the first line of output is kept, which drops the trailing newline.
  auto path = found.out.substr(0, found.out.find('\n'));
  // A nonzero exit means the program wasn't found, and an empty path tells the caller so.
  return found.exitStatus == 0 ? path : std::string();
}

// Standard base64 with "=" padding. For a single byte 'A' (0x41), n is 0x410000, the two 6-bit
// groups are 16 and 16, giving "QQ==".
std::string base64(const std::string& bytes) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    // Bytes are widened through unsigned char so values above 127 don't sign-extend into the upper
    // bits.
    unsigned n = static_cast<unsigned char>(bytes[at]) << 16;
    if (at + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[at + 1]) << 8;
    if (at + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[at + 2]);
    out += letters[(n >> 18) & 63];
    out += letters[(n >> 12) & 63];
    out += at + 1 < bytes.size() ? letters[(n >> 6) & 63] : '=';
    out += at + 2 < bytes.size() ? letters[n & 63] : '=';
  }
  return out;
}

// Every start position is tried, because the search resumes at at + 1. So overlapping matches are
// counted, and an empty text gives 0.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Runs the step and fails the test when it took longer than the bound.
template <typename Step>
void bounded(const char* what, Step step) {
  // EXPECT rather than ASSERT, so a slow step still lets the rest of the test run.
  auto start = Clock::now();
  step();
  EXPECT_LT(Clock::now() - start, kBound) << what << " waited too long";
}

// Every keychain call in the test goes through a fresh SecretKeychain installed over the
// platform's services, all under TMPDIR.
class StoreOnSecretService : public testing::Test {
 protected:
  void SetUp() override {
    auto services = platform::services();
    // The keychain is replaced so that saveCreds, loadCreds and clearCreds reach the secret
    // service instead of the default keychain.
    services.keychain = std::make_shared<platform::SecretKeychain>();
    platform::installServices(services);
    root_ = getenv("TMPDIR");
  }
  // Restores the platform's normal services, so later tests don't inherit this keychain.
  void TearDown() override { platform::installServices(platform::linuxServices()); }

  std::string root_;
};

// The test's own bus, with no services but the ones the test starts or lists.
class KeyringTest : public StoreOnSecretService {
 protected:
  void SetUp() override {
    StoreOnSecretService::SetUp();
    dbusDaemon_ = toolPath("dbus-daemon");
    keyringDaemon_ = toolPath("gnome-keyring-daemon");
    gdbus_ = toolPath("gdbus");
    if (dbusDaemon_.empty()) KESTRALON_MISSING_TOOL("dbus-daemon");
    if (keyringDaemon_.empty()) KESTRALON_MISSING_TOOL("gnome-keyring-daemon");
    if (gdbus_.empty()) KESTRALON_MISSING_TOOL("gdbus");
  }
  void TearDown() override {
    // The keyring daemon is stopped before the bus it is connected to.
    keyring_.reset();
    bus_.reset();
    StoreOnSecretService::TearDown();
  }

  // Starts the bus; with a service command, the secret service is activatable and runs it.
  void startBus(const std::string& activatedCommand = "") {
    std::string services;
    // With a command, a service file makes the bus start it when something first asks for
    // org.freedesktop.secrets.
    if (!activatedCommand.empty()) {
      writeFile(root_ + "/services/org.freedesktop.secrets.service",
                "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" + activatedCommand + "\n");
      services = "<servicedir>" + root_ + "/services</servicedir>";
    }
    // A bus listening on root_/bus with EXTERNAL authentication and a policy that lets any
    // connection send to, own and watch any name.
    writeFile(root_ + "/bus.conf",
              "<busconfig><type>session</type><listen>unix:path=" + root_ +
                  "/bus</listen><auth>EXTERNAL</auth>" + services +
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>");
    bus_ = std::make_unique<Child>(
        dbusDaemon_, std::vector<std::string>{"--config-file=" + root_ + "/bus.conf", "--nofork",
                                              "--print-address=1"});
    // The daemon prints its address on stdout only once it listens, so nonempty output means the
    // socket is ready before the address is exported.
    ASSERT_TRUE(test::eventually([&] { return !bus_->out().empty(); })) << bus_->err();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_ + "/bus").c_str(), 1);
  }

  // Starts gnome-keyring-daemon with a fresh login keyring, unlocked with a known password.
  void startKeyring() {
    std::filesystem::create_directories(root_ + "/run");
    // The runtime folder is made owner-only, as such a folder is expected to be.
    std::filesystem::permissions(root_ + "/run", std::filesystem::perms::owner_all);
    // The password "test" is fed on stdin for --unlock. "exec" replaces the shell, so the Child is
    // the daemon itself and stopping it stops the daemon.
    keyring_ = std::make_unique<Child>(
        "/bin/sh",
        std::vector<std::string>{
            "-c", "printf test | exec \"$0\" --foreground --unlock --components=secrets",
            keyringDaemon_},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", root_ + "/data"},
                                           {"XDG_CONFIG_HOME", root_ + "/config"},
                                           {"XDG_RUNTIME_DIR", root_ + "/run"}});
    // Ready once the "default" alias resolves to the login collection, meaning the keyring exists
    // and answers.
    ASSERT_TRUE(test::eventually([&] {
      return call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias",
                  {"default"})
                 .find("/collection/login") != std::string::npos;
    })) << keyring_->err();
  }

  std::string call(const std::string& object, const std::string& method,
                   const std::vector<std::string>& args) {
    std::vector<std::string> all{
        "call",          "--session", "--dest",   "org.freedesktop.secrets",
        "--object-path", object,      "--method", method};
    all.insert(all.end(), args.begin(), args.end());
    // Only stdout is returned, so a failed call reads as empty text, and each call gives up after
    // 10 seconds.
    return runProcess(gdbus_, all, {}, std::chrono::seconds(10)).out;
  }

  // The paths of the items with the session's service and account, unlocked and locked.
  std::string items() {
    // SearchItems answers with the unlocked and locked paths together, so count() sees an item
    // whichever state it is in.
    return call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                {"{'service': 'Kestralon', 'account': 'agent'}"});
  }

  void lockLogin() {
    call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
         {"['/org/freedesktop/secrets/collection/login']"});
    // Locking is checked through the collection's Locked property, so the test stops if the
    // keyring stayed open.
    ASSERT_NE(
        call("/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Get",
             {"org.freedesktop.Secret.Collection", "Locked"})
            .find("true"),
        std::string::npos);
  }

  std::string rawItem() {
    // A new keychain reads the raw stored text, prefix included; "(none)" marks a missing item.
    return platform::SecretKeychain().read("Kestralon", "agent").valueOr("(none)");
  }

  std::string dbusDaemon_, keyringDaemon_, gdbus_;
  std::unique_ptr<Child> bus_, keyring_;
};

TEST_F(KeyringTest, SessionRoundTripReplaceAndDelete) {
  startBus();
  startKeyring();

  saveCreds("tok-1", "Ana Pérez", "Oficina \"Norte\"");
  // Newlines, quotes and non-ASCII letters go into the keyring as one base64 text, not as separate
  // fields.
  EXPECT_EQ(rawItem(), kStoredPrefix + base64("tok-1\nAna Pérez\nOficina \"Norte\""));
  // When the keyring takes the session, no session file is written.
  EXPECT_FALSE(std::filesystem::exists(credFile()));
  auto found = items();
  EXPECT_EQ(count(found, kLogin), 1u) << found;  // the default collection
  // Cuts the item's path out of the reply, up to the closing quote that gdbus prints around object
  // paths.
  auto path = found.substr(found.find(kLogin));
  path = path.substr(0, path.find('\''));
  EXPECT_NE(
      call(path, "org.freedesktop.DBus.Properties.Get", {"org.freedesktop.Secret.Item", "Label"})
          .find("'Kestralon'"),
      std::string::npos);
  EXPECT_EQ(loadCreds().token, "tok-1");

  // The same item is replaced rather than a second one added, which the count of 1 below checks.
  saveCreds("tok-2", "Ana\nPérez", "Norte");
  EXPECT_EQ(count(items(), kLogin), 1u);
  auto loaded = loadCreds();
  EXPECT_EQ(loaded.token, "tok-2");
  // The user's newline shifts the split: "tok-2\nAna\nPérez\nNorte" loads as user "Ana" and org
  // "Pérez\nNorte".
  EXPECT_EQ(loaded.user, "Ana");
  EXPECT_EQ(loaded.org, "Pérez\nNorte");

  clearCreds();
  EXPECT_EQ(count(items(), kLogin), 0u);
  EXPECT_EQ(rawItem(), "(none)");
  EXPECT_EQ(loadCreds().token, "");
}

TEST_F(KeyringTest, Session3021BytesInTheKeyringAnd3022InTheFile) {
  startBus();
  startKeyring();
  // 3019 characters plus two newlines make 3021 bytes, which encode to 1007 × 4 = 4028 characters
  // after the 18-character prefix.
  std::string fits(3021 - 2, 't');
  saveCreds(fits, "", "");
  EXPECT_EQ(rawItem().size(), 18u + 4028u);
  EXPECT_FALSE(std::filesystem::exists(credFile()));

  clearCreds();
  // One byte more, 3022, no longer goes to the keyring. The session goes to the file, with empty
  // user and org after it.
  saveCreds(fits + "t", "", "");
  EXPECT_EQ(count(items(), kLogin), 0u);
  EXPECT_EQ(readFile(credFile()), fits + "t\n\n");
  EXPECT_EQ(loadCreds().token, fits + "t");
}

TEST_F(KeyringTest, LockedKeyringIsNotAskedForAndTheFileServes) {
  startBus();
  startKeyring();
  saveCreds("kept", "u", "o");
  lockLogin();

  // The locked item still holds "kept", yet the load returns nothing: the keyring isn't read, and
  // no file exists yet.
  bounded("load", [] { EXPECT_EQ(loadCreds().token, ""); });
  bounded("save", [] { saveCreds("tok", "u", "o"); });
  EXPECT_EQ(readFile(credFile()), "tok\nu\no");
  bounded("load from file", [] { EXPECT_EQ(loadCreds().token, "tok"); });
  bounded("clear", [] { clearCreds(); });
  // Clearing removes the file, while the locked item is left untouched.
  EXPECT_FALSE(std::filesystem::exists(credFile()));
  EXPECT_EQ(count(items(), kLogin), 1u);  // locked, so still there
}

TEST_F(KeyringTest, BusWithoutASecretServiceFallsBackToTheFile) {
  startBus();
  bounded("save", [] { saveCreds("tok", "u", "o"); });
  EXPECT_EQ(readFile(credFile()), "tok\nu\no");
  bounded("load", [] { EXPECT_EQ(loadCreds().token, "tok"); });
}

TEST_F(KeyringTest, SecretServiceThatNeverStartsFallsBackToTheFile) {
  // The activated program never claims the name, so callers would wait on activation. The bound
  // checks that the keychain gives up first.
  startBus("/bin/sleep 15");
  bounded("save", [] { saveCreds("tok", "u", "o"); });
  EXPECT_EQ(readFile(credFile()), "tok\nu\no");
  bounded("load", [] { EXPECT_EQ(loadCreds().token, "tok"); });
}

TEST_F(StoreOnSecretService, NoSessionBusFallsBackToTheFile) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_ + "/no-bus").c_str(), 1);
  bounded("save", [] { saveCreds("tok", "u", "o"); });
  EXPECT_EQ(readFile(credFile()), "tok\nu\no");
  bounded("load", [] { EXPECT_EQ(loadCreds().token, "tok"); });
  bounded("clear", [] { clearCreds(); });
  EXPECT_FALSE(std::filesystem::exists(credFile()));
}

// A new session of the account at the service, as a sign-in would get it.
std::string sessionToken(const test::DevService& service, const test::DevAccount& account) {
  // Signs in to the dev service. Any failure or non-200 status yields an empty token.
  httplib::Client client(service.url());
  auto answer =
      client.Post("/agent/login",
                  nlohmann::json{{"email", account.email}, {"password", account.password}}.dump(),
                  "application/json");
  if (!answer || answer->status != 200) return "";
  return nlohmann::json::parse(answer->body).value("token", "");
}

// The keyring's libraries that the process has mapped.
std::vector<std::string> keyringLibraries(pid_t pid) {
  // A plain substring search of the process's memory map.
  auto maps = readFile("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  // Only the keyring's own: the status item's module maps GLib whenever a session bus is known.
  for (const char* name : {"libkestralon-keyring.so", "libsecret-1.so"}) {
    if (maps.find(name) != std::string::npos) found.push_back(name);
  }
  return found;
}

// The keyring holds Ana's session and the session file Beto's: the account of the agent's first
// report tells which store it read.
TEST_F(KeyringTest, TheAgentReachesTheKeyringOnlyThroughASessionBus) {
  startBus();
  startKeyring();
  // Ana's session lives in the keyring and Beto's in the file, so the email on the first report
  // shows which store the agent read.
  const test::DevAccount ana{"ana@example.com", "clave-ana", "Ana", "Norte"};
  const test::DevAccount beto{"beto@example.com", "clave-beto", "Beto", "Sur"};
  test::DevService service({ana, beto});
  saveCreds(sessionToken(service, ana), "Ana", "Norte");
  ASSERT_EQ(loadCreds().user, "Ana");
  // Written directly, bypassing the keychain, so the file and the keyring hold different sessions.
  writeFile(credFile(), sessionToken(service, beto) + "\nBeto\nSur");

  auto bus = "unix:path=" + root_ + "/bus";
  // The bus library's other place for the bus: the socket "bus" in the user's runtime folder.
  std::filesystem::create_directories(root_ + "/runtime");
  // The same bus, reachable through the runtime folder under the socket's usual name.
  std::filesystem::create_symlink(root_ + "/bus", root_ + "/runtime/bus");
  // A regular file, not a socket, so nothing can connect there.
  writeFile(root_ + "/not-runtime/bus", "");
  const std::string app = std::string(std::getenv("HOME")) + "/Applications/Kestralon.app";

  // One way to start the agent. "reporter" is the account its first report must carry;
  // "withoutModule" deletes the keyring module from the bundle first.
  struct Case {
    const char* what;
    std::string address, runtime;
    bool withoutModule;
    const char* reporter;
  } cases[] = {
      {"the bus's address", bus, "", false, "ana@example.com"},
      {"the bus in the runtime folder", "", root_ + "/runtime", false, "ana@example.com"},
      {"no bus: a plain file where the socket would be", "", root_ + "/not-runtime", false,
       "beto@example.com"},
      {"a bus, but a bundle without the keyring module", bus, "", true, "beto@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The deletion isn't undone, so this case must stay last.
    if (c.withoutModule)
      std::filesystem::remove(app + "/Contents/Frameworks/libkestralon-keyring.so");
    // Counted before each start, so only the new agent's report is looked at.
    auto before = service.beacons().size();
    test::RunningAgent agent({{"KESTRALON_API", service.url()},
                              {"DBUS_SESSION_BUS_ADDRESS", c.address},
                              {"XDG_RUNTIME_DIR", c.runtime},
                              {"DISPLAY", ""},
                              {"WAYLAND_DISPLAY", ""}},
                             "", false);
    // The agent's first report, which it sends after loading a session.
    ASSERT_TRUE(test::eventually([&] { return service.beacons().size() > before; }, kBound))
        << agent.process().err();
    EXPECT_EQ(service.beacons().back().email, c.reporter);
    auto mapped = keyringLibraries(agent.pid());
    // A report from Beto means the file was read, and then neither keyring library should be
    // mapped. A report from Ana needs both.
    if (std::string(c.reporter) == "beto@example.com") {
      EXPECT_TRUE(mapped.empty()) << testing::PrintToString(mapped);
    } else {
      EXPECT_EQ(mapped.size(), 2u) << testing::PrintToString(mapped);
    }
  }
}

}  // namespace
}  // namespace kestralon
