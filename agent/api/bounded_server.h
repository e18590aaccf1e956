// The HTTP server of the instance listener: the library's request handling, on connections whose
// bytes pass through bounds of our own before the library sees them.
#pragma once

#include <httplib.h>

#include <cstddef>

namespace kestralon {

// A request's head (its request line and header lines) beyond these ends the connection: the
// library would otherwise keep every line whole and any number of them.
inline constexpr std::size_t kHeadLimit = 64 << 10;
inline constexpr std::size_t kHeaderLines = 100;
// The most of a body the library is given: a 10 MB form with room for a chunked coding's framing.
inline constexpr std::size_t kBodyLimit = (10 << 20) + (1 << 20);
// How long the unread rest of a request is read and dropped after the answer, so that the client
// sees the answer before the connection ends.
inline constexpr int kLingerMs = 2000;

// Every connection ends after a request that carried a body, after a head that could not be read
// and after a head or body beyond the limits above; request methods the library does not know
// reach routing under their own names.
class BoundedServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace kestralon
