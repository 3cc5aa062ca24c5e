// Turning page images into the encoded form the PDF writer core embeds: JPEG data as it is,
// Group 4 data as it is, pixel rows Flate-compressed. Everything here works in memory; reading
// files is the business of platform/pdf/image2pdf.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/pdf/pdf_writer.h"

namespace vlm::pdf {

// The resolution assumed when an image records none.
inline constexpr double kDefaultResolution = 300;

// What the frame header and the JFIF segment of a JPEG file say.
struct JpegFacts {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;      // 1, 3 or 4
  bool adobe = false;      // an Adobe segment is present: its CMYK is stored inverted
  double xResolution = 0;  // dots per inch, 0 when the file records none
  double yResolution = 0;
};

// Reads the markers up to the first frame header. Returns false with a reason in `error` for
// data that is not a JPEG image a PDF reader can draw (lossless or arithmetic-coded frames,
// components other than 1, 3 or 4, a zero size, truncated segments).
bool ReadJpegFacts(std::span<const uint8_t> bytes, JpegFacts& facts, std::string& error);

// A page embedding `jpeg` as it is. The resolution is the file's, else kDefaultResolution.
bool PageFromJpeg(std::vector<uint8_t> jpeg, PageImage& page, std::string& error);

// A page embedding Group 4 coded rows as they are. With `blackIs1` the coded 1 bits are black,
// otherwise 0 bits are (the fax convention).
PageImage PageFromGroup4(std::vector<uint8_t> coded, uint32_t width, uint32_t height, bool blackIs1,
                         double xResolution, double yResolution);

// Pixel rows for PageFromPixels. `row(y, out)` fills row y (0 = top) in PDF order: 1-bit rows
// packed most significant bit first, 8-bit rows one index or grey byte per pixel, 24-bit rows
// red, green, blue. `palette` holds red, green, blue per entry for 1- and 8-bit images; an empty
// palette means grey (0 black).
struct PixelRows {
  uint32_t width = 0;
  uint32_t height = 0;
  int bitsPerPixel = 8;  // 1, 8 or 24
  std::vector<uint8_t> palette;
  std::function<void(uint32_t y, uint8_t* out)> row;
  double xResolution = kDefaultResolution;
  double yResolution = kDefaultResolution;
};

// Bytes of one row of `rows` as PixelRows::row fills it.
size_t RowBytes(uint32_t width, int bitsPerPixel);

// The zlib level for lossless pages. Scanned pages are noisy, where the higher levels spend
// many times the time for a few percent; level 1 keeps a page about as cheap as its page file.
inline constexpr int kFlateLevel = 1;

// A page holding `rows` Flate-compressed at `level`. A palette that is a plain grey ramp (or
// black, white for 1-bit) becomes DeviceGray, white, black becomes an inverted DeviceGray, any
// other an Indexed colour space.
bool PageFromPixels(const PixelRows& rows, int level, PageImage& page, std::string& error);

// What the first image directory of a TIFF file says, enough to decide how to embed the page.
struct TiffFacts {
  uint32_t width = 0;
  uint32_t height = 0;
  int bitsPerSample = 0;
  int samplesPerPixel = 1;
  int compression = 1;
  int photometric = -1;  // -1 when absent
  int fillOrder = 1;
  int planarConfiguration = 1;
  int predictor = 1;
  uint32_t rowsPerStrip = 0xFFFFFFFF;
  std::vector<uint64_t> stripOffsets;
  std::vector<uint64_t> stripByteCounts;
  double xResolution = 0;  // dots per inch, 0 when the file records none
  double yResolution = 0;
  std::vector<uint8_t> colorMap;  // red, green, blue per entry (high bytes), when present
};

// Reads the header and the first image directory. Returns false with a reason for data that is
// not a TIFF file or whose first directory is damaged.
bool ReadTiffFacts(std::span<const uint8_t> bytes, TiffFacts& facts, std::string& error);

// Joins the LZW-coded strips of a TIFF image (most significant bit first, the coding TIFF and
// PDF share) into one LZW stream, without decoding the pixels: each strip's end code is dropped
// and the codes are packed again at the widths the joined stream needs. Returns false when a
// strip is not such a stream or does not decode to `stripBytes[i]` bytes.
bool JoinLzwStrips(std::span<const uint8_t> file, const std::vector<uint64_t>& offsets,
                   const std::vector<uint64_t>& byteCounts, const std::vector<uint64_t>& stripBytes,
                   std::vector<uint8_t>& joined);

// How a TIFF page gets into the PDF: one Group 4 strip or 8-bit LZW strips as they are, other
// pages decoded and coded again (platform/pdf/image_page.h), the rest not at all.
enum class TiffPlan { Group4Strip, LzwStrips, Decode, Unsupported };
TiffPlan PlanTiff(const TiffFacts& facts);

// A page from a TIFF file planned as Group4Strip or LzwStrips, its strips embedded as they are.
// The resolution is the file's, else kDefaultResolution.
bool PageFromTiff(std::span<const uint8_t> bytes, PageImage& page, std::string& error);

bool IsJpeg(std::span<const uint8_t> bytes);
bool IsTiff(std::span<const uint8_t> bytes);

// A page from the bytes of a JPEG or TIFF file.
bool PageFromBytes(std::vector<uint8_t> bytes, PageImage& page, std::string& error);

}  // namespace vlm::pdf
