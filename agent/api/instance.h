// The single-instance lock: a listener on 127.0.0.1:47653, later served by the sign-in page.
#pragma once

#include <memory>

namespace kestralon {

class BoundedServer;

inline constexpr int kInstancePort = 47653;

// The held lock; the sign-in web server serves on it. None until singleInstance succeeds.
extern std::unique_ptr<BoundedServer> instanceListener;

// True when this process now holds the lock. Any failure counts as another copy running.
bool singleInstance();

}  // namespace kestralon
