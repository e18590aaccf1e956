// A test that cannot run for want of a tool. On CI (CI=true) every tool is installed by
// scripts/deps, so a missing one is a failure there; elsewhere the test is skipped with the
// Debian package to install.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace kestralon::test {

inline bool onCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The Debian package that holds a tool the tests use.
inline std::string packageOf(const std::string& tool) {
  static const std::map<std::string, std::string> packages{
      {"Xvfb", "xvfb"},
      {"trayer", "trayer"},
      {"xdotool", "xdotool"},
      {"import", "imagemagick"},
      {"convert", "imagemagick"},
      {"setpriv", "util-linux"},
      {"dbus-daemon", "dbus-daemon"},
      {"gdbus", "libglib2.0-bin"},
      {"gnome-keyring-daemon", "gnome-keyring"}};
  auto found = packages.find(tool);
  return found == packages.end() ? tool : found->second;
}

inline std::string missingToolText(const std::string& tool) {
  return tool + " is missing: install the Debian package " + packageOf(tool) +
         " (scripts/deps does)";
}

}  // namespace kestralon::test

// Ends the test (or its SetUp) at once: failed on CI, skipped elsewhere.
#define KESTRALON_MISSING_TOOL(tool)                                        \
  do {                                                                      \
    const auto kestralonMissing = ::kestralon::test::missingToolText(tool); \
    if (::kestralon::test::onCI()) GTEST_FAIL() << kestralonMissing;        \
    GTEST_SKIP() << kestralonMissing;                                       \
  } while (0)
