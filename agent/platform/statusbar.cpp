/*
 * Defines the shared menu item id counter; it starts at zero.
 */
#include "agent/platform/statusbar.h"

namespace kestralon::platform {

std::atomic<std::uint32_t> menuItemIds{0};

}  // namespace kestralon::platform
