#include "agent/api/instance.h"

#include <sys/socket.h>

#include <memory>

#include "agent/api/bounded_server.h"

namespace kestralon {

std::unique_ptr<BoundedServer> instanceListener;

bool singleInstance() {
  auto server = std::make_unique<BoundedServer>();
  auto listening = std::make_shared<int>(-1);
  // The library's default shares the port (SO_REUSEPORT), which would let a second copy in.
  server->set_socket_options([listening](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listening = sock;
  });
  if (!server->bind_to_port("127.0.0.1", kInstancePort)) return false;
  // The library listens with room for 5 waiting connections: a burst of them would fill it, and
  // a browser arriving then would wait a second or more to try again.
  if (*listening >= 0) ::listen(*listening, SOMAXCONN);
  instanceListener = std::move(server);
  return true;
}

}  // namespace kestralon
