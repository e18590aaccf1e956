/*
 * Checks the tray texts that trayTexts builds from a TrayView, comparing each string and its byte
 * length. The fixture pins TZ to UTC before each test and unsets it afterwards, so the shown hour
 * is predictable. TheTimeIsTheLocalOne moves the zone to show that the hour is converted to local
 * time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "agent/tray/status.h"

namespace kestralon {
namespace {

using namespace std::chrono;

// A fixed day at the given local time (the tests fix the zone).
system_clock::time_point at(int hours, int minutes) {
  // sys_days counts from midnight UTC, and the fixture's zone is UTC, so at(9, 5) shows as 09:05.
  return sys_days{year{2024} / 5 / 6} + hours * 1h + minutes * 1min;
}

class StatusTexts : public testing::Test {
 protected:
  void SetUp() override { zone("UTC"); }
  // TZ is unset rather than restored, so later tests get the system's default zone.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  static void zone(const char* name) {
    setenv("TZ", name, 1);
    tzset();
  }
};

struct Case {
  const char* name;
  TrayView view;
  const char* header;
  const char* status;
  const char* connect;
  // Bytes, not characters: Ú, ñ, ó and · take two bytes each in UTF-8 and … takes three, so "Sin
  // conexión" is 13 bytes and "Enviando primera señal…" is 26.
  std::size_t statusBytes;
};

TEST_F(StatusTexts, FollowTheState) {
  // Without a token, the error, time and source are ignored. With a token and no time, the
  // first-signal line shows. Only the exact source "ip" reads as approximate, so "ipv4" and ""
  // both give the computer's location.
  const Case cases[] = {
      {"signed out, the reason the session ended is not shown",
       {"", "Demo", "Sesión cerrada: vuelve a entrar", at(9, 5), "ip", true},
       "Kestralon · sin conectar",
       "Entra con tu cuenta para activar home office",
       "Conectar esta computadora…",
       44},
      {"signed out, nothing else",
       {},
       "Kestralon · sin conectar",
       "Entra con tu cuenta para activar home office",
       "Conectar esta computadora…",
       44},
      {"signed in, first report pending",
       {"t", "Demo", "", {}, "", false},
       "Kestralon · Demo",
       "Enviando primera señal…",
       "Cerrar sesión en esta computadora",
       26},
      {"signed in, an error hides the last signal",
       {"t", "Demo", "Sin conexión", at(9, 5), "corelocation", true},
       "Kestralon · Demo",
       "Sin conexión",
       "Cerrar sesión en esta computadora",
       13},
      {"09:05 from the computer, shift open",
       {"t", "Demo", "", at(9, 5), "corelocation", true},
       "Kestralon · Demo",
       "Última señal 09:05 · ubicación de la computadora · jornada home office abierta",
       "Cerrar sesión en esta computadora",
       25 - 6 + 5 + 28 + 31},
      {"17:30 by internet address",
       {"t", "Demo", "", at(17, 30), "ip", false},
       "Kestralon · Demo",
       "Última señal 17:30 · ubicación aproximada (por internet)",
       "Cerrar sesión en esta computadora",
       25 - 6 + 5 + 36},
      {"00:07, any other source is the computer's",
       {"t", "Ana Pérez", "", at(0, 7), "", false},
       "Kestralon · Ana Pérez",
       "Última señal 00:07 · ubicación de la computadora",
       "Cerrar sesión en esta computadora",
       25 - 6 + 5 + 28},
      {"a source that only starts with ip",
       {"t", "Demo", "", at(23, 59), "ipv4", false},
       "Kestralon · Demo",
       "Última señal 23:59 · ubicación de la computadora",
       "Cerrar sesión en esta computadora",
       25 - 6 + 5 + 28},
      {"empty user",
       {"t", "", "", {}, "", false},
       "Kestralon · ",
       "Enviando primera señal…",
       "Cerrar sesión en esta computadora",
       26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto texts = trayTexts(c.view);
    // signedIn follows the token alone, so the first row, with user "Demo" and no token, is still
    // signed out.
    EXPECT_EQ(texts.signedIn, !c.view.token.empty());
    EXPECT_EQ(texts.header, c.header);
    EXPECT_EQ(texts.tooltip, c.header);
    EXPECT_EQ(texts.status, c.status);
    EXPECT_EQ(texts.connect, c.connect);
    EXPECT_EQ(texts.status.size(), c.statusBytes);
    EXPECT_EQ(texts.connect.size(), c.view.token.empty() ? 28u : 34u);
    // "Kestralon · " is 13 bytes, so a signed-in header is 13 plus the user's bytes, e.g. 13 + 10
    // for "Ana Pérez"; the signed-out header is 25.
    EXPECT_EQ(texts.header.size(), c.view.token.empty() ? 25u : 13u + c.view.user.size());
  }
}

TEST_F(StatusTexts, TheTimeIsTheLocalOne) {
  zone("UTC-3");  // three hours east of UTC
  // at(6, 5) is 06:05 UTC; in POSIX TZ syntax "UTC-3" is UTC plus three hours, so the expected
  // 09:05 proves the local hour is shown.
  auto texts = trayTexts({"t", "Demo", "", at(6, 5), "corelocation", false});
  EXPECT_EQ(texts.status, "Última señal 09:05 · ubicación de la computadora");
}

}  // namespace
}  // namespace kestralon
