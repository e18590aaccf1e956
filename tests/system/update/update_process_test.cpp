// Real agent processes updating themselves from the development service: an installed, signed
// agent 0.2.10 that checks soon after it starts, offered 0.2.11.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/devservice.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/zip.h"
#include "tests/update/offers.h"

namespace kestralon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::countOf;
using test::Spoil;

class SelfUpdate : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(updates_);
    service_.setUpdatesDir(updates_);
    test::copyTree(test::soonBundle(), installed_);
    before_ = test::listTree(installed_);
  }
  // Every process started here, the copy started by `open -n` too, runs from below root_.
  void TearDown() override { test::endProcessesWith(root_); }

  std::unique_ptr<test::Child> startAgent() {
    return std::make_unique<test::Child>(
        installed_ + "/Contents/MacOS/Kestralon", std::vector<std::string>{},
        std::map<std::string, std::string>{{"KESTRALON_API", service_.url()}});
  }

  std::string log() const {
    return test::readFile(home_ + "/Library/Application Support/Kestralon/agente.log");
  }

  // The log's start and update lines, without their date and time.
  std::vector<std::string> updateLines() const {
    static const std::regex line(R"(\S+ \S+ (Kestralon \S+ inicia|actualiz.*))");
    std::vector<std::string> found;
    std::istringstream lines(log());
    std::smatch parts;
    for (std::string text; std::getline(lines, text);) {
      if (std::regex_match(text, parts, line)) found.push_back(parts[1]);
    }
    return found;
  }

  std::string home_ = std::getenv("HOME");
  std::string tmp_ = std::getenv("TMPDIR");
  std::string root_ = fs::path(home_).parent_path().string();
  std::string updates_ = root_ + "/updates";
  std::string installed_ = home_ + "/Applications/Kestralon.app";
  std::map<std::string, std::string> before_;
  test::DevService service_;
};

TEST_F(SelfUpdate, ReplacesTheInstalledCopyStartsItAndEnds) {
  // Packed as a release would be, by the development script.
  auto packed =
      test::runProcess(KESTRALON_SOURCE_DIR "/scripts/pack-update", {test::nextBundle(), updates_},
                       {{"KESTRALON_CODESIGN", KESTRALON_BUILD_DIR "/tools/kestralon-codesign"}});
  ASSERT_EQ(packed.exitStatus, 0) << packed.err;
  EXPECT_EQ(packed.out, updates_ + "/Kestralon-0.2.11-mac.zip\n");
  auto manifest = nlohmann::json::parse(test::readFile(updates_ + "/manifest.json"));
  EXPECT_EQ(manifest,
            (nlohmann::json{
                {"version", "0.2.11"}, {"mac", "Kestralon-0.2.11-mac.zip"}, {"windows", ""}}));
  service_.setManifest(manifest);

  auto agent = startAgent();
  ASSERT_TRUE(test::eventually(
      [&] { return log().find(" Kestralon 0.2.11 inicia\n") != std::string::npos; }, 15s))
      << log() << agent->err();
  EXPECT_EQ(agent->wait(5s), 0);
  EXPECT_EQ(::kill(agent->pid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);

  EXPECT_EQ(updateLines(),
            (std::vector<std::string>{"Kestralon 0.2.10 inicia", "actualizando a 0.2.11",
                                      "Kestralon 0.2.11 inicia"}))
      << log();
  EXPECT_EQ(test::listTree(installed_), test::listTree(test::nextBundle()));
  EXPECT_EQ(test::updateLeftovers(tmp_), std::vector<std::string>{});
  auto running = test::processesWith(installed_ + "/Contents/MacOS/Kestralon");
  EXPECT_EQ(running.size(), 1u);
}

TEST_F(SelfUpdate, AnOfferNotSignedByTheSameIdentityLeavesTheCopyAlone) {
  const std::pair<Spoil, const char*> offers[] = {
      {Spoil::kOtherKey, "other key"},        {Spoil::kUnsigned, "unsigned"},
      {Spoil::kByteChanged, "byte changed"},  {Spoil::kFileAdded, "file added"},
      {Spoil::kLinkLeaves, "link leaves it"}, {Spoil::kOpenToAll, "writable by all"},
  };
  int n = 0;
  for (const auto& [spoil, name] : offers) {
    SCOPED_TRACE(name);
    auto folder = root_ + "/oferta" + std::to_string(++n);
    test::layOffer(folder, spoil);
    auto pattern = test::refusalPattern(folder, installed_);
    auto archive = "K" + std::to_string(n) + ".zip";
    test::zipFolder(folder, updates_ + "/" + archive);
    service_.setManifest({{"version", "0.2.11"}, {"mac", archive}});

    auto agent = startAgent();
    ASSERT_TRUE(test::eventually([&] { return countOf(log(), " actualizar: ") == n; }, 10s))
        << log();
    std::smatch line;
    auto text = log();
    ASSERT_TRUE(std::regex_search(text, line, std::regex(" actualizar: (.*)\n$"))) << text;
    EXPECT_TRUE(std::regex_match(line[1].str(), std::regex(pattern))) << line[1] << "\n" << pattern;
    // The archive goes right after the line is written.
    EXPECT_TRUE(test::eventually([&] { return test::updateLeftovers(tmp_).empty(); }))
        << testing::PrintToString(test::updateLeftovers(tmp_));
    EXPECT_TRUE(agent->running());
    EXPECT_EQ(test::listTree(installed_), before_);
    EXPECT_EQ(countOf(log(), "actualizando a 0.2.11"), n);
    EXPECT_EQ(countOf(log(), " inicia\n"), n);
  }
}

TEST_F(SelfUpdate, AMissingArchiveLeavesOnlyTheFirstLine) {
  service_.setManifest({{"version", "0.2.11"}, {"mac", "falta.zip"}});
  auto agent = startAgent();
  ASSERT_TRUE(test::eventually([&] {
    return service_.lastRequest("/app/desktop/falta.zip").has_value();
  })) << log();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(updateLines(),
            (std::vector<std::string>{"Kestralon 0.2.10 inicia", "actualizando a 0.2.11"}))
      << log();
  EXPECT_EQ(test::updateLeftovers(tmp_), std::vector<std::string>{});
  EXPECT_EQ(test::listTree(installed_), before_);
}

}  // namespace
}  // namespace kestralon
