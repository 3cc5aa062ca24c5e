// EPS writer: the working area as one PostScript image operator over hexadecimal rows.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/writer_support.h"

namespace vlm::imaging {
namespace {

using detail::Area;
using detail::ByteSink;

// Measures the output first by passing a null buffer, then sizes the string to exactly n
// characters; the second call may write n + 1 bytes because std::string keeps room for its
// terminator behind data().
std::string Format(const char* format, auto... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::string text(static_cast<size_t>(n), '\0');
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

int EncodeEps(const ImageDescriptor& image, ByteSink& sink) {
  const Area area(image);
  // Only an 8-bit image with the grey ramp goes out as one grey sample per pixel; 8-bit colour and
  // 24-bit images become RGB.
  const bool grey = area.bits == 8 && IsGreyPalette(&image) == 1;
  const int w = static_cast<int>(area.width);
  const int h = static_cast<int>(area.height);
  // Bytes per PostScript row: picstr gets this length, so each readhexstring call takes exactly
  // one image row; for example, a colour area 100 pixels wide gives 300 bytes, sent as 600 hex
  // digits.
  const int n = grey ? w : 3 * w;

  std::string text = Format(
      "%%!PS-Adobe-%d.0 EPSF-%d.0\r\n%%%%BoundingBox: 0 0 %d %d\r\n%%%%Creator: "
      "Ombrel\r\n%%%%Title: Image\r\n%%%%EndComments\r\n",
      2, 2, w, h);
  // The matrix [w 0 0 -h 0 h] makes the first row of data the top of the picture, matching the
  // top-down row loop below.
  text += Format(
      "/picstr %d string def\r\n0 0 translate\r\n%d %d scale\r\n%d %d 8\r\n[%d 0 0 -%d 0 "
      "%d]\r\n{currentfile picstr readhexstring pop}\r\n",
      n, w, h, w, h, w, h, h);
  // The values false and 3 tell colorimage that one data procedure delivers three interleaved
  // components.
  text += grey ? "image\r\n" : "false 3\r\ncolorimage\r\n";
  sink.Write(text.data(), text.size());

  // The table is only consulted for 8-bit colour pixels; 24-bit images ask for no entries.
  const auto table = detail::ColourTable(image, area.bits == 8 ? 256 : 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<char> out(2 * static_cast<size_t>(n));
  for (uint32_t y = 0; y < area.height; ++y) {
    const uint8_t* row = area.Row(y);
    char* o = out.data();
    auto hex = [&o](uint8_t b) {
      *o++ = kHex[b >> 4];
      *o++ = kHex[b & 15];
    };
    // x runs over absolute pixel positions from area.left, so 24-bit pixels are addressed at byte
    // offset 3 * x.
    for (uint32_t x = area.left; x < area.left + area.width; ++x) {
      if (grey) {
        hex(row[x]);
      } else if (area.bits == 8) {
        const detail::Rgb& c = table[row[x]];
        hex(c.red);
        hex(c.green);
        hex(c.blue);
      } else {
        // Pixels are stored blue, green, red and are emitted in red, green, blue order.
        const uint8_t* bgr = row + 3 * static_cast<size_t>(x);
        hex(bgr[2]);
        hex(bgr[1]);
        hex(bgr[0]);
      }
    }
    sink.Write(out.data(), out.size());
  }
  // Only the result of this final write decides between IMG_OK and IMG_E_WRITE.
  return sink.Write("\r\nshowpage\r\n", 12) ? IMG_OK : IMG_E_WRITE;
}

}  // namespace

int SaveEps(const char* path, ImageDescriptor* image) {
  int rc = ValidateImage(image, {8, 24});
  if (rc != IMG_OK) {
    return rc;
  }
  // An 8-bit colour image needs its table to turn indices into RGB, so it is rejected without one.
  if (image->bitmapInfo->biBitCount == 8 && IsGreyPalette(image) != 1 &&
      !detail::HasColourTable(*image)) {
    return IMG_E_VALUE;
  }
  return detail::WriteFileThroughSink(
      path, 65536, [&](detail::FileSink& file) { return EncodeEps(*image, file); });
}

}  // namespace vlm::imaging
