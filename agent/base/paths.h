// Paths and the folders the agent keeps its files in. The rules differ on purpose and stand
// together here: the data directory is made wherever the home points, the temporary folder is
// taken only where no one else can enter, and a folder for secrets lets no one else in at all.
#pragma once

#include <string>
#include <string_view>

#include "agent/base/result.h"

namespace kestralon {

// Cleans a path lexically: one separator between elements, no "." elements, ".." removes the
// element before it, no separator at the end.
std::string cleanPath(std::string_view path);

// Joins the elements with "/" and cleans the result.
std::string joinPath(std::string_view first, std::string_view second);

// The path with every link resolved, made absolute; empty when it does not exist.
std::string realPath(const std::string& path);

// The value of an environment variable, or empty text when unset.
std::string envText(const char* name);

// The value of the variable when non-empty, the fallback otherwise.
std::string envOr(const char* name, std::string_view fallback);

// The home directory from HOME, cleaned; empty when HOME is unset, empty, relative or the root
// folder, so that nothing is ever put into the system's own folders by accident.
std::string homeDir();

// The per-user data directory, made (0700, parents too) if missing; read anew from the
// environment each time. Without a home (homeDir empty) it lies in TMPDIR, else in /tmp.
std::string dataDir();

// Makes the folder and its missing parents with the given mode (before the file-creation mask);
// fails when the folder is not there afterwards.
Status makeFolders(const std::string& path, unsigned mode);

// A real folder (not a link) of this user's that nobody else can write to: another user who could
// write to it could swap what lies in it after it is checked.
bool ownFolder(const std::string& path);

// A real folder (not a link) of this user's that nobody else may even enter: for secrets.
bool privateFolder(const std::string& path);

// Makes the folder (0700) when missing; fails unless it is then a private folder.
Status makePrivateFolder(const std::string& path);

// The folder for temporary files, private to the user: TMPDIR when it is set (the user's own
// choice, private on macOS). Otherwise XDG_RUNTIME_DIR when it is a real 0700 folder of this
// user's; otherwise the folder "tmp" in the data directory, made 0700 when missing, and taken only
// when the data directory is an own folder and "tmp" a real folder of this user's. Links are never
// followed.
Result<std::string> tempDir();

}  // namespace kestralon
