#include "agent/api/instance.h"

#include <httplib.h>
#include <sys/socket.h>

namespace kestralon {

std::unique_ptr<httplib::Server> instanceListener;

bool singleInstance() {
  auto server = std::make_unique<httplib::Server>();
  // The library's default shares the port (SO_REUSEPORT), which would let a second copy in.
  server->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (!server->bind_to_port("127.0.0.1", kInstancePort)) return false;
  instanceListener = std::move(server);
  return true;
}

}  // namespace kestralon
