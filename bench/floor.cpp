// The least a program on the agent's own base holds: the C++ runtime and libcrypto, listening on
// 127.0.0.1:47653, then a page token made as the agent makes its own (16 random bytes from
// libcrypto, written as hex in a C++ string). The reference for the agent's start-up and memory
// figures; it waits until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47653);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0)
    return 1;
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return 1;
  std::string token;
  for (unsigned char byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    token += digits;
  }
  while (true) ::pause();
}
