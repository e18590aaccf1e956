// The status item's icon (bundle/icon.png), built into the program.
#pragma once

#include <cstddef>

namespace kestralon {

extern const unsigned char trayIcon[];
extern const std::size_t trayIconSize;

}  // namespace kestralon
