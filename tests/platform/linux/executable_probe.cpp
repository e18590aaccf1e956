// Started by the executable tests through a link: says it is running (the file "ready"), waits
// for the file "go", then prints where it would load its modules and commands from.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "agent/platform/linux/bundled_module.h"
#include "agent/platform/linux/spawn_commands.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string folder = argv[1];
  if (std::FILE* ready = std::fopen((folder + "/ready").c_str(), "w")) std::fclose(ready);
  struct stat info {};
  for (int i = 0; i < 1000 && ::stat((folder + "/go").c_str(), &info) != 0; ++i) ::usleep(10000);
  std::printf("%s\n%s\n", kestralon::platform::bundledModule("libx.so").c_str(),
              kestralon::platform::bundleCommandsDir().c_str());
  return 0;
}
