/*
 * Reads and starts desktop entries through GLib and GIO. entryValue takes one key of the Desktop
 * Entry group and gives an empty string when the file or key is missing. execArguments splits Exec
 * the way a shell would. launchEntry returns the launch error's text, or an empty string on
 * success.
 */
#include "tests/support/desktop_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace kestralon::test {

std::string entryValue(const std::string& entry, const std::string& key) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) return "";
  g_autofree char* value =
      g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key.c_str(), nullptr);
  return value == nullptr ? "" : value;
}

std::vector<std::string> execArguments(const std::string& entry) {
  auto exec = entryValue(entry, "Exec");
  int count = 0;
  char** parsed = nullptr;
  // An empty or unparsable Exec gives no arguments at all, so an empty list means no usable
  // command.
  if (exec.empty() || !g_shell_parse_argv(exec.c_str(), &count, &parsed, nullptr)) return {};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) {
    std::string argument;
    for (const char* c = parsed[i]; *c != '\0'; ++c) {
      argument += *c;
      // Only "%%" is undone, to a single '%': the first is kept and the second skipped. For
      // example, "50%%" becomes "50%", while field codes such as "%u" stay as written.
      if (*c == '%' && c[1] == '%') ++c;
    }
    arguments.push_back(argument);
  }
  g_strfreev(parsed);
  return arguments;
}

std::string launchEntry(const std::string& entry) {
  g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return "not an application entry that can start";
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) return error->message;
  return "";
}

}  // namespace kestralon::test
