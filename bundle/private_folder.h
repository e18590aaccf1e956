// A folder private to the user, for files that others must neither read nor replace.
#pragma once

#include <string>

namespace kestralon {

// True when path is a folder itself (not a link to one), owned by this user, that no one else
// may enter.
bool isPrivateFolder(const std::string& path);

// Makes the folder (0700) when missing; true when it is then a private folder.
bool makePrivateFolder(const std::string& path);

// The folder for temporary files: TMPDIR when set, else XDG_RUNTIME_DIR when it is a private
// folder, else the private folder "tmp" in the data directory. Empty when there is none.
std::string privateTempFolder();

}  // namespace kestralon
