#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/darwin/autostart.h"
#include "agent/main/state.h"
#include "agent/platform/platform.h"
#include "agent/tray/icon.h"
#include "agent/tray/menu.h"
#include "tests/support/agent_state.h"
#include "tests/support/temp_home.h"
#include "tests/tray/tray_run.h"

namespace kestralon {
namespace {

using namespace std::chrono_literals;
using test::TrayRun;

class Menu : public testing::Test {
 protected:
  void SetUp() override { test::resetState(); }
  void TearDown() override { test::resetState(); }

  static void signIn(const std::string& user) {
    std::lock_guard guard(state.lock);
    state.token = "token-1";
    state.user = user;
  }
};

TEST_F(Menu, ShowsSixItemsAndTwoSeparatorsSignedOut) {
  TrayRun run;
  struct Expected {
    std::uint32_t id;
    bool separator;
    const char* title;
    const char* tooltip;
    bool enabled;
    bool checkable;
  };
  const Expected expected[] = {
      {1, false, "Kestralon · sin conectar", "", false, false},
      {2, false, "Entra con tu cuenta para activar home office", "", false, false},
      {3, true, "", "", false, false},
      {4, false, "Conectar esta computadora…", "Entra con tu cuenta de Kestralon", true, false},
      {5, false, "Abrir Kestralon", "", true, false},
      {6, false, "Iniciar con la Mac", "", true, true},
      {7, true, "", "", false, false},
      {8, false, "Salir", "Cierra Kestralon hasta que vuelvas a encender la computadora", true,
       false},
  };
  auto entries = run.kit().entries();
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].id, expected[i].id);
    EXPECT_EQ(entries[i].separator, expected[i].separator);
    if (expected[i].separator) continue;
    EXPECT_EQ(entries[i].title, expected[i].title);
    EXPECT_EQ(entries[i].tooltip, expected[i].tooltip);
    EXPECT_EQ(entries[i].enabled, expected[i].enabled);
    EXPECT_EQ(entries[i].checkable, expected[i].checkable);
    EXPECT_FALSE(entries[i].checked);
  }
  EXPECT_EQ(run.kit().tooltip(), "Kestralon · sin conectar");
  EXPECT_TRUE(run.kit().menuAttached());
  EXPECT_EQ(run.kit().icon(), std::vector<unsigned char>(trayIcon, trayIcon + trayIconSize));
  EXPECT_FALSE(run.kit().iconIsTemplate());
  EXPECT_TRUE(trayReady);
}

// The fifteen steps in their order: creation titles first, then the first refresh.
TEST_F(Menu, ReadyBuildsInOrderAndThenShowsTheSession) {
  signIn("Demo");
  TrayRun run;
  const std::vector<std::string> expected = {
      "icon 2285",
      "tooltip Kestralon",
      "menu",
      "item 1 Kestralon | ",
      "update 1 Kestralon disabled",
      "item 2  | ",
      "update 2  disabled",
      "separator 3",
      "item 4 Conectar esta computadora… | Entra con tu cuenta de Kestralon",
      "handler 4",
      "item 5 Abrir Kestralon | ",
      "handler 5",
      "checkbox 6 Iniciar con la Mac | ",
      "handler 6",
      "separator 7",
      "item 8 Salir | Cierra Kestralon hasta que vuelvas a encender la computadora",
      "handler 8",
      "update 1 Kestralon · Demo disabled",
      "update 4 Cerrar sesión en esta computadora",
      "update 2 Enviando primera señal… disabled",
      "tooltip Kestralon · Demo",
  };
  EXPECT_EQ(run.kit().operations(), expected);
}

TEST_F(Menu, StateChangesReachTheMenu) {
  signIn("Demo");
  TrayRun run;
  state.set([](AgentState& s) {
    s.lastOK = std::chrono::system_clock::now();
    s.source = "ip";
  });
  run.settle();
  EXPECT_EQ(run.title(2).rfind("Última señal ", 0), 0u);
  state.set([](AgentState& s) { s.lastErr = "Sin conexión"; });
  run.settle();
  EXPECT_EQ(run.title(2), "Sin conexión");
  state.set([](AgentState& s) {
    s.token.clear();
    s.lastErr = "Sesión cerrada: vuelve a entrar";
  });
  run.settle();
  EXPECT_EQ(run.title(1), "Kestralon · sin conectar");
  EXPECT_EQ(run.title(2), "Entra con tu cuenta para activar home office");
  EXPECT_EQ(run.title(4), "Conectar esta computadora…");
  EXPECT_EQ(run.kit().tooltip(), "Kestralon · sin conectar");
  state.set([](AgentState& s) {
    s.token = "token-2";
    s.user = "Ana";
    s.lastErr.clear();
  });
  run.settle();
  EXPECT_EQ(run.title(1), "Kestralon · Ana");
  EXPECT_EQ(run.title(4), "Cerrar sesión en esta computadora");
  EXPECT_EQ(run.kit().tooltip(), "Kestralon · Ana");
  // The earlier session's last signal stays until a report of this one is accepted.
  EXPECT_EQ(run.title(2).rfind("Última señal ", 0), 0u);
}

TEST_F(Menu, AutostartClicksRemoveAndWriteTheLaunchAgentFile) {
  test::writeFile(plistPath(), "written by hand\n");
  signIn("Demo");
  TrayRun run;
  EXPECT_TRUE(run.kit().entries()[5].checked);
  run.click(6);
  EXPECT_FALSE(std::filesystem::exists(plistPath()));
  EXPECT_FALSE(run.kit().entries()[5].checked);
  run.click(6);
  EXPECT_NE(test::readFile(plistPath()).find("<string>app.kestralon.agent</string>"),
            std::string::npos);
  EXPECT_TRUE(run.kit().entries()[5].checked);
  EXPECT_EQ(run.kit().operations().back(), "update 6 Iniciar con la Mac checked");
}

// The mark follows the click even when the file cannot be written.
TEST_F(Menu, AutostartMarkFlipsWhenTheFileCannotBeWritten) {
  auto folder = std::filesystem::path(plistPath()).parent_path();
  test::writeFile(folder.string(), "not a folder");
  signIn("Demo");
  TrayRun run;
  EXPECT_FALSE(run.kit().entries()[5].checked);
  run.click(6);
  EXPECT_TRUE(run.kit().entries()[5].checked);
  EXPECT_FALSE(std::filesystem::is_directory(folder));
}

TEST_F(Menu, QuitEndsTheLoopOnce) {
  signIn("Demo");
  TrayRun run;
  ASSERT_TRUE(run.kit().click(8));
  ASSERT_TRUE(run.ended(10s));
  EXPECT_EQ(run.exits(), 1);
  run.kit().quit();
  EXPECT_EQ(run.exits(), 1);
}

TEST_F(Menu, DisabledEntriesAndSeparatorsCannotBeChosen) {
  signIn("Demo");
  TrayRun run;
  bool called = false;
  run.kit().setClickHandler(headerItem, [&] { called = true; });
  run.click(1);
  EXPECT_FALSE(called);
  EXPECT_FALSE(run.kit().click(3));
  EXPECT_FALSE(run.kit().click(9));
}

TEST_F(Menu, RefreshBeforeTheMenuExistsDoesNothing) {
  auto services = platform::services();
  auto queue = std::make_shared<platform::LoopQueue>();
  auto kit = std::make_shared<test::RecordingKit>(queue, false);
  services.mainQueue = queue;
  services.kit = kit;
  platform::installServices(services);
  trayReady = false;
  state.set([](AgentState& s) { s.token = "token-1"; });
  queue->pump();
  EXPECT_TRUE(kit->operations().empty());
  std::lock_guard guard(state.lock);
  EXPECT_EQ(state.token, "token-1");
}

// The PNG's chunks, checked as a decoder would read them.
struct Chunk {
  std::string kind;
  std::string data;
};

std::uint32_t bigEndian(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::vector<Chunk> chunksOf(const unsigned char* bytes, std::size_t size) {
  std::vector<Chunk> chunks;
  std::size_t at = 8;
  while (at + 12 <= size) {
    auto length = bigEndian(bytes + at);
    if (at + 12 + length > size) break;
    Chunk chunk{std::string(reinterpret_cast<const char*>(bytes) + at + 4, 4),
                std::string(reinterpret_cast<const char*>(bytes) + at + 8, length)};
    auto crc = crc32(0, bytes + at + 4, 4 + length);
    EXPECT_EQ(crc, bigEndian(bytes + at + 8 + length)) << chunk.kind;
    chunks.push_back(chunk);
    at += 12 + length;
  }
  EXPECT_EQ(at, size);
  return chunks;
}

// Undoes the row filters of an 8-bit RGBA image.
std::vector<unsigned char> unfilter(const std::string& raw, int width, int height) {
  const int stride = width * 4;
  std::vector<unsigned char> pixels(stride * height);
  for (int y = 0; y < height; ++y) {
    auto filter = static_cast<unsigned char>(raw[y * (stride + 1)]);
    for (int x = 0; x < stride; ++x) {
      int a = x >= 4 ? pixels[y * stride + x - 4] : 0;
      int b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      int c = x >= 4 && y > 0 ? pixels[(y - 1) * stride + x - 4] : 0;
      int predicted = 0;
      if (filter == 1) predicted = a;
      if (filter == 2) predicted = b;
      if (filter == 3) predicted = (a + b) / 2;
      if (filter == 4) {
        int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
      }
      EXPECT_LE(filter, 4);
      pixels[y * stride + x] =
          static_cast<unsigned char>(raw[y * (stride + 1) + 1 + x] + predicted);
    }
  }
  return pixels;
}

TEST(Icon, IsA44By44RgbaPngOfTheRightSizeAndLook) {
  ASSERT_EQ(trayIconSize, 2285u);
  ASSERT_EQ(std::memcmp(trayIcon, "\x89PNG\r\n\x1a\n", 8), 0);
  auto chunks = chunksOf(trayIcon, trayIconSize);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].kind, "IHDR");
  EXPECT_EQ(chunks[1].kind, "IDAT");
  EXPECT_EQ(chunks[2].kind, "IEND");
  ASSERT_EQ(chunks[0].data.size(), 13u);
  auto header = reinterpret_cast<const unsigned char*>(chunks[0].data.data());
  EXPECT_EQ(bigEndian(header), 44u);
  EXPECT_EQ(bigEndian(header + 4), 44u);
  EXPECT_EQ(header[8], 8);   // bit depth
  EXPECT_EQ(header[9], 6);   // RGBA
  EXPECT_EQ(header[12], 0);  // not interlaced

  std::string raw(44 * (1 + 44 * 4), '\0');
  uLongf rawSize = raw.size();
  ASSERT_EQ(
      uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawSize,
                 reinterpret_cast<const Bytef*>(chunks[1].data.data()), chunks[1].data.size()),
      Z_OK);
  ASSERT_EQ(rawSize, raw.size());
  auto pixels = unfilter(raw, 44, 44);
  auto pixel = [&](int x, int y) { return &pixels[(y * 44 + x) * 4]; };
  // Rounded corners: the very corner is clear, the middle of each edge is solid.
  EXPECT_EQ(pixel(0, 0)[3], 0);
  EXPECT_EQ(pixel(43, 43)[3], 0);
  EXPECT_EQ(pixel(22, 0)[3], 255);
  EXPECT_EQ(pixel(0, 22)[3], 255);
  int dark = 0, cyan = 0;
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      auto p = pixel(x, y);
      if (p[3] != 255) continue;
      if (p[0] < 40 && p[1] < 45 && p[2] < 50) ++dark;
      if (p[0] < 120 && p[1] > 170 && p[2] > 200) ++cyan;
    }
  }
  EXPECT_GT(dark, 44 * 44 / 2);  // mostly a nearly black square
  EXPECT_GT(cyan, 100);          // with a bright cyan emblem
}

}  // namespace
}  // namespace kestralon
