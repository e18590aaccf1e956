/*
 * Decodes a narrow subset of PNG into the ARGB byte layout of Pixmap, using only zlib. decodePng
 * walks the chunks after the signature, checking each length against the buffer and each CRC. It
 * reads IHDR first, gathers every IDAT into one zlib stream and stops at IEND. unfilter then
 * undoes the per-row filters in place, and a final pass widens each pixel to alpha, red, green and
 * blue. Any failed check yields an empty optional rather than a partial image.
 */
#include "agent/platform/linux/png_pixels.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kestralon::platform {
namespace {

// Caps each side, so the output is at most 1024 * 1024 * 4 = 4194304 bytes.
constexpr std::uint32_t kMaxSide = 1024;

std::uint32_t bigEndian(const unsigned char* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

// Picks whichever of left, up and upLeft is closest to left + up - upLeft, preferring left, then
// up, on ties. Example: left 10, up 20, upLeft 15 give estimate 15 and distances 5, 5, 0, so
// upLeft wins.
int paeth(int left, int up, int upLeft) {
  int estimate = left + up - upLeft;
  int toLeft = std::abs(estimate - left);
  int toUp = std::abs(estimate - up);
  int toUpLeft = std::abs(estimate - upLeft);
  if (toLeft <= toUp && toLeft <= toUpLeft) return left;
  return toUp <= toUpLeft ? up : upLeft;
}

// Undoes the filter of each row in place; false for an unknown filter type.
bool unfilter(std::vector<unsigned char>& rows, std::size_t stride, std::size_t height,
              std::size_t pixelBytes) {
  // previous holds the already unfiltered row above. It starts as zeros, so the first row sees 0
  // above it.
  std::vector<unsigned char> previous(stride, 0);
  for (std::size_t y = 0; y < height; ++y) {
    // Each row is stride + 1 bytes: the filter type byte, then the filtered samples.
    unsigned char* row = rows.data() + y * (stride + 1);
    unsigned char type = row[0];
    unsigned char* line = row + 1;
    for (std::size_t x = 0; x < stride; ++x) {
      // left and upLeft are the same channel of the previous pixel, pixelBytes back, and are 0
      // within the first pixel.
      int left = x >= pixelBytes ? line[x - pixelBytes] : 0;
      int up = previous[x];
      int upLeft = x >= pixelBytes ? previous[x - pixelBytes] : 0;
      int add = 0;
      switch (type) {
        case 0:
          break;
        case 1:
          add = left;
          break;
        case 2:
          add = up;
          break;
        case 3:
          // Integer division rounds down. Example: left 255 and up 254 give add 254.
          add = (left + up) / 2;
          break;
        case 4:
          add = paeth(left, up, upLeft);
          break;
        default:
          return false;
      }
      // The cast makes the sum wrap modulo 256.
      line[x] = static_cast<unsigned char>(line[x] + add);
    }
    std::memcpy(previous.data(), line, stride);
  }
  return true;
}

}  // namespace

std::optional<Pixmap> decodePng(const unsigned char* bytes, std::size_t count) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes == nullptr || count < sizeof kSignature ||
      std::memcmp(bytes, kSignature, sizeof kSignature) != 0) {
    return std::nullopt;
  }
  std::uint32_t width = 0, height = 0;
  std::size_t channels = 0;
  std::vector<unsigned char> stream;
  bool header = false, ended = false;
  for (std::size_t at = sizeof kSignature; !ended;) {
    // Each chunk needs 12 bytes besides its data (length, type, CRC). count - at cannot underflow,
    // because the length check below keeps at within count.
    if (count - at < 12) return std::nullopt;
    std::uint32_t length = bigEndian(bytes + at);
    // Comparing against count - at - 12, rather than adding length, keeps a huge length from
    // wrapping the sum.
    if (length > count - at - 12) return std::nullopt;
    const unsigned char* type = bytes + at + 4;
    const unsigned char* data = type + 4;
    // The CRC covers the type and data, not the length field.
    uLong crc = crc32(0, type, 4 + length);
    if (crc != bigEndian(data + length)) return std::nullopt;
    std::string_view name(reinterpret_cast<const char*>(type), 4);
    if (name == "IHDR") {
      if (header || length != 13) return std::nullopt;
      width = bigEndian(data);
      height = bigEndian(data + 4);
      unsigned char depth = data[8], colour = data[9];
      // Compression, filter method and interlacing: only the plain forms.
      if (depth != 8 || data[10] != 0 || data[11] != 0 || data[12] != 0) return std::nullopt;
      switch (colour) {
        case 0:
          channels = 1;
          break;
        case 2:
          channels = 3;
          break;
        case 4:
          channels = 2;
          break;
        case 6:
          channels = 4;
          break;
        default:
          return std::nullopt;
      }
      if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
      header = true;
    } else if (!header) {
      return std::nullopt;
    } else if (name == "IDAT") {
      stream.insert(stream.end(), data, data + length);
    } else if (name == "IEND") {
      // IEND ends the loop, so any bytes after it are ignored.
      ended = true;
    } else if ((type[0] & 0x20) == 0) {
      // A critical chunk this decoder does not know (a palette, say) changes the pixels.
      return std::nullopt;
    }
    at += 12 + length;
  }
  // Example: a 16x16 RGBA image has stride 64 and rows of 65 bytes, so rows holds 16 * 65 + 1 =
  // 1041 bytes, and zlib must produce exactly 1040.
  std::size_t stride = width * channels;
  // One filter byte before each row; one byte more than that tells a stream that is too long.
  std::vector<unsigned char> rows(height * (stride + 1) + 1);
  uLongf made = rows.size();
  // A stream that is too long reaches the spare byte or fails to fit; one that is too short leaves
  // made low. Both cases return empty.
  if (stream.empty() || uncompress(rows.data(), &made, stream.data(), stream.size()) != Z_OK ||
      made != rows.size() - 1) {
    return std::nullopt;
  }
  if (!unfilter(rows, stride, height, channels)) return std::nullopt;
  Pixmap image;
  image.width = static_cast<std::int32_t>(width);
  image.height = static_cast<std::int32_t>(height);
  image.argb.resize(std::size_t{width} * height * 4);
  unsigned char* out = image.argb.data();
  for (std::size_t y = 0; y < height; ++y) {
    const unsigned char* in = rows.data() + y * (stride + 1) + 1;
    for (std::size_t x = 0; x < width; ++x, in += channels, out += 4) {
      bool grey = channels <= 2;
      // Grey sources copy their one sample into red, green and blue. Alpha comes from the last
      // channel of grey-alpha and RGBA, and is 0xff otherwise. Example: grey-alpha 0x80, 0x40
      // becomes 0x40, 0x80, 0x80, 0x80.
      out[0] = channels == 2 ? in[1] : channels == 4 ? in[3] : 0xff;
      out[1] = in[0];
      out[2] = grey ? in[0] : in[1];
      out[3] = grey ? in[0] : in[2];
    }
  }
  return image;
}

}  // namespace kestralon::platform
