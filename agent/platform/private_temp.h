// The folder for temporary files: one that no other local account can enter or fill.
#pragma once

#include <functional>
#include <string>

namespace kestralon::platform {

// Whether the folder is a real one (not a link) of this user's that nobody else can write to.
// Another user who could write to it could swap what lies in it after it is checked.
bool ownFolder(const std::string& path);

struct TempFolder {
  std::string path;
  std::string error;  // set when there is no private folder to use
};

// TMPDIR when it is set (the user's own choice, private on macOS). Otherwise XDG_RUNTIME_DIR when
// it is a real 0700 folder of this user's; otherwise the folder "tmp" in the data directory, made
// 0700 when missing, and taken only when it and the data directory are real folders of this
// user's that no one else can write to. Links are never followed. dataDir is asked only when
// needed.
TempFolder privateTempFolder(const std::function<std::string()>& dataDir);

}  // namespace kestralon::platform
