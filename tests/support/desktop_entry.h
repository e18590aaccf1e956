// Desktop entries read as a GLib-based desktop reads them.
#pragma once

#include <string>
#include <vector>

namespace kestralon::test {

// The Exec line's arguments, after the string escapes, the quoting and the "%%" escape; empty
// when the file cannot be read as an application entry.
std::vector<std::string> execArguments(const std::string& entry);

// A key's value after the string escapes; empty when missing.
std::string entryValue(const std::string& entry, const std::string& key);

// Starts the entry as a desktop would; empty text, or why GLib refused.
std::string launchEntry(const std::string& entry);

}  // namespace kestralon::test
