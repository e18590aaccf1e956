// The status item's pixels from PNG files: images written by a real encoder (ImageMagick) with
// each row filter and colour type, and damaged files made chunk by chunk.
#include "agent/platform/linux/png_pixels.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "tests/support/desktop_session.h"
#include "tests/support/missing_tool.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace kestralon::platform {
namespace {

using namespace std::chrono_literals;
using test::DesktopSession;

std::string bytesOf(const std::vector<unsigned char>& v) {
  return std::string(v.begin(), v.end());
}

// 5 × 3 pixels, RGBA, every channel different, alpha from clear to opaque.
std::string rgbaPixels() {
  // Pixel i is (i·17, 255 − i·13, i·71 mod 256, alpha). Alpha is 0 for pixel 0, otherwise 40 +
  // i·14, so it rises from 54 to 236. For example, pixel 1 is (17, 242, 71, 54).
  std::string raw;
  for (int i = 0; i < 15; ++i) {
    raw += static_cast<char>(i * 17);
    raw += static_cast<char>(255 - i * 13);
    raw += static_cast<char>((i * 71) % 256);
    raw += static_cast<char>(i == 0 ? 0 : 40 + i * 14);
  }
  return raw;
}

// What a host must get for the RGBA pixels: alpha first, then red, green, blue.
std::string argbOf(const std::string& rgba, bool keepAlpha, bool grey) {
  std::string argb;
  // Every four input bytes become one output pixel. Pixel 1 (17, 242, 71, 54) becomes (54, 17,
  // 242, 71); without alpha it becomes (255, 17, 242, 71); as grey it becomes (54, 17, 17, 17).
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    argb += keepAlpha ? rgba[i + 3] : '\xff';
    argb += rgba[i];
    argb += grey ? rgba[i] : rgba[i + 1];
    argb += grey ? rgba[i] : rgba[i + 2];
  }
  return argb;
}

struct Encoded {
  const char* name;
  const char* format;  // ImageMagick's output format prefix
  int colourType;      // PNG colour type the file must have
  bool alpha;
  bool grey;
};

class EncodedPng : public testing::TestWithParam<std::tuple<Encoded, int>> {};

// Each run writes the source pixels as raw RGBA, has convert encode them with the given colour
// type and row filter, and checks that the decoder's ARGB matches argbOf. A grey kind copies red
// into green and blue, and a kind without alpha sets every alpha to 255, so the encoder loses
// nothing.
TEST_P(EncodedPng, DecodesToTheSourcePixels) {
  if (DesktopSession::findProgram("convert").empty()) KESTRALON_MISSING_TOOL("convert");
  const auto& [kind, filter] = GetParam();
  auto rgba = rgbaPixels();
  if (kind.grey) {
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i + 1] = rgba[i + 2] = rgba[i];
  }
  if (!kind.alpha) {
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = '\xff';
  }
  std::string dir = std::getenv("TMPDIR");
  test::writeFile(dir + "/in.rgba", rgba);
  auto out = dir + "/out.png";
  auto made = test::runProcess(DesktopSession::findProgram("convert"),
                               {"-size", "5x3", "-depth", "8", "rgba:" + dir + "/in.rgba",
                                "-define", "png:compression-filter=" + std::to_string(filter),
                                "-define", "png:color-type=" + std::to_string(kind.colourType),
                                "-define", "png:bit-depth=8", std::string(kind.format) + ":" + out},
                               {}, 20s);
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  auto png = test::readFile(out);
  // The colour type sits at byte 25: the 8-byte signature, then 4 bytes of length, 4 of type, and
  // 4 each of width and height, then bit depth, then colour type. A size above 26 keeps that index
  // in range.
  ASSERT_GT(png.size(), 26u);
  // The encoder wrote the kind asked for.
  ASSERT_EQ(static_cast<int>(png[25]), kind.colourType) << kind.name;
  auto image = decodePng(reinterpret_cast<const unsigned char*>(png.data()), png.size());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 5);
  EXPECT_EQ(image->height, 3);
  EXPECT_EQ(bytesOf(image->argb), argbOf(rgba, kind.alpha, kind.grey));
}

// Four kinds times six filters give 24 cases, named for example "GreyAlphaFilter3".
INSTANTIATE_TEST_SUITE_P(
    KindsAndFilters, EncodedPng,
    testing::Combine(testing::Values(Encoded{"Rgba", "PNG32", 6, true, false},
                                     Encoded{"Rgb", "PNG24", 2, false, false},
                                     Encoded{"Grey", "PNG", 0, false, true},
                                     Encoded{"GreyAlpha", "PNG", 4, true, true}),
                     // None, sub, up, average, Paeth, and the encoder's choice row by row.
                     testing::Values(0, 1, 2, 3, 4, 5)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "Filter" +
             std::to_string(std::get<1>(info.param));
    });

TEST(PngPixels, TheAgentsIconIsADarkSquareWithACyanEmblem) {
  auto png = test::readFile(std::string(KESTRALON_SOURCE_DIR) + "/bundle/icon.png");
  auto image = decodePng(reinterpret_cast<const unsigned char*>(png.data()), png.size());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 44);
  EXPECT_EQ(image->height, 44);
  ASSERT_EQ(image->argb.size(), 44u * 44 * 4);
  // Each pixel is four bytes in alpha, red, green, blue order, so index 0 is the alpha.
  auto at = [&](int x, int y) { return &image->argb[(y * 44 + x) * 4]; };
  // Rounded corners: the very corner is transparent.
  EXPECT_EQ(at(0, 0)[0], 0);
  int dark = 0, cyan = 0;
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      const unsigned char* p = at(x, y);
      // A dark pixel is opaque with red and green under 40 and blue under 50. A cyan pixel is
      // opaque with red under 100 and green and blue both above 180.
      if (p[0] == 255 && p[1] < 40 && p[2] < 40 && p[3] < 50) ++dark;
      if (p[0] == 255 && p[1] < 100 && p[2] > 180 && p[3] > 180) ++cyan;
    }
  }
  EXPECT_GT(dark, 500);
  EXPECT_GT(cyan, 50);
}

// A PNG written chunk by chunk, so that each damage is exactly the one named.
std::string chunk(const std::string& type, const std::string& data) {
  // Writes big-endian, most significant byte first, as PNG requires for lengths and checksums.
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string body = type + data;
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
  // The length counts only the data. The CRC-32 covers the type and the data, which is why it is
  // taken over the body.
  return be(data.size()) + body + be(crc);
}

std::string header(std::uint32_t width, std::uint32_t height, int depth = 8, int colour = 6,
                   int interlace = 0) {
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // The 13 data bytes are width, height, bit depth, colour type, compression and filter method
  // (the two zero bytes), and interlace, so the whole chunk is 25 bytes.
  return chunk("IHDR", be(width) + be(height) + static_cast<char>(depth) +
                           static_cast<char>(colour) + std::string(2, '\0') +
                           static_cast<char>(interlace));
}

std::string deflated(const std::string& raw) {
  // compressBound is the largest size zlib can output for this input. The string is cut back to
  // the size compress reports.
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           raw.size());
  out.resize(size);
  return out;
}

const std::string kSignature = "\x89PNG\r\n\x1a\n";

// Two RGBA pixels a row, two rows, no filter: the rows as the stream holds them.
std::string rows(int count = 2, char filter = 0) {
  std::string raw;
  // Each row is one filter byte followed by two pixels: (0x10, 0x20, 0x30, 0x40) and (0x50, 0x60,
  // 0x70, 0x80).
  for (int r = 0; r < count; ++r)
    raw += filter + std::string("\x10\x20\x30\x40\x50\x60\x70\x80", 8);
  return raw;
}

std::string png(const std::string& ihdr, const std::string& stream, const std::string& extra = "") {
  // Any extra chunks go between IHDR and IDAT, so they are read after the header and before the
  // data.
  return kSignature + ihdr + extra + chunk("IDAT", stream) + chunk("IEND", "");
}

struct Damaged {
  const char* name;
  std::string file;
  bool decodes;
};

// googletest prints a failing parameter with this, showing its name instead of the file's bytes.
void PrintTo(const Damaged& d, std::ostream* out) {
  *out << d.name;
}

class DamagedPng : public testing::TestWithParam<Damaged> {};

TEST_P(DamagedPng, DecodesOnlyWhatIsWhole) {
  const auto& d = GetParam();
  auto image = decodePng(reinterpret_cast<const unsigned char*>(d.file.data()), d.file.size());
  EXPECT_EQ(image.has_value(), d.decodes);
  if (image) {
    // Each RGBA pixel from rows() is turned to ARGB: (0x10, 0x20, 0x30, 0x40) becomes (0x40, 0x10,
    // 0x20, 0x30). Both rows are the same.
    EXPECT_EQ(bytesOf(image->argb), std::string("\x40\x10\x20\x30\x80\x50\x60\x70", 8) +
                                        std::string("\x40\x10\x20\x30\x80\x50\x60\x70", 8));
  }
}

std::string flipped(std::string file, std::size_t at) {
  file[at] ^= 1;
  return file;
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedPng,
    testing::Values(
        Damaged{"Whole", png(header(2, 2), deflated(rows())), true},
        Damaged{"UnknownAncillaryChunkIsSkipped",
                png(header(2, 2), deflated(rows()), chunk("tEXt", "Title\0x")), true},
        Damaged{"BadChecksum", flipped(png(header(2, 2), deflated(rows())), 8 + 25 + 9), false},
        Damaged{"NoSignature", png(header(2, 2), deflated(rows())).substr(8), false},
        Damaged{"NoEnd", png(header(2, 2), deflated(rows())).substr(0, 8 + 25 + 12 + 20), false},
        Damaged{"OneRowShort", png(header(2, 2), deflated(rows(1))), false},
        Damaged{"OneRowLong", png(header(2, 2), deflated(rows(3))), false},
        Damaged{"UnknownFilter", png(header(2, 2), deflated(rows(2, 5))), false},
        Damaged{"StreamNotDeflate", png(header(2, 2), rows()), false},
        Damaged{"Interlaced", png(header(2, 2, 8, 6, 1), deflated(rows())), false},
        Damaged{"SixteenBits", png(header(2, 2, 16, 6), deflated(rows())), false},
        Damaged{"Palette", png(header(2, 2, 8, 3), deflated(rows()), chunk("PLTE", "abc")), false},
        Damaged{"UnknownCriticalChunk", png(header(2, 2), deflated(rows()), chunk("ZZZZ", "x")),
                false},
        Damaged{"ZeroWidth", png(header(0, 2), deflated("")), false},
        Damaged{"TooLarge", png(header(5000, 1), deflated(std::string(20001, '\0'))), false},
        Damaged{"DataBeforeHeader",
                kSignature + chunk("IDAT", deflated(rows())) + header(2, 2) + chunk("IEND", ""),
                false},
        Damaged{"LengthPastTheEnd", kSignature + header(2, 2).substr(0, 10), false},
        Damaged{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestralon::platform
