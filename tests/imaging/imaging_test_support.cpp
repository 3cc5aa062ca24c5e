/*
 * Reads and writes test images straight from the bottom-up row layout, independent of the
 * library's row helpers. RowOffset turns a top-based row into a byte offset, and Pixel and
 * SetPixel pack and unpack 1-, 8- and 24-bit samples over it. FillPattern and Pixels use those two
 * for whole images. PackedDib and BottomUpRows build raw DIB bytes for the loaders.
 */
#include "tests/imaging/imaging_test_support.h"

#include <cstring>
#include <stdexcept>

namespace vlm::imaging::testing {

OwnedImage::OwnedImage(uint32_t width, uint32_t height, int bits) {
  // Throws, so the destructor's FreeImage never runs for a failed allocation.
  if (AllocImage(&d, width, height, bits) != IMG_OK) {
    throw std::runtime_error("test image could not be allocated");
  }
}

size_t RowOffset(const ImageDescriptor& image, uint32_t y) {
  // Rows are stored bottom row first: with biHeight 4, y 0 lies at 3 * bytesPerRow.
  return static_cast<size_t>(image.bitmapInfo->biHeight - 1 - static_cast<int32_t>(y)) *
         image.bytesPerRow;
}

uint32_t Pixel(const ImageDescriptor& image, uint32_t x, uint32_t y) {
  const uint8_t* row = image.buffer + RowOffset(image, y);
  switch (image.bitmapInfo->biBitCount) {
    case 1:
      // The leftmost pixel is the high bit: x 10 reads byte 1 shifted right by 5.
      return (row[x / 8] >> (7 - x % 8)) & 1;
    case 8:
      return row[x];
    case 24:
      // Bytes are stored blue, green, red and returned as 0xRRGGBB.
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
      // Nonzero sets the bit and zero clears it; the byte's other seven pixels stay as they were.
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
      // Wraps modulo 2^32, spreading nearby positions over all bits; for example x 1, y 2 gives v
      // = 7 + 26 + 2 = 35.
      uint32_t mixed = v * 2654435761u;
      switch (image.bitmapInfo->biBitCount) {
        case 1:  // an irregular mix of both values
          SetPixel(image, x, y, (mixed >> 13) & 1);
          break;
        case 24:
          SetPixel(image, x, y, mixed >> 8);
          break;
        default:
          // At 8 bits SetPixel keeps v's low byte; depths without a case throw.
          SetPixel(image, x, y, v);
          break;
      }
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

std::vector<uint8_t> PackedDib(const DibSpec& dib) {
  BitmapInfoHeader header{};
  header.biSize = 40;
  header.biWidth = dib.width;
  header.biHeight = dib.height;
  header.biPlanes = 1;
  header.biBitCount = static_cast<uint16_t>(dib.bits);
  header.biCompression = dib.compression;
  header.biSizeImage = static_cast<uint32_t>(dib.pixels.size());
  // A negative value means the table's size, so a test can also write a count that differs from
  // the table.
  header.biClrUsed = static_cast<uint32_t>(dib.clrUsed < 0 ? dib.table.size() : dib.clrUsed);
  std::vector<uint8_t> out(sizeof header);
  std::memcpy(out.data(), &header, sizeof header);
  auto put32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      // Little-endian: 0x00112233 is written as 33 22 11 00.
      out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  };
  for (uint32_t m : dib.masks) {
    put32(m);
  }
  for (uint32_t c : dib.table) {
    // The fourth byte of each entry is always zero.
    put32(c & 0xFFFFFF);
  }
  out.insert(out.end(), dib.pixels.begin(), dib.pixels.end());
  return out;
}

std::vector<uint8_t> BottomUpRows(const std::vector<std::vector<uint8_t>>& topFirst,
                                  size_t rowBytes) {
  std::vector<uint8_t> out;
  for (auto it = topFirst.rbegin(); it != topFirst.rend(); ++it) {
    std::vector<uint8_t> row = *it;
    // Shorter rows get zero padding, and longer ones are cut.
    row.resize(rowBytes, 0);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

}  // namespace vlm::imaging::testing
