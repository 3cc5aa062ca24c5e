/*
 * Turns a decoded image held in an imaging::ImageDescriptor into a PageImage, and decodes TIFF
 * files that cannot be embedded as they are. The descriptor's pixels are stored bottom-up, and the
 * inclusive area from startX, startY to endX, endY becomes the page. A 1-bit image whose two-entry
 * colour table is pure black and white is coded again as Group 4 through the fax encoder. Other
 * 1-, 8- and 24-bit images are passed row by row to PageFromPixels for Flate compression.
 */
#include "platform/pdf/image_page.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/ccitt.h"

namespace vlm::pdf {
namespace {

// Row y of the working area, counted from its top, in the bottom-up pixel block.
const uint8_t* AreaRow(const imaging::ImageDescriptor& image, uint32_t y) {
  // Rows are stored bottom-up, so area row y is stored row biHeight - 1 - (startY + y). For
  // example, biHeight 100, startY 10 and y 0 give stored row 89. The sum is taken in 64 bits so
  // that it cannot wrap.
  const int64_t fromTop = int64_t{image.startY} + y;
  return image.buffer +
         static_cast<size_t>(image.bitmapInfo->biHeight - 1 - fromTop) * image.bytesPerRow;
}

// Red, green, blue per entry from the descriptor's blue, green, red, 0 entries.
std::vector<uint8_t> PaletteOf(const imaging::ImageDescriptor& image) {
  // Entries lie four bytes apart. A null palette gives an empty vector, which PageFromPixels
  // treats as grey.
  std::vector<uint8_t> palette;
  if (image.palette == nullptr) {
    return palette;
  }
  for (int32_t i = 0; i < image.colorCount; ++i) {
    const uint8_t* entry = image.palette + i * 4;
    palette.insert(palette.end(), {entry[2], entry[1], entry[0]});
  }
  return palette;
}

// 1-bit rows gathered from any starting bit, with the bits past the width cleared.
void GatherBits(const uint8_t* row, uint32_t startBit, uint32_t width, uint8_t* out) {
  // A byte-aligned start is copied whole; any other start moves each bit singly, most significant
  // first. For example, width 10 uses 2 bytes and the mask 0xC0 keeps only the 2 valid bits of the
  // last one.
  const size_t bytes = (width + 7) / 8;
  if (startBit % 8 == 0) {
    std::memcpy(out, row + startBit / 8, bytes);
  } else {
    std::memset(out, 0, bytes);
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t bit = startBit + x;
      if ((row[bit / 8] >> (7 - bit % 8)) & 1) {
        out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  if (width % 8 != 0) {
    out[bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
  }
}

}  // namespace

bool PageFromImage(const imaging::ImageDescriptor& image, double xResolution, double yResolution,
                   PageImage& page, std::string& error) {
  // endX and endY are inclusive and must lie inside the bitmap; a negative bitmap size is clamped
  // to 0, which rejects every area.
  if (image.buffer == nullptr || image.bitmapInfo == nullptr || image.endX < image.startX ||
      image.endY < image.startY ||
      image.endX >= static_cast<uint32_t>(std::max(image.bitmapInfo->biWidth, 0)) ||
      image.endY >= static_cast<uint32_t>(std::max(image.bitmapInfo->biHeight, 0))) {
    error = "The page image is not usable";
    return false;
  }
  const int bits = image.bitmapInfo->biBitCount;
  const uint32_t width = image.endX - image.startX + 1;
  const uint32_t height = image.endY - image.startY + 1;
  const std::vector<uint8_t> palette = PaletteOf(image);

  // Sums of 0 and 765 over the two entries mean one entry is pure black and the other pure white,
  // in either order.
  if (bits == 1 && palette.size() == 6) {
    const int first = palette[0] + palette[1] + palette[2];
    const int second = palette[3] + palette[4] + palette[5];
    const bool blackWhite = (first == 0 && second == 3 * 255) || (first == 3 * 255 && second == 0);
    if (blackWhite) {
      std::vector<uint8_t> coded;
      // The encoder is given 0 when the first table entry is black and 1 when the second is.
      imaging::FaxEncoder encoder(imaging::FaxScheme::kGroup4, width, first == 0 ? 0 : 1, coded);
      std::vector<uint8_t> row((width + 7) / 8);
      for (uint32_t y = 0; y < height; ++y) {
        GatherBits(AreaRow(image, y), image.startX, width, row.data());
        encoder.EncodeRow(row.data());
      }
      encoder.Finish();
      // The coder writes black runs as black, so the fax convention holds.
      page = PageFromGroup4(std::move(coded), width, height, false, xResolution, yResolution);
      return true;
    }
  }

  PixelRows rows;
  rows.width = width;
  rows.height = height;
  rows.bitsPerPixel = bits;
  rows.xResolution = xResolution;
  rows.yResolution = yResolution;
  switch (bits) {
    case 1:
    case 8:
      rows.palette = palette;
      // The lambdas capture image, width and bits by reference; PageFromPixels calls them before
      // this function returns.
      rows.row = [&](uint32_t y, uint8_t* out) {
        if (bits == 1) {
          GatherBits(AreaRow(image, y), image.startX, width, out);
        } else {
          std::memcpy(out, AreaRow(image, y) + image.startX, width);
        }
      };
      break;
    case 24:
      // Stored pixels are blue, green, red and are reordered to red, green, blue.
      rows.row = [&](uint32_t y, uint8_t* out) {
        const uint8_t* in = AreaRow(image, y) + size_t{image.startX} * 3;
        for (uint32_t x = 0; x < width; ++x, in += 3, out += 3) {
          out[0] = in[2];
          out[1] = in[1];
          out[2] = in[0];
        }
      };
      break;
    // Other depths, such as 4 or 32 bits, fail here.
    default:
      error = "The page image has an unsupported bit depth";
      return false;
  }
  return PageFromPixels(rows, kFlateLevel, page, error);
}

bool PageFromDecodedTiff(const std::string& path, const TiffFacts& facts, PageImage& page,
                         std::string& error) {
  const int bits = facts.bitsPerSample * facts.samplesPerPixel;
  imaging::ImageDescriptor image{};
  // The image is allocated from the TIFF's own size and depth before LoadTiff fills it.
  int result = imaging::AllocImage(&image, facts.width, facts.height, bits);
  if (result == imaging::IMG_OK) {
    result = imaging::LoadTiff(path.c_str(), &image);
  }
  if (result != imaging::IMG_OK) {
    error = std::string("The TIFF image could not be read: ") + imaging::ImagingErrorText(result) +
            " (" + std::to_string(result) + ")";
    // The image is freed on the failure path as well as after the page is made.
    imaging::FreeImage(&image);
    return false;
  }
  // Without both resolutions recorded, both axes use kDefaultResolution.
  const bool recorded = facts.xResolution > 0 && facts.yResolution > 0;
  const bool ok = PageFromImage(image, recorded ? facts.xResolution : kDefaultResolution,
                                recorded ? facts.yResolution : kDefaultResolution, page, error);
  imaging::FreeImage(&image);
  return ok;
}

}  // namespace vlm::pdf
