#include "tests/imaging/imaging_test_support.h"

#include <stdexcept>

namespace vlm::imaging::testing {

OwnedImage::OwnedImage(uint32_t width, uint32_t height, int bits) {
  if (AllocImage(&d, width, height, bits) != IMG_OK) {
    throw std::runtime_error("test image could not be allocated");
  }
}

size_t RowOffset(const ImageDescriptor& image, uint32_t y) {
  return static_cast<size_t>(image.bitmapInfo->biHeight - 1 - static_cast<int32_t>(y)) *
         image.bytesPerRow;
}

uint32_t Pixel(const ImageDescriptor& image, uint32_t x, uint32_t y) {
  const uint8_t* row = image.buffer + RowOffset(image, y);
  switch (image.bitmapInfo->biBitCount) {
    case 1:
      return (row[x / 8] >> (7 - x % 8)) & 1;
    case 8:
      return row[x];
    case 24:
      return (uint32_t{row[3 * x + 2]} << 16) | (uint32_t{row[3 * x + 1]} << 8) | row[3 * x];
    default:
      throw std::runtime_error("unsupported depth in test");
  }
}

void SetPixel(ImageDescriptor& image, uint32_t x, uint32_t y, uint32_t value) {
  uint8_t* row = image.buffer + RowOffset(image, y);
  switch (image.bitmapInfo->biBitCount) {
    case 1: {
      uint8_t mask = static_cast<uint8_t>(0x80 >> (x % 8));
      row[x / 8] = static_cast<uint8_t>(value ? row[x / 8] | mask : row[x / 8] & ~mask);
      break;
    }
    case 8:
      row[x] = static_cast<uint8_t>(value);
      break;
    case 24:
      row[3 * x] = static_cast<uint8_t>(value);
      row[3 * x + 1] = static_cast<uint8_t>(value >> 8);
      row[3 * x + 2] = static_cast<uint8_t>(value >> 16);
      break;
    default:
      throw std::runtime_error("unsupported depth in test");
  }
}

void FillPattern(ImageDescriptor& image) {
  uint32_t width = image.bitmapInfo->biWidth;
  uint32_t height = image.bitmapInfo->biHeight;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t v = x * 7 + y * 13 + (x * y) % 5;
      SetPixel(image, x, y, image.bitmapInfo->biBitCount == 24 ? (v * 2654435761u) >> 8 : v);
    }
  }
}

std::vector<uint32_t> Pixels(const ImageDescriptor& image) {
  std::vector<uint32_t> out;
  for (int32_t y = 0; y < image.bitmapInfo->biHeight; ++y) {
    for (int32_t x = 0; x < image.bitmapInfo->biWidth; ++x) {
      out.push_back(Pixel(image, x, y));
    }
  }
  return out;
}

void SetPaletteEntry(ImageDescriptor& image, int index, uint8_t red, uint8_t green, uint8_t blue) {
  uint8_t* entry = image.palette + 4 * index;
  entry[0] = blue;
  entry[1] = green;
  entry[2] = red;
  entry[3] = 0;
}

}  // namespace vlm::imaging::testing
