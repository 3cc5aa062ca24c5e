// Page content and libtiff access for the TIFF tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/imaging.h"

namespace vlm::imaging::testing {

// Fills the whole image with scan-like content: white margins, text-like strokes, a gradient
// photo block and a little noise, so codecs meet long runs, short runs and literal data.
void FillScanLikePage(ImageDescriptor& image, uint32_t seed);

// A page as libtiff decodes it: one vector of scanline bytes per row plus the fields the
// tests look at.
struct LibtiffPage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bitsPerSample = 0;
  uint16_t samples = 0;
  uint16_t photometric = 0;
  uint16_t compression = 0;
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint16_t> colorMap;  // red, green, blue
  std::vector<std::string> warnings;
};

// Reads page `page` of a file with libtiff; false (with the message in error) when libtiff
// reports an error.
bool ReadWithLibtiff(const std::string& path, int page, LibtiffPage& out, std::string& error);

// Reads the first page through libtiff's RGBA interface (top row first, one ABGR word a
// pixel), which every photometric and JPEG flavour goes through; messages as in ReadWithLibtiff.
bool ReadRgbaWithLibtiff(const std::string& path, LibtiffPage& fields,
                         std::vector<uint32_t>& raster, std::string& error);

// Writes a page with libtiff from top-down scanlines (RGB for 3 samples).
bool WriteWithLibtiff(const std::string& path, uint32_t width, uint32_t height, int bits,
                      int samples, int photometric, int compression,
                      const std::vector<std::vector<uint8_t>>& rows);

}  // namespace vlm::imaging::testing
