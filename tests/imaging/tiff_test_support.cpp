/*
 * Builds reproducible scan-like pixel content for the TIFF tests and wraps libtiff reading and
 * writing so tests can compare results. The two readers point the file-scope g_messages at the
 * page's warnings vector before TIFFOpen and reset it to null on each return, so the process-wide
 * handlers they install only collect messages during a read. ReadWithLibtiff returns raw scanline
 * bytes and the colour map of one directory. ReadRgbaWithLibtiff returns the first page as a
 * top-down packed raster. WriteWithLibtiff writes contiguous scanlines with a strip size libtiff
 * chooses.
 */
#include "tests/imaging/tiff_test_support.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>

#include "tests/imaging/imaging_test_support.h"

namespace vlm::imaging::testing {

namespace {
// Where CollectMessage appends; while null, messages are formatted and then dropped.
std::vector<std::string>* g_messages = nullptr;

// Matches libtiff's handler signature; text is formatted into 512 bytes, so vsnprintf truncates
// longer messages, and a null module becomes an empty prefix.
void CollectMessage(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  if (g_messages) {
    g_messages->push_back(std::string(module ? module : "") + ": " + text);
  }
}

// Linear congruential step modulo 2^32; the shift drops the low 8 bits, whose periods are short in
// a power-of-two generator, leaving a 24-bit value that depends only on the seed and the call
// count.
uint32_t Next(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}
}  // namespace

// Noise is drawn only for ink and photo pixels, so the same seed and size give the same page byte
// for byte.
void FillScanLikePage(ImageDescriptor& image, uint32_t seed) {
  const uint32_t width = image.bitmapInfo->biWidth;
  const uint32_t height = image.bitmapInfo->biHeight;
  const int bits = image.bitmapInfo->biBitCount;
  uint32_t state = seed;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = image.buffer + RowOffset(image, y);
    // Rows form 9-row bands, and every fourth band is blank as line spacing; for example, y =
    // 27..35 gives y/9 = 3, so those rows get no ink. The top and bottom twelfth also stay blank.
    const bool textLine = (y / 9) % 4 != 3 && y > height / 12 && y < height - height / 12;
    for (uint32_t x = 0; x < width; ++x) {
      // Ink: strokes of varying width along text lines, a photo block in the middle.
      uint32_t grey = 255;
      const bool margin = x < width / 12 || x >= width - width / 12;
      // Inks 3 to 7 of every 23 columns, depending on y % 5, with a shift per band; ink greys fall
      // between 20 and 59.
      if (!margin && textLine && ((x * 7 + (y / 9) * 13) % 23) < 3 + (y % 5)) {
        grey = 20 + Next(state) % 40;
      }
      // Overrides ink with a gradient plus noise of 0 to 5. For example, with width 800 and x =
      // 400, the horizontal part is 400*255/800 = 127.
      const bool photo = y > height / 3 && y < height / 2 && x > width / 4 && x < width / 2;
      if (photo) {
        grey = (x * 255 / width + y * 128 / height + Next(state) % 6) & 0xFF;
      }
      switch (bits) {
        case 1:
          // Bit 0x80 is the leftmost pixel; white sets the bit and dark clears it, so earlier
          // buffer content does not matter.
          if (grey >= 128) {
            row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
          } else {
            row[x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
          }
          break;
        case 8:
          row[x] = static_cast<uint8_t>(grey);
          break;
        case 16:
          row[2 * x] = static_cast<uint8_t>(grey);
          // The second byte differs from the first in its low two bits, so the two bytes of a
          // sample are not identical.
          row[2 * x + 1] = static_cast<uint8_t>(grey ^ (x & 3));
          break;
        default:
          // Every other bit count is written as 3 bytes a pixel; only the photo block gets three
          // different channel values.
          row[3 * x] = static_cast<uint8_t>(photo ? (grey + 40) & 0xFF : grey);
          row[3 * x + 1] = static_cast<uint8_t>(grey);
          row[3 * x + 2] = static_cast<uint8_t>(photo ? (grey * 3) & 0xFF : grey);
          break;
      }
    }
  }
}

bool ReadWithLibtiff(const std::string& path, int page, LibtiffPage& out, std::string& error) {
  // Reset so warnings and fields from an earlier call do not carry over.
  out = LibtiffPage{};
  // Warnings and errors alike end up in out.warnings: a clean file produces neither.
  g_messages = &out.warnings;
  TIFFSetWarningHandler(CollectMessage);
  TIFFSetErrorHandler(CollectMessage);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) {
    error = "TIFFOpen failed";
    g_messages = nullptr;
    return false;
  }
  // The page number is a zero-based directory index; an index past the last page fails here.
  bool ok = TIFFSetDirectory(tif, static_cast<tdir_t>(page)) != 0;
  if (ok) {
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &out.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &out.height);
    // The Defaulted reads give libtiff's defaults when a tag is absent; width, height and
    // photometric stay 0 when missing.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &out.bitsPerSample);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &out.samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &out.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &out.compression);
    if (out.compression == COMPRESSION_JPEG && out.photometric == PHOTOMETRIC_YCBCR) {
      // Subsampled JPEG data is only read by scanline when converted to RGB.
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    uint16_t* red = nullptr;
    uint16_t* green = nullptr;
    uint16_t* blue = nullptr;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
      // The map has 2^bits entries per channel, stored red then green then blue; for example, 8
      // bits give 256 each and 768 in all.
      const size_t n = size_t{1} << out.bitsPerSample;
      out.colorMap.assign(red, red + n);
      out.colorMap.insert(out.colorMap.end(), green, green + n);
      out.colorMap.insert(out.colorMap.end(), blue, blue + n);
    }
    // Asked only after the JPEG colour mode switch, so the row size matches the converted RGB
    // scanlines.
    const tmsize_t size = TIFFScanlineSize(tif);
    out.rows.assign(out.height, std::vector<uint8_t>(static_cast<size_t>(size)));
    // Stops at the first failed row; later rows stay zero-filled.
    for (uint32_t y = 0; y < out.height && ok; ++y) {
      if (TIFFReadScanline(tif, out.rows[y].data(), y, 0) < 0) {
        error = "TIFFReadScanline failed at row " + std::to_string(y);
        ok = false;
      }
    }
  } else {
    error = "no such directory";
  }
  TIFFClose(tif);
  g_messages = nullptr;
  return ok;
}

bool ReadRgbaWithLibtiff(const std::string& path, LibtiffPage& fields,
                         std::vector<uint32_t>& raster, std::string& error) {
  fields = LibtiffPage{};
  g_messages = &fields.warnings;
  TIFFSetWarningHandler(CollectMessage);
  TIFFSetErrorHandler(CollectMessage);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  bool ok = tif != nullptr;
  if (ok) {
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &fields.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &fields.height);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &fields.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &fields.compression);
    // The product is taken in size_t, so width times height does not wrap at 32 bits.
    raster.assign(size_t{fields.width} * fields.height, 0);
    ok = TIFFReadRGBAImageOriented(tif, fields.width, fields.height, raster.data(),
                                   ORIENTATION_TOPLEFT, 0) != 0;
    // Closed only when opened; an open failure and a decode failure give the same error text, with
    // details in fields.warnings.
    TIFFClose(tif);
  }
  if (!ok) {
    error = "libtiff could not read " + path;
  }
  g_messages = nullptr;
  return ok;
}

// rows must hold at least height scanlines, each a full row; rows[y] is indexed without a check.
bool WriteWithLibtiff(const std::string& path, uint32_t width, uint32_t height, int bits,
                      int samples, int photometric, int compression,
                      const std::vector<std::vector<uint8_t>>& rows) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) {
    return false;
  }
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  // Passing 0 lets libtiff pick how many rows go in each strip.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  bool ok = true;
  for (uint32_t y = 0; y < height && ok; ++y) {
    // TIFFWriteScanline takes a non-const buffer; the loop stops at the first failure, and the
    // file is still closed.
    ok = TIFFWriteScanline(tif, const_cast<uint8_t*>(rows[y].data()), y, 0) >= 0;
  }
  TIFFClose(tif);
  return ok;
}

}  // namespace vlm::imaging::testing
