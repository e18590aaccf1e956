// The check run as a real process against the development service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/devservice.h"
#include "tests/support/process.h"
#include "tests/support/silent_display.h"
#include "tests/support/temp_home.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;

// Fixture that starts a development service with two accounts before each test. Every check then
// runs the agent executable as a child process aimed at that service.
class CheckRun : public testing::Test {
 protected:
  void SetUp() override {
    // The first account's name holds quotes and its org holds a tab, so the printed state line
    // shows how both are escaped. The second account has plain text.
    service.emplace(std::vector<test::DevAccount>{
        {"ana@example.com", "clave", "Ana \"la\" Pérez", "Oficina\tNorte"},
        {"bea@example.com", "clave", "Bea", "Sur"},
    });
  }

  // Runs the agent in the three-argument check form and waits up to 30 seconds. An empty api means
  // this service's own URL, so only a case that passes a non-empty api aims elsewhere.
  test::ProcessResult check(const std::string& email, const std::string& password,
                            const std::string& api = "") {
    return test::runProcess(test::agentExecutable(), {"-check", email, password},
                            {{"KESTRALON_API", api.empty() ? service->url() : api}}, 30s);
  }

  // Where the agent keeps its session and log files under the test's HOME. The tests read it to
  // prove that a check run leaves neither behind.
  std::string dataDir() const {
    return std::string(std::getenv("HOME")) + "/Library/Application Support/Kestralon";
  }

  // Held in an optional so that SetUp can build it with its accounts.
  std::optional<test::DevService> service;
};

// Runs each account through the whole check, one with the shift open and one with it closed:
// sign-in, report, printed state line, then sign-out.
TEST_F(CheckRun, AnAcceptedReportPrintsTheQuotedStateLineAndSignsOut) {
  struct Case {
    std::string email;
    bool shiftOpen;
    std::string out;
  };
  // Keys come in a fixed order and every text value is quoted. Each quote in the name prints as \"
  // and the tab in the org prints as \t, while abierta follows the shift set just before the run.
  const Case cases[] = {
      {"bea@example.com", true,
       "usuario=\"Bea\" org=\"Sur\" ultimaOK=true err=\"\" abierta=true fuente=\"ip\"\n"},
      {"ana@example.com", false,
       "usuario=\"Ana \\\"la\\\" Pérez\" org=\"Oficina\\tNorte\" ultimaOK=true err=\"\" "
       "abierta=false fuente=\"ip\"\n"},
  };
  // Sign-outs add up at the service across cases, so the expected count grows by one per run: 1
  // after the first case and 2 after the second.
  std::size_t logouts = 0;
  for (const auto& c : cases) {
    service->setShift(c.email, c.shiftOpen);
    // Taken before the run so that the time covers the whole process, location step included.
    auto started = std::chrono::steady_clock::now();
    auto run = check(c.email, "clave");
    EXPECT_EQ(run.exitStatus, 0) << c.email;
    EXPECT_EQ(run.out, c.out);
    // The location bridge cannot be served here and answers at once.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.email;
    // The location failure goes only to standard error, so standard output stays the single state
    // line.
    EXPECT_NE(run.err.find("ubicación: código "), std::string::npos) << run.err;
    EXPECT_EQ(service->logouts().size(), ++logouts) << c.email;
    EXPECT_TRUE(service->sessions().empty()) << c.email;
    // No session is left behind, and the log file is never opened.
    EXPECT_FALSE(std::filesystem::exists(dataDir() + "/sesion")) << c.email;
    EXPECT_FALSE(std::filesystem::exists(dataDir() + "/agente.log")) << c.email;
  }
}

// A refused sign-in prints one line that starts with "login:" and exits with 1, and nothing after
// sign-in runs.
TEST_F(CheckRun, ARefusedSignInPrintsTheLoginLineAndEndsWithOne) {
  struct Case {
    std::string email, password, api, out;
  };
  // Port 1 refuses connections and the third api is no URL at all, yet both give the same
  // connection message. The leading space in the last email is not trimmed, so the service sees an
  // unknown account.
  const Case cases[] = {
      {"ana@example.com", "mala", "", "login: Correo o contraseña incorrectos.\n"},
      {"ana@example.com", "clave", "http://127.0.0.1:1",
       "login: Sin conexión. Revisa tu internet e intenta de nuevo.\n"},
      {"ana@example.com", "clave", "no es una dirección",
       "login: Sin conexión. Revisa tu internet e intenta de nuevo.\n"},
      {" ana@example.com", "clave", "", "login: Correo o contraseña incorrectos.\n"},
  };
  for (const auto& c : cases) {
    auto run = check(c.email, c.password, c.api);
    EXPECT_EQ(run.exitStatus, 1) << c.out;
    EXPECT_EQ(run.out, c.out);
  }
  // No case got past sign-in, so the service saw neither a report nor a sign-out.
  EXPECT_TRUE(service->beacons().empty());
  EXPECT_TRUE(service->logouts().empty());
}

// The report request is made to fail. The run still prints its state line and exits with 0.
TEST_F(CheckRun, AFailedReportStillSignsOutAndEndsWithZero) {
  struct Case {
    const char* name;
    test::DevFault fault;
    std::string err;
    std::size_t logouts;  // a refusal empties the token, so the service is not told
  };
  // The report gets a 401 answer. The token is emptied, so no sign-out request follows.
  test::DevFault refused;
  refused.status = 401;
  // Here the connection is dropped instead: the token survives and the sign-out is still sent.
  test::DevFault reset;
  reset.reset = true;
  const Case cases[] = {
      {"refused", refused, "Sesión cerrada: vuelve a entrar", 0},
      {"connection reset", reset, "Sin conexión", 1},
  };
  for (const auto& c : cases) {
    service->setFault("/agent/beacon", c.fault);
    // Sign-outs pile up over the cases, so only the difference from this count belongs to this
    // run.
    auto before = service->logouts().size();
    auto run = check("bea@example.com", "clave");
    EXPECT_EQ(run.exitStatus, 0) << c.name;
    // After a failed report, ultimaOK is false, err holds the case's message, abierta is false and
    // fuente is empty.
    EXPECT_EQ(run.out, "usuario=\"Bea\" org=\"Sur\" ultimaOK=false err=\"" + c.err +
                           "\" abierta=false fuente=\"\"\n");
    EXPECT_EQ(service->logouts().size() - before, c.logouts) << c.name;
  }
}

TEST_F(CheckRun, ReplacesAndThenRemovesAStoredSession) {
  // A stale session file with token, user and org lines. The run replaces it with its own session
  // and then deletes it on sign-out.
  test::writeFile(dataDir() + "/sesion", "viejo\nOtra\nOrg");
  auto run = check("bea@example.com", "clave");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(std::filesystem::exists(dataDir() + "/sesion"));
}

TEST_F(CheckRun, ThePasswordDoesNotStayInTheProcessList) {
  service->addAccount({"cata@example.com", "clave-secreta", "Cata", "Este"});
  test::DevFault slow;
  slow.delayMs = 1500;
  // The login answer is slowed by 1.5 s, which keeps the process alive long enough to read its
  // command line mid-run.
  service->setFault("/agent/login", slow);
  test::Child run(test::agentExecutable(), {"-check", "cata@example.com", "clave-secreta"},
                  {{"KESTRALON_API", service->url()}});
  std::string cmdline;
  // Waits until the command line can be read and holds the email, which shows that the process has
  // started with its arguments.
  ASSERT_TRUE(test::eventually([&] {
    cmdline = test::readFile("/proc/" + std::to_string(run.pid()) + "/cmdline");
    return cmdline.find("cata@example.com") != std::string::npos;
  }));
  // The sign-in has reached the service and waits for its slowed answer: the process is past
  // wiping its arguments and still runs.
  ASSERT_TRUE(test::eventually([&] { return service->lastRequest("/agent/login").has_value(); }));
  // Read again only after the login request has reached the service, by which time the arguments
  // must already be wiped.
  cmdline = test::readFile("/proc/" + std::to_string(run.pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find("clave-secreta"), std::string::npos);
  // Only the password is removed; the email stays visible in the process list.
  EXPECT_NE(cmdline.find("cata@example.com"), std::string::npos);
  EXPECT_EQ(run.wait(), 0);
  auto request = service->lastRequest("/agent/login");
  ASSERT_TRUE(request);
  // The password still reached the service in the login body, so it was kept in memory before the
  // arguments were wiped.
  EXPECT_NE(request->body.find("\"password\":\"clave-secreta\""), std::string::npos);
}

TEST_F(CheckRun, NeverTouchesTheDisplay) {
  // An X display that only listens. connected() later tells whether any client reached it.
  test::SilentDisplay display;
  ASSERT_TRUE(display.listening());
  // Slowed, so that the run is seen well inside its steps.
  test::DevFault slow;
  slow.delayMs = 1000;
  // The report answer is delayed by a second, so the process is still running when its memory maps
  // are read.
  service->setFault("/agent/beacon", slow);
  // WAYLAND_DISPLAY is set empty, so the listening X display is the only one the process could
  // find.
  test::Child run(
      test::agentExecutable(), {"-check", "bea@example.com", "clave"},
      {{"KESTRALON_API", service->url()}, {"DISPLAY", display.name()}, {"WAYLAND_DISPLAY", ""}});
  ASSERT_TRUE(test::eventually([&] { return service->lastRequest("/agent/beacon").has_value(); }))
      << run.err();
  auto maps = test::readFile("/proc/" + std::to_string(run.pid()) + "/maps");
  // Guards against reading the wrong process: the agent executable's own path must appear in the
  // maps.
  EXPECT_NE(maps.find("Kestralon"), std::string::npos) << "not the agent's map";
  // The check run must load none of these GUI or X client libraries.
  for (const char* toolkit : {"libgtk", "libgdk", "libkestralon-gtk", "libX11", "libxcb"}) {
    EXPECT_EQ(maps.find(toolkit), std::string::npos) << toolkit;
  }
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.out(),
            "usuario=\"Bea\" org=\"Sur\" ultimaOK=true err=\"\" abierta=false fuente=\"ip\"\n");
  // The display saw no connection at all, which is more than the libraries being absent.
  EXPECT_FALSE(display.connected());
}

}  // namespace
}  // namespace kestralon
