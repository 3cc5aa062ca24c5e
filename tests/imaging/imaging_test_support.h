// Test helpers for the imaging library: an owning image and pixel access written from the
// documented bottom-up layout, independent of the library's own row helpers.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/imaging.h"

namespace vlm::imaging::testing {

// Frees its image when the test ends, whatever the test did with it.
struct OwnedImage {
  ImageDescriptor d{};
  OwnedImage() = default;
  OwnedImage(uint32_t width, uint32_t height, int bits);
  OwnedImage(const OwnedImage&) = delete;
  OwnedImage& operator=(const OwnedImage&) = delete;
  ~OwnedImage() { FreeImage(&d); }
  ImageDescriptor* operator->() { return &d; }
  ImageDescriptor* get() { return &d; }
};

// Byte offset of row y (from the top) relative to buffer.
size_t RowOffset(const ImageDescriptor& image, uint32_t y);
// Pixel value: a bit, an index, or 0xRRGGBB for 24 bits.
uint32_t Pixel(const ImageDescriptor& image, uint32_t x, uint32_t y);
void SetPixel(ImageDescriptor& image, uint32_t x, uint32_t y, uint32_t value);
// Fills every pixel with a value derived from its position, so moved pixels can be traced.
void FillPattern(ImageDescriptor& image);
// Top row first, one value per pixel (Pixel()).
std::vector<uint32_t> Pixels(const ImageDescriptor& image);
void SetPaletteEntry(ImageDescriptor& image, int index, uint8_t red, uint8_t green, uint8_t blue);

}  // namespace vlm::imaging::testing

namespace vlm::imaging::testing {

struct DibSpec {
  int bits;
  uint32_t compression;
  int32_t width;
  int32_t height;
  std::vector<uint32_t> masks;  // written right behind the header (bit fields)
  std::vector<uint32_t> table;  // 0x00RRGGBB, stored as blue, green, red, 0
  std::vector<uint8_t> pixels;  // stored as they stand
  int64_t clrUsed = -1;         // -1: the table's size
};
// A packed DIB: 40-byte header, masks, colour table, pixels.
std::vector<uint8_t> PackedDib(const DibSpec& dib);
// Rows given top row first, each padded to `rowBytes` and stored bottom row first.
std::vector<uint8_t> BottomUpRows(const std::vector<std::vector<uint8_t>>& topFirst,
                                  size_t rowBytes);

}  // namespace vlm::imaging::testing
