// The desktop kit's widgets and its main queue, in the test process on an Xvfb display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/platform/linux/gtk_kit.h"
#include "tests/support/desktop_session.h"
#include "tests/support/missing_tool.h"

namespace kestralon::platform {
namespace {

using namespace std::chrono_literals;
using test::DesktopSession;
using test::eventually;

class GtkKitTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!DesktopSession::missingProgram({"Xvfb", "setpriv"}).empty()) return;
    desk_ = new DesktopSession;
    desk_->start();
  }
  static void TearDownTestSuite() {
    delete desk_;
    desk_ = nullptr;
  }
  // A kit of its own for each test: quit ends a kit's loop for good.
  void SetUp() override {
    if (auto missing = DesktopSession::missingProgram({"Xvfb", "setpriv"}); !missing.empty())
      KESTRALON_MISSING_TOOL(missing);
    ASSERT_TRUE(desk_ != nullptr && !desk_->display().empty()) << "Xvfb gave no display";
    // Each test's own environment starts without a display: this one asks for the session's.
    for (const auto& [name, value] : desk_->env()) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    kit_.reset(static_cast<GtkKit*>(kestralon_gtk_kit(&menuItemIds, false)));
    ASSERT_TRUE(kit_);
  }
  void TearDown() override { kit_.reset(); }

  // Runs the scenario on the kit's ready worker while the test thread runs the loop; the kit
  // quits after it, whatever it asserted, and the worker is done before the kit goes.
  static void runKit(const std::function<void()>& scenario,
                     std::function<void()> onExit = nullptr) {
    std::promise<void> done;
    auto finished = done.get_future();
    kit_->run(
        [&] {
          scenario();
          kit_->quit();
          done.set_value();
        },
        std::move(onExit));
    finished.wait();
  }

  static inline DesktopSession* desk_ = nullptr;
  static inline std::unique_ptr<GtkKit> kit_;
};

TEST_F(GtkKitTest, TheMenuShowsTheRecordsAsLastUpdated) {
  std::vector<MenuEntry> shown;
  std::uint32_t first = 0;
  runKit([&] {
    kit_->createMenu();
    MenuItem* header = kit_->addItem("Kestralon", "");
    first = header->id;
    header->disabled = true;
    kit_->updateItem(header);
    kit_->addSeparator();
    MenuItem* connect = kit_->addItem("Conectar esta computadora…", "Entra con tu cuenta");
    MenuItem* check = kit_->addCheckboxItem("Iniciar con la Mac", "", true);
    // A record changed but not sent keeps the entry as it was.
    connect->title = "no enviado";
    header->title = "Kestralon · sin conectar";
    kit_->updateItem(header);
    check->checked = false;
    kit_->updateItem(check);
    shown = kit_->entries();
  });
  ASSERT_EQ(shown.size(), 4u);
  std::vector<MenuEntry> expected = {
      {first, false, "Kestralon · sin conectar", "", false, false},
      {first + 1, true, "", "", false, false},
      {first + 2, false, "Conectar esta computadora…", "Entra con tu cuenta", true, false},
      {first + 3, false, "Iniciar con la Mac", "", true, false},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shown[i].id, expected[i].id);
    EXPECT_EQ(shown[i].separator, expected[i].separator);
    EXPECT_EQ(shown[i].title, expected[i].title);
    EXPECT_EQ(shown[i].tooltip, expected[i].tooltip);
    EXPECT_EQ(shown[i].enabled, expected[i].enabled);
    EXPECT_EQ(shown[i].checked, expected[i].checked);
  }
  EXPECT_EQ(menuItemIds.load(), first + 3);
}

TEST_F(GtkKitTest, ACheckMarkFollowsTheRecordAndChoosingRunsTheHandlerOnce) {
  std::atomic<int> choices{0};
  std::vector<bool> marks;
  runKit([&] {
    MenuItem* ignores = kit_->addCheckboxItem("ignora", "", false);
    kit_->setClickHandler(ignores, [&] { ++choices; });
    MenuItem* flips = kit_->addCheckboxItem("cambia", "", false);
    kit_->setClickHandler(flips, [&] {
      ++choices;
      flips->checked = !flips->checked;
      kit_->updateItem(flips);
    });
    auto markOf = [&](MenuItem* item) {
      for (const auto& entry : kit_->entries())
        if (entry.id == item->id) return entry.checked;
      return false;
    };
    // The toolkit's own flip does not stick: only the handler's update sets the mark.
    kit_->click(ignores->id);
    eventually([&] { return choices == 1; });
    marks.push_back(markOf(ignores));
    kit_->click(flips->id);
    eventually([&] { return choices == 2; });
    marks.push_back(markOf(flips));
    // Setting the mark from the record is not a choice.
    flips->checked = false;
    kit_->updateItem(flips);
    flips->checked = true;
    kit_->updateItem(flips);
    marks.push_back(markOf(flips));
  });
  EXPECT_EQ(choices, 2);
  EXPECT_EQ(marks, (std::vector<bool>{false, true, true}));
}

TEST_F(GtkKitTest, HandlersRunOnTheMainThreadOneAtATimeAndDisabledEntriesCannotBeChosen) {
  auto mainThread = std::this_thread::get_id();
  std::atomic<int> inside{0};
  std::atomic<int> overlapped{0};
  std::vector<std::string> order;
  bool onMain = true;
  runKit([&] {
    auto handler = [&](std::string name) {
      return [&, name] {
        if (++inside > 1) ++overlapped;
        onMain = onMain && std::this_thread::get_id() == mainThread;
        std::this_thread::sleep_for(20ms);
        order.push_back(name);
        --inside;
      };
    };
    MenuItem* first = kit_->addItem("uno", "");
    kit_->setClickHandler(first, handler("uno"));
    MenuItem* second = kit_->addItem("dos", "");
    kit_->setClickHandler(second, handler("dos"));
    MenuItem* off = kit_->addItem("apagado", "");
    kit_->setClickHandler(off, handler("apagado"));
    off->disabled = true;
    kit_->updateItem(off);
    kit_->click(first->id);
    kit_->click(off->id);
    kit_->click(second->id);
    EXPECT_FALSE(kit_->click(9999999));
    // The queue is first in, first out: this runs after the three choices.
    kit_->mainQueue().sync([] {});
  });
  EXPECT_EQ(order, (std::vector<std::string>{"uno", "dos"}));
  EXPECT_EQ(overlapped.load(), 0);
  EXPECT_TRUE(onMain);
}

TEST_F(GtkKitTest, TheMainQueueRunsWorkOnTheLoopInOrder) {
  auto& queue = kit_->mainQueue();
  auto mainThread = std::this_thread::get_id();
  // Not serviced yet: a worker's sync answers false without running the work.
  bool ran = false;
  bool early = true;
  std::thread([&] { early = queue.sync([&] { ran = true; }); }).join();
  EXPECT_FALSE(early);
  EXPECT_FALSE(ran);

  std::vector<int> done;
  bool workerOnMain = true;
  bool allOnMain = true;
  bool syncRan = false;
  runKit([&] {
    workerOnMain = queue.onMainThread();
    EXPECT_TRUE(queue.serviced());
    std::vector<std::thread> workers;
    for (int i = 0; i < 50; ++i) {
      queue.async([&, i] {
        allOnMain = allOnMain && std::this_thread::get_id() == mainThread;
        done.push_back(i);
      });
    }
    // sync waits for the work queued before it.
    syncRan = queue.sync([&] { allOnMain = allOnMain && queue.onMainThread(); });
    EXPECT_EQ(done.size(), 50u);
  });
  EXPECT_FALSE(workerOnMain);
  EXPECT_TRUE(syncRan);
  EXPECT_TRUE(allOnMain);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(done, expected);
  EXPECT_FALSE(queue.serviced());
  EXPECT_TRUE(queue.onMainThread());
}

TEST_F(GtkKitTest, QuitEndsTheLoopOnceAndTheExitCallbackRunsOnTheMainThread) {
  auto mainThread = std::this_thread::get_id();
  int exits = 0;
  bool exitOnMain = false;
  auto start = std::chrono::steady_clock::now();
  // The scenario quits, and so does runKit after it: the second call does nothing.
  runKit([] { kit_->quit(); },
         [&] {
           ++exits;
           exitOnMain = std::this_thread::get_id() == mainThread;
         });
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(exitOnMain);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

std::mutex diagnosticsMutex;
std::vector<std::string> diagnostics;

void keepDiagnostic(std::string_view line) {
  std::lock_guard guard(diagnosticsMutex);
  diagnostics.emplace_back(line);
}

std::vector<std::string> diagnosticLines() {
  std::lock_guard guard(diagnosticsMutex);
  return diagnostics;
}

TEST_F(GtkKitTest, WithNoTrayToShowInTheLogSaysSoOnceAndWithATrayNothing) {
  kestralon_gtk_diagnostics(&keepDiagnostic);
  // No session bus and no tray panel on this display: nothing can show the item. Refreshes go
  // on meanwhile and add nothing.
  runKit([] {
    for (int i = 0; i < 8; ++i) {
      kit_->setTooltip("Kestralon " + std::to_string(i));
      std::this_thread::sleep_for(1s);
    }
  });
  auto lines = diagnosticLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "the status item has no host to show in: no StatusNotifier host and no XEmbed tray");

  ASSERT_TRUE(desk_->startTray());
  kit_.reset(static_cast<GtkKit*>(kestralon_gtk_kit(&menuItemIds, false)));
  runKit([] { std::this_thread::sleep_for(7s); });
  EXPECT_EQ(diagnosticLines().size(), 1u);
  kestralon_gtk_diagnostics(nullptr);
}

}  // namespace
}  // namespace kestralon::platform
