// Daily self-update.
#pragma once

namespace kestralon {

// Checks for a newer version 120 s after start, then every 24 h; never returns.
void updater();

}  // namespace kestralon
