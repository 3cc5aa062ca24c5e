// Internals of the JPEG codec: the encoder and decoder cores work on memory and byte sinks,
// and imaging/jpeg.cpp adapts them to files, the process-wide density and the lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/imaging.h"

namespace vlm::imaging::jpeg {

// Position in zig-zag order -> position in the natural (row-major) 8x8 block. Sixteen extra
// entries let a corrupt run land on a harmless slot instead of outside the block.
extern const uint8_t kZigzagToNatural[64 + 16];

// The luminance and chrominance base quantisation tables, natural order.
extern const uint8_t kBaseLuminance[64];
extern const uint8_t kBaseChrominance[64];

// The typical Huffman tables: 16 code counts followed by the symbols.
struct StandardHuffman {
  uint8_t counts[16];
  const uint8_t* symbols;
  int symbolCount;
};
extern const StandardHuffman kDcLuminance, kDcChrominance, kAcLuminance, kAcChrominance;

// The scale factor for a quality, and a table built from it (natural order, 1..4095).
int QualityScale(int quality);
void BuildQuantTable(const uint8_t base[64], int quality, uint16_t out[64]);

struct Density {
  int unit = 0;
  int x = 1;
  int y = 1;
};

// Receives the encoded bytes in order; returns false when it could not take them all.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool Write(const uint8_t* data, size_t size) = 0;
};

// Encodes the working area of a validated 8- or 24-bit image. 0, -3 (the sink refused bytes)
// or -14.
int Encode(const ImageDescriptor& image, int quality, const Density& density, ByteSink& sink);

struct FrameInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;
  bool progressive = false;
  bool densityFound = false;
  Density density;
};

// Limits of the reader: a cap on pixels, and on the blocks a file may claim per byte of input.
constexpr uint64_t kMaxPixels = uint64_t{1} << 29;
constexpr uint64_t kBlocksPerInputByte = 8;
constexpr uint64_t kBlockAllowance = 4096;
// Progressive scans together may visit each coefficient this many times.
constexpr uint64_t kMaxCoefficientPasses = 16;

// What the three components of a frame are. A stand-alone file says so in its markers; a
// container such as TIFF says so itself, and its word overrides the markers.
enum class ColourSpace { kFromMarkers, kRgb, kYCbCr };

// Decodes a JPEG held in memory into the working area of a validated 8- or 24-bit image.
// With a null image only the headers are read up to the first scan. 0, -14 or -43.
int Decode(const uint8_t* data, size_t size, ImageDescriptor* image, FrameInfo* info,
           ColourSpace colours = ColourSpace::kFromMarkers);

}  // namespace vlm::imaging::jpeg
