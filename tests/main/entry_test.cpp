/*
 * Tests two entry points: isCheckRun, which picks the check run only for exactly three arguments
 * that start with the literal "-check", and earlyStartup, which sets the global baseURL from
 * KESTRALON_API. Each case sets or unsets the variable before the call, and the variable is
 * removed at the end so later tests see the build default.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/api/call.h"
#include "agent/main/entry.h"
#include "config.h"

namespace kestralon {
namespace {

TEST(Dispatch, ChoosesTheCheckRunOnlyForTheExactForm) {
  struct Case {
    std::vector<std::string> args;
    bool check;
  };
  // Empty email and password still count. The flag's case and position matter, and a fourth
  // argument rules the form out.
  const Case cases[] = {
      {{"-check", "ana@example.com", "secreto"}, true},
      {{"-check", "", ""}, true},
      {{"-check"}, false},
      {{"-check", "ana@example.com"}, false},
      {{"-check", "ana@example.com", "secreto", "extra"}, false},
      {{"-CHECK", "ana@example.com", "secreto"}, false},
      {{"-Check", "ana@example.com", "secreto"}, false},
      {{"--check", "ana@example.com", "secreto"}, false},
      {{"ana@example.com", "-check", "secreto"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCheckRun(c.args), c.check) << testing::PrintToString(c.args);
  }
}

TEST(EarlyStartup, BaseURLComesFromTheEnvironmentExactlyAsSet) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  // Unset and empty both fall back to the build default. Any other value, trailing slash or
  // surrounding spaces included, is kept as given.
  const Case cases[] = {
      {nullptr, KESTRALON_DEFAULT_BASE_URL},
      {"", KESTRALON_DEFAULT_BASE_URL},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {" not a url ", " not a url "},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("KESTRALON_API");
    } else {
      ::setenv("KESTRALON_API", c.value, 1);
    }
    earlyStartup();
    EXPECT_EQ(baseURL, c.expected);
  }
  ::unsetenv("KESTRALON_API");
}

TEST(EarlyStartup, DefaultBaseURLIsSchemeAndHostOnly) {
  std::string url = KESTRALON_DEFAULT_BASE_URL;
  ASSERT_EQ(url.rfind("https://", 0), 0u);
  EXPECT_EQ(url.find('/', 8), std::string::npos);
}

}  // namespace
}  // namespace kestralon
