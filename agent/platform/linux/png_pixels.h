// PNG images turned into the pixel data a StatusNotifier host draws: ARGB32, each pixel four
// bytes in network byte order (alpha, red, green, blue). Only zlib is needed, which the bus
// library maps anyway; no image library with its drawing stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestralon::platform {

struct Pixmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<unsigned char> argb;  // width * height * 4 bytes, rows top to bottom
};

// Decodes a non-interlaced PNG of 8 bits per sample: grey, grey with alpha, RGB or RGBA. Empty
// for any other kind, for a damaged file (a bad chunk checksum, a short or long image stream)
// and for images over 1024 pixels a side.
std::optional<Pixmap> decodePng(const unsigned char* bytes, std::size_t count);

}  // namespace kestralon::platform
