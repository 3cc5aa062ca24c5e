// The image record, its memory and the whole-image functions: allocation, validation, copies,
// import of packed device-independent bitmaps and rotation.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "imaging/image_rows.h"
#include "imaging/imaging.h"
#include "imaging/row_kernels.h"

namespace vlm::imaging {

namespace detail {

uint8_t GreyStep(int bits) {
  switch (bits) {
    case 1:
      return 255;
    case 2:
      return 85;
    case 3:
      return 36;
    case 4:
      return 17;
    case 5:
      return 8;
    case 6:
      return 4;
    case 7:
      return 2;
    default:
      return 1;
  }
}

void FillGreyRamp(ImageDescriptor* image) {
  int bits = Bits(image);
  if (image->palette == nullptr || bits > 8) {
    return;
  }
  uint32_t entries = std::min(TableEntries(bits), TableCapacity(image));
  uint8_t step = GreyStep(bits);
  for (uint32_t i = 0; i < entries; ++i) {
    uint8_t value = static_cast<uint8_t>(i * step);
    uint8_t* entry = image->palette + 4 * i;
    entry[0] = entry[1] = entry[2] = value;
    entry[3] = 0;
  }
  image->colorCount = static_cast<int32_t>(entries);
  image->imageFlags |= kImageFlagGrey;
}

namespace {
// Eight bits of a byte-aligned bit string of `bytes` bytes, starting at bit k.
inline uint8_t EightBits(const uint8_t* bits, size_t bytes, size_t k) {
  size_t index = k / 8;
  unsigned shift = k % 8;
  unsigned value = static_cast<unsigned>(bits[index]) << shift;
  if (shift != 0 && index + 1 < bytes) {
    value |= bits[index + 1] >> (8 - shift);
  }
  return static_cast<uint8_t>(value);
}
}  // namespace

void GatherBits(const uint8_t* row, uint32_t startBit, uint32_t count, uint8_t* out) {
  if (count == 0) {
    return;
  }
  const uint8_t* first = row + startBit / 8;
  size_t sourceBytes = (static_cast<size_t>(startBit % 8) + count + 7) / 8;
  size_t outBytes = (static_cast<size_t>(count) + 7) / 8;
  unsigned shift = startBit % 8;
  if (shift == 0) {
    std::memmove(out, first, outBytes);
  } else {
    // Every output byte but perhaps the last has its second source byte inside the row. Eight
    // of them at a time as one big-endian word shifted left, while nine source bytes are there.
    const size_t paired = std::min(outBytes, sourceBytes - 1);
    size_t i = 0;
    for (; i + 9 <= sourceBytes && i + 8 <= paired; i += 8) {
      uint64_t word;
      std::memcpy(&word, first + i, 8);
      if constexpr (std::endian::native == std::endian::little) {
        word = __builtin_bswap64(word);
      }
      word = (word << shift) | (first[i + 8] >> (8 - shift));
      if constexpr (std::endian::native == std::endian::little) {
        word = __builtin_bswap64(word);
      }
      std::memcpy(out + i, &word, 8);
    }
    for (; i < paired; ++i) {
      out[i] = static_cast<uint8_t>((first[i] << shift) | (first[i + 1] >> (8 - shift)));
    }
    for (; i < outBytes; ++i) {
      out[i] = static_cast<uint8_t>(first[i] << shift);
    }
  }
  unsigned tail = count % 8;
  if (tail != 0) {
    out[outBytes - 1] &= static_cast<uint8_t>(0xFF00u >> tail);
  }
}

void ScatterBits(const uint8_t* bits, uint32_t count, uint8_t* row, uint32_t startBit) {
  if (count == 0) {
    return;
  }
  size_t bitBytes = (static_cast<size_t>(count) + 7) / 8;
  uint64_t endBit = static_cast<uint64_t>(startBit) + count;  // exclusive
  size_t firstByte = startBit / 8;
  size_t lastByte = static_cast<size_t>((endBit - 1) / 8);
  unsigned shift = startBit % 8;
  if (shift == 0) {  // byte-aligned: whole bytes, then the kept bits of the last one
    size_t whole = count / 8;
    std::memmove(row + firstByte, bits, whole);
    if (count % 8 != 0) {
      unsigned mask = (0xFF00u >> (count % 8)) & 0xFFu;
      row[lastByte] = static_cast<uint8_t>((row[lastByte] & ~mask) | (bits[whole] & mask));
    }
    return;
  }
  for (size_t j = firstByte; j <= lastByte; ++j) {
    uint8_t value;
    if (j == firstByte) {
      value = static_cast<uint8_t>(bits[0] >> shift);
    } else {
      value = EightBits(bits, bitBytes, (j - firstByte) * 8 - shift);
    }
    unsigned mask = 0xFF;
    if (j == firstByte) {
      mask &= 0xFFu >> shift;
    }
    if (j == lastByte) {
      unsigned endInByte = static_cast<unsigned>(endBit - j * 8);  // 1..8
      mask &= (0xFF00u >> endInByte) & 0xFFu;
    }
    row[j] = static_cast<uint8_t>((row[j] & ~mask) | (value & mask));
  }
}

}  // namespace detail

using namespace detail;

void InitImaging() {}

void ZeroDescriptor(ImageDescriptor* image) {
  if (image != nullptr) {
    *image = ImageDescriptor{};
  }
}

void CopyDescriptor(const ImageDescriptor* source, ImageDescriptor* destination) {
  if (source != nullptr && destination != nullptr) {
    *destination = *source;
  }
}

ImageDescriptor* SetImageArea(ImageDescriptor* image, uint32_t startX, uint32_t startY,
                              uint32_t endX, uint32_t endY) {
  if (image != nullptr) {
    image->startX = startX;
    image->startY = startY;
    image->endX = endX;
    image->endY = endY;
  }
  return image;
}

void SetImageAreaFromRect(const ImageRect* rect, ImageDescriptor* image) {
  if (rect != nullptr) {
    SetImageArea(image, static_cast<uint32_t>(rect->left), static_cast<uint32_t>(rect->top),
                 static_cast<uint32_t>(rect->right), static_cast<uint32_t>(rect->bottom));
  }
}

int AllocImageInMemory(ImageDescriptor* image, uint32_t width, uint32_t height, int bitsPerPixel) {
  if (image == nullptr) {
    return IMG_E_RANGE;
  }
  ZeroDescriptor(image);
  if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8 && bitsPerPixel != 16 &&
      bitsPerPixel != 24) {
    return IMG_E_BPP;
  }
  int bits = bitsPerPixel == 4 ? 8 : bitsPerPixel;
  constexpr uint32_t kMaxSide = std::numeric_limits<int32_t>::max();
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return IMG_E_RANGE;
  }
  uint32_t entries = TableEntries(bits);
  uint64_t rowBytes = RowBytes(width, bits);
  uint64_t pixelBytes = rowBytes * height;
  // biSizeImage has to be able to state the size of the pixels.
  if (pixelBytes > std::numeric_limits<uint32_t>::max()) {
    return IMG_E_MEMORY;
  }
  size_t tableOffset = sizeof(BitmapInfoHeader);
  size_t pixelOffset = tableOffset + 4 * static_cast<size_t>(entries);
  auto* block = static_cast<uint8_t*>(std::calloc(pixelOffset + pixelBytes, 1));
  if (block == nullptr) {
    return IMG_E_MEMORY;
  }
  auto* header = reinterpret_cast<BitmapInfoHeader*>(block);
  header->biSize = sizeof(BitmapInfoHeader);
  header->biWidth = static_cast<int32_t>(width);
  header->biHeight = static_cast<int32_t>(height);
  header->biPlanes = 1;
  header->biBitCount = static_cast<uint16_t>(bits);
  header->biCompression = kBiRgb;
  header->biSizeImage = static_cast<uint32_t>(pixelBytes);
  header->biClrUsed = entries;
  header->biClrImportant = entries;

  image->bitmapInfo = header;
  image->palette = block + tableOffset;
  image->colorCount = static_cast<int32_t>(entries);
  image->buffer = block + pixelOffset;
  image->bytesPerRow = static_cast<uint32_t>(rowBytes);
  if (bits < 16) {
    FillGreyRamp(image);
  } else if (bits == 16) {
    image->imageFlags = 1;
  }
  SetImageArea(image, 0, 0, width - 1, height - 1);
  return IMG_OK;
}

int AllocImage(ImageDescriptor* image, uint32_t width, uint32_t height, int bitsPerPixel) {
  return AllocImageInMemory(image, width, height, bitsPerPixel);
}

void FreeImage(ImageDescriptor* image) {
  if (image == nullptr || image->bitmapInfo == nullptr) {
    return;
  }
  // The header is the start of the block that holds table and pixels.
  std::free(image->bitmapInfo);
  ZeroDescriptor(image);
}

int ValidateImage(ImageDescriptor* image, std::initializer_list<int> acceptedBits) {
  if (image == nullptr || image->buffer == nullptr) {
    return IMG_E_BUFFER;
  }
  if (image->bitmapInfo == nullptr) {
    return IMG_E_RANGE;
  }
  if (image->endX < image->startX) {
    std::swap(image->endX, image->startX);
  }
  if (image->endY < image->startY) {
    std::swap(image->endY, image->startY);
  }
  int64_t width = Width(image);
  int64_t height = Height(image);
  int bits = Bits(image);
  if (width <= 0 || height <= 0) {
    return IMG_E_RANGE;
  }
  uint32_t maxX = bits == 1 ? 65535 : 32768;
  if (image->endX >= width || image->endX >= maxX) {
    return IMG_E_RANGE;
  }
  if (image->endY >= 32768 || image->endY >= height) {
    return IMG_E_RANGE;
  }
  // Whole bytes: a partly used last byte still has to be inside the row.
  if (image->bytesPerRow < (static_cast<uint64_t>(width) * bits + 7) / 8) {
    return IMG_E_RANGE;
  }
  if (image->bitmapInfo->biCompression != kBiRgb) {
    return IMG_E_COMPRESSED_DIB;
  }
  if (std::find(acceptedBits.begin(), acceptedBits.end(), bits) == acceptedBits.end()) {
    return IMG_E_BPP;
  }
  return IMG_OK;
}

void CopyPalette(const ImageDescriptor* source, ImageDescriptor* destination) {
  if (source == nullptr || destination == nullptr || source->bitmapInfo == nullptr ||
      destination->bitmapInfo == nullptr || source->palette == nullptr ||
      destination->palette == nullptr || Bits(source) > 8 || Bits(destination) > 8 ||
      source->colorCount <= 0) {
    return;
  }
  uint32_t count = std::min({static_cast<uint32_t>(source->colorCount), TableCapacity(source),
                             TableCapacity(destination)});
  std::memmove(destination->palette, source->palette, 4 * static_cast<size_t>(count));
  destination->colorCount = static_cast<int32_t>(count);
  destination->imageFlags =
      (destination->imageFlags & ~kImageFlagGrey) | (source->imageFlags & kImageFlagGrey);
}

int IsGreyPalette(const ImageDescriptor* image) {
  if (image == nullptr || image->bitmapInfo == nullptr) {
    return 0;
  }
  int bits = Bits(image);
  if (bits == 16) {
    return image->imageFlags == 1 ? 1 : 0;
  }
  if (bits > 8 || image->palette == nullptr || image->colorCount <= 0) {
    return 0;
  }
  uint32_t count = std::min(static_cast<uint32_t>(image->colorCount), TableCapacity(image));
  uint8_t step = GreyStep(bits);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = image->palette + 4 * i;
    uint8_t value = static_cast<uint8_t>(i * step);
    if (entry[0] != value || entry[1] != value || entry[2] != value) {
      return 0;
    }
  }
  return 1;
}

int UpdateDibColorTable(ImageDescriptor* image) {
  return image == nullptr ? IMG_E_RANGE : IMG_OK;
}

namespace detail {

int ValidatePair(ImageDescriptor* source, ImageDescriptor* destination,
                 std::initializer_list<int> accepted) {
  int result = ValidateImage(source, accepted);
  if (result != IMG_OK) {
    return result;
  }
  result = ValidateImage(destination, accepted);
  if (result != IMG_OK) {
    return result;
  }
  return Bits(source) == Bits(destination) ? IMG_OK : IMG_E_BPP;
}

}  // namespace detail

int CopyImagePixels(ImageDescriptor* source, ImageDescriptor* destination) {
  int result = ValidatePair(source, destination, {1, 8, 24});
  if (result != IMG_OK) {
    return result;
  }
  int bits = Bits(source);
  uint32_t rows = std::min(AreaHeight(source), AreaHeight(destination));
  uint32_t columns = std::min(AreaWidth(source), AreaWidth(destination));
  // Overlapping areas of one buffer: read each row before anything overwrites it.
  bool lastRowFirst = LastRowFirst(source, destination);
  // Whole rows of equal layout lie back to back: one move instead of one per row (a 1-bit
  // row's unused last bits are padding, not pixels).
  if (source->bytesPerRow == destination->bytesPerRow &&
      columns == static_cast<uint32_t>(Width(source)) &&
      columns == static_cast<uint32_t>(Width(destination))) {
    std::memmove(Row(destination, destination->startY + rows - 1),
                 Row(source, source->startY + rows - 1),
                 static_cast<size_t>(rows) * source->bytesPerRow);
    return IMG_OK;
  }
  std::vector<uint8_t> gathered;
  if (bits == 1) {
    try {
      gathered.resize((static_cast<size_t>(columns) + 7) / 8);
    } catch (const std::bad_alloc&) {
      return IMG_E_MEMORY;
    }
  }
  size_t pixelBytes = static_cast<size_t>(bits / 8);
  for (uint32_t k = 0; k < rows; ++k) {
    uint32_t i = lastRowFirst ? rows - 1 - k : k;
    const uint8_t* from = Row(source, source->startY + i);
    uint8_t* to = Row(destination, destination->startY + i);
    if (bits == 1) {
      GatherBits(from, source->startX, columns, gathered.data());
      ScatterBits(gathered.data(), columns, to, destination->startX);
    } else {
      std::memmove(to + destination->startX * pixelBytes, from + source->startX * pixelBytes,
                   columns * pixelBytes);
    }
  }
  return IMG_OK;
}

int CopyImage(ImageDescriptor* source, ImageDescriptor* destination) {
  int result = CopyImagePixels(source, destination);
  if (result == IMG_OK) {
    CopyPalette(source, destination);
  }
  return result;
}

namespace {

uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// One colour channel of a 16- or 32-bit pixel, brought to 0..255 whatever its width.
class ChannelMask {
 public:
  explicit ChannelMask(uint32_t mask) : mask_(mask) {
    if (mask != 0) {
      shift_ = std::countr_zero(mask);
      width_ = std::bit_width(mask >> shift_);
    }
  }
  uint8_t operator()(uint32_t pixel) const {
    if (mask_ == 0) {
      return 0;
    }
    uint32_t value = (pixel & mask_) >> shift_;
    if (width_ > 8) {
      return static_cast<uint8_t>(value >> (width_ - 8));
    }
    if (width_ < 8) {
      return static_cast<uint8_t>(value * 255 / ((1u << width_) - 1));
    }
    return static_cast<uint8_t>(value);
  }

 private:
  uint32_t mask_;
  int shift_ = 0;
  int width_ = 0;
};

// Run-length data of a bottom-up DIB into the 8-bit rows of `image`; every byte read and every
// pixel written is checked against the data and the image.
int DecodeRunLength(const uint8_t* data, size_t size, bool nibbles, ImageDescriptor* image) {
  const uint32_t width = static_cast<uint32_t>(Width(image));
  const uint32_t height = static_cast<uint32_t>(Height(image));
  uint32_t x = 0;
  uint32_t row = 0;  // counted from the bottom, as the data runs
  size_t pos = 0;
  auto put = [&](uint32_t column, uint8_t value) {
    image->buffer[static_cast<size_t>(row) * image->bytesPerRow + column] = value;
  };
  while (row < height) {
    if (size - pos < 2) {
      return IMG_E_COMPRESSION;
    }
    uint32_t count = data[pos];
    uint8_t value = data[pos + 1];
    pos += 2;
    if (count > 0) {
      if (count > width - x) {
        return IMG_E_COMPRESSION;
      }
      for (uint32_t i = 0; i < count; ++i) {
        put(x++, nibbles ? static_cast<uint8_t>(i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
      }
      continue;
    }
    switch (value) {
      case 0:  // end of line
        x = 0;
        ++row;
        break;
      case 1:  // end of bitmap
        return IMG_OK;
      case 2: {  // delta: skipped pixels keep the image's zero
        if (size - pos < 2) {
          return IMG_E_COMPRESSION;
        }
        uint32_t dx = data[pos];
        uint32_t dy = data[pos + 1];
        pos += 2;
        if (dx > width - x || dy > height - row) {
          return IMG_E_COMPRESSION;
        }
        x += dx;
        row += dy;
        break;
      }
      default: {  // absolute run of `value` pixels, padded to a 16-bit boundary
        uint32_t pixels = value;
        size_t bytes = nibbles ? (pixels + 1) / 2 : pixels;
        if (pixels > width - x || size - pos < bytes) {
          return IMG_E_COMPRESSION;
        }
        for (uint32_t i = 0; i < pixels; ++i) {
          uint8_t byte = data[pos + (nibbles ? i / 2 : i)];
          put(x++, nibbles ? static_cast<uint8_t>(i % 2 == 0 ? byte >> 4 : byte & 0x0F) : byte);
        }
        pos += std::min(size - pos, (bytes + 1) & ~size_t{1});
        break;
      }
    }
  }
  return IMG_OK;
}

int ConvertPackedDib(const uint8_t* dib, size_t size, ImageDescriptor* image) {
  if (dib == nullptr || size < sizeof(BitmapInfoHeader)) {
    return IMG_E_RANGE;
  }
  BitmapInfoHeader header;
  std::memcpy(&header, dib, sizeof header);
  if (header.biSize < sizeof(BitmapInfoHeader) || header.biSize > size) {
    return IMG_E_RANGE;
  }
  const int sourceBits = header.biBitCount;
  const uint32_t compression = header.biCompression;
  bool rle = false;
  bool bitfields = false;
  switch (sourceBits) {
    case 1:
    case 24:
      if (compression != kBiRgb) {
        return IMG_E_BPP;
      }
      break;
    case 4:
    case 8:
      if (compression != kBiRgb && compression != (sourceBits == 4 ? kBiRle4 : kBiRle8)) {
        return IMG_E_BPP;
      }
      rle = compression != kBiRgb;
      break;
    case 16:
    case 32:
      if (compression != kBiRgb && compression != kBiBitfields) {
        return IMG_E_BPP;
      }
      bitfields = compression == kBiBitfields;
      break;
    default:
      return IMG_E_BPP;
  }
  if (header.biWidth <= 0 || header.biHeight == 0 ||
      header.biHeight == std::numeric_limits<int32_t>::min()) {
    return IMG_E_RANGE;
  }
  // A negative height means rows stored top row first; run-length data cannot be stored so.
  const bool topDown = header.biHeight < 0;
  if (topDown && rle) {
    return IMG_E_COMPRESSION;
  }
  const uint32_t width = static_cast<uint32_t>(header.biWidth);
  const uint32_t height = static_cast<uint32_t>(topDown ? -header.biHeight : header.biHeight);

  uint64_t tableEntries = header.biClrUsed;
  if (sourceBits <= 8 && tableEntries == 0) {
    tableEntries = TableEntries(sourceBits);
  }
  uint64_t tableOffset = header.biSize;
  if (bitfields) {
    tableOffset = std::max<uint64_t>(tableOffset, sizeof(BitmapInfoHeader) + 12);
  }
  const uint64_t pixelOffset = tableOffset + 4 * tableEntries;
  if (pixelOffset > size) {
    return IMG_E_READ;
  }
  const uint64_t sourceRowBytes = RowBytes(width, sourceBits);
  if (!rle && sourceRowBytes * height > size - pixelOffset) {
    return IMG_E_READ;
  }

  uint32_t masks[3];
  if (bitfields) {
    for (int i = 0; i < 3; ++i) {
      masks[i] = ReadLe32(dib + sizeof(BitmapInfoHeader) + 4 * i);
    }
  } else if (sourceBits == 16) {
    masks[0] = 0x7C00;
    masks[1] = 0x03E0;
    masks[2] = 0x001F;
  } else {
    masks[0] = 0x00FF0000;
    masks[1] = 0x0000FF00;
    masks[2] = 0x000000FF;
  }
  const ChannelMask red(masks[0]), green(masks[1]), blue(masks[2]);

  const int bits = sourceBits == 4 ? 8 : (sourceBits == 16 || sourceBits == 32) ? 24 : sourceBits;
  int result = AllocImage(image, width, height, bits);
  if (result != IMG_OK) {
    return result;
  }
  const uint8_t* pixels = dib + pixelOffset;
  if (rle) {
    result = DecodeRunLength(pixels, size - pixelOffset, sourceBits == 4, image);
    if (result != IMG_OK) {
      return result;
    }
  } else {
    for (uint32_t r = 0; r < height; ++r) {  // r counted from the bottom
      const uint8_t* from = pixels + sourceRowBytes * (topDown ? height - 1 - r : r);
      uint8_t* to = image->buffer + static_cast<size_t>(r) * image->bytesPerRow;
      switch (sourceBits) {
        case 1:
        case 8:
        case 24:
          std::memcpy(to, from, image->bytesPerRow);
          break;
        case 4:
          for (uint32_t x = 0; x < width; ++x) {
            uint8_t byte = from[x / 2];
            to[x] = static_cast<uint8_t>(x % 2 == 0 ? byte >> 4 : byte & 0x0F);
          }
          break;
        case 16:
          for (uint32_t x = 0; x < width; ++x) {
            uint32_t pixel = from[2 * x] | (uint32_t{from[2 * x + 1]} << 8);
            to[3 * x] = blue(pixel);
            to[3 * x + 1] = green(pixel);
            to[3 * x + 2] = red(pixel);
          }
          break;
        case 32:
          for (uint32_t x = 0; x < width; ++x) {
            uint32_t pixel = ReadLe32(from + 4 * x);
            to[3 * x] = blue(pixel);
            to[3 * x + 1] = green(pixel);
            to[3 * x + 2] = red(pixel);
          }
          break;
      }
    }
  }
  if (bits <= 8) {
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(tableEntries, TableCapacity(image)));
    std::memcpy(image->palette, dib + tableOffset, 4 * static_cast<size_t>(count));
    image->colorCount = static_cast<int32_t>(count);
  }
  if (IsGreyPalette(image)) {
    image->imageFlags |= kImageFlagGrey;
  } else {
    image->imageFlags &= ~kImageFlagGrey;
  }
  return UpdateDibColorTable(image);
}

}  // namespace

int ImageFromPackedDib(const void* packedDib, size_t size, ImageDescriptor* image) {
  if (image == nullptr) {
    return IMG_E_RANGE;
  }
  ZeroDescriptor(image);
  int result = ConvertPackedDib(static_cast<const uint8_t*>(packedDib), size, image);
  if (result != IMG_OK) {
    FreeImage(image);
  }
  return result;
}

int AdoptPackedDib(void* block, size_t size, ImageDescriptor* image) {
  auto* dib = static_cast<uint8_t*>(block);
  if (image == nullptr || dib == nullptr || size < sizeof(BitmapInfoHeader)) {
    int result = image == nullptr ? IMG_E_RANGE : ImageFromPackedDib(dib, size, image);
    std::free(block);
    return result;
  }
  BitmapInfoHeader header;
  std::memcpy(&header, dib, sizeof header);
  const int bits = header.biBitCount;
  const uint32_t entries = TableEntries(bits);
  // Exactly what AllocImage would have made for the converted image: header, a table of
  // 2^bits entries (none for 24 bits), then the rows, bottom row first.
  const bool ownLayout = header.biSize == sizeof(BitmapInfoHeader) &&
                         (bits == 1 || bits == 8 || bits == 24) && header.biCompression == kBiRgb &&
                         header.biWidth > 0 && header.biHeight > 0 &&
                         (header.biClrUsed == entries || (bits <= 8 && header.biClrUsed == 0));
  const uint64_t rowBytes = ownLayout ? RowBytes(static_cast<uint32_t>(header.biWidth), bits) : 0;
  const uint64_t pixelBytes = rowBytes * static_cast<uint64_t>(header.biHeight);
  const uint64_t pixelOffset = sizeof(BitmapInfoHeader) + 4 * static_cast<uint64_t>(entries);
  if (!ownLayout || pixelBytes > std::numeric_limits<uint32_t>::max() ||
      pixelOffset + pixelBytes > size) {
    int result = ImageFromPackedDib(dib, size, image);
    std::free(block);
    return result;
  }
  // The fields the conversion would have written, as AllocImage sets them.
  auto* own = reinterpret_cast<BitmapInfoHeader*>(dib);
  own->biPlanes = 1;
  own->biSizeImage = static_cast<uint32_t>(pixelBytes);
  own->biXPelsPerMeter = 0;
  own->biYPelsPerMeter = 0;
  own->biClrUsed = entries;
  own->biClrImportant = entries;
  ZeroDescriptor(image);
  image->bitmapInfo = own;
  image->palette = dib + sizeof(BitmapInfoHeader);
  image->colorCount = static_cast<int32_t>(entries);
  image->buffer = dib + pixelOffset;
  image->bytesPerRow = static_cast<uint32_t>(rowBytes);
  if (IsGreyPalette(image)) {
    image->imageFlags |= kImageFlagGrey;
  }
  SetImageArea(image, 0, 0, static_cast<uint32_t>(header.biWidth) - 1,
               static_cast<uint32_t>(header.biHeight) - 1);
  return IMG_OK;
}

namespace {

template <int kBits>
inline void MovePixel(const uint8_t* from, uint32_t fromX, uint8_t* to, uint32_t toX) {
  if constexpr (kBits == 1) {
    uint8_t bit = (from[fromX / 8] >> (7 - fromX % 8)) & 1;
    uint8_t mask = static_cast<uint8_t>(0x80 >> (toX % 8));
    to[toX / 8] = static_cast<uint8_t>(bit ? to[toX / 8] | mask : to[toX / 8] & ~mask);
  } else if constexpr (kBits == 8) {
    to[toX] = from[fromX];
  } else {
    std::memcpy(to + 3 * static_cast<size_t>(toX), from + 3 * static_cast<size_t>(fromX), 3);
  }
}

// For every destination pixel of the area, `map` names the source pixel (area-relative) or
// returns false to leave it alone.
template <int kBits, typename Map>
int MapPixels(const ImageDescriptor* source, ImageDescriptor* destination, Map map) {
  const uint32_t sourceWidth = AreaWidth(source);
  const uint32_t sourceHeight = AreaHeight(source);
  std::vector<const uint8_t*> sourceRows;
  try {
    sourceRows.resize(sourceHeight);
  } catch (const std::bad_alloc&) {
    return IMG_E_MEMORY;
  }
  for (uint32_t y = 0; y < sourceHeight; ++y) {
    sourceRows[y] = Row(source, source->startY + y);
  }
  const uint32_t width = AreaWidth(destination);
  const uint32_t height = AreaHeight(destination);
  // Tiles keep the source rows that a quarter turn reads column-wise in the cache.
  constexpr uint32_t kTile = 64;
  for (uint32_t tileY = 0; tileY < height; tileY += kTile) {
    const uint32_t endY = std::min(height, tileY + kTile);
    for (uint32_t tileX = 0; tileX < width; tileX += kTile) {
      const uint32_t endX = std::min(width, tileX + kTile);
      for (uint32_t y = tileY; y < endY; ++y) {
        uint8_t* to = Row(destination, destination->startY + y);
        for (uint32_t x = tileX; x < endX; ++x) {
          int64_t fromX;
          int64_t fromY;
          if (map(x, y, fromX, fromY) && fromX >= 0 && fromY >= 0 && fromX < sourceWidth &&
              fromY < sourceHeight) {
            MovePixel<kBits>(sourceRows[fromY], source->startX + static_cast<uint32_t>(fromX), to,
                             destination->startX + x);
          }
        }
      }
    }
  }
  return IMG_OK;
}

template <typename Map>
int MapPixelsAnyDepth(const ImageDescriptor* source, ImageDescriptor* destination, Map map) {
  switch (Bits(source)) {
    case 1:
      return MapPixels<1>(source, destination, map);
    case 8:
      return MapPixels<8>(source, destination, map);
    default:
      return MapPixels<24>(source, destination, map);
  }
}

// Up to 64 bits of a row from bit `at` on, the first in bit 63 and the rest zero. Reads only
// the bytes that hold them.
[[gnu::noinline]] uint64_t GetBitsAnywhere(const uint8_t* row, size_t at, uint32_t count) {
  const uint8_t* p = row + at / 8;
  const uint32_t shift = at % 8;
  unsigned __int128 held = 0;
  for (uint32_t i = 0; i < (shift + count + 7) / 8; ++i) {
    held |= static_cast<unsigned __int128>(p[i]) << (120 - 8 * i);
  }
  const auto bits = static_cast<uint64_t>(held >> (64 - shift));
  return count == 64 ? bits : bits & ~(~uint64_t{0} >> count);
}

// The same, a whole word on a byte boundary kept inline for the tiles' usual case.
inline uint64_t GetBits(const uint8_t* row, size_t at, uint32_t count) {
  if (at % 8 == 0 && count == 64) {
    uint64_t word;
    std::memcpy(&word, row + at / 8, 8);
    return __builtin_bswap64(word);
  }
  return GetBitsAnywhere(row, at, count);
}

// The top `count` (1 to 64) bits of `bits` into a row from bit `at` on; its other bits stay.
[[gnu::noinline]] void PutBitsAnywhere(uint8_t* row, size_t at, uint64_t bits, uint32_t count) {
  uint8_t* p = row + at / 8;
  const uint32_t shift = at % 8;
  const uint64_t mask = count == 64 ? ~uint64_t{0} : ~(~uint64_t{0} >> count);
  const unsigned __int128 held = (static_cast<unsigned __int128>(bits & mask) << 64) >> shift;
  const unsigned __int128 kept = (static_cast<unsigned __int128>(mask) << 64) >> shift;
  for (uint32_t i = 0; i < (shift + count + 7) / 8; ++i) {
    const auto value = static_cast<uint8_t>(held >> (120 - 8 * i));
    const auto taken = static_cast<uint8_t>(kept >> (120 - 8 * i));
    p[i] = static_cast<uint8_t>((p[i] & ~taken) | value);
  }
}

inline void PutBits(uint8_t* row, size_t at, uint64_t bits, uint32_t count) {
  if (at % 8 == 0 && count == 64) {
    const uint64_t word = __builtin_bswap64(bits);
    std::memcpy(row + at / 8, &word, 8);
    return;
  }
  PutBitsAnywhere(row, at, bits, count);
}

// Quarter turns of 1-bit areas in tiles of 64 x 64 bits: each source row's piece of the tile is
// one word, the words are transposed as a bit matrix, and each becomes a piece of a destination
// row. The row order within the tile makes the same transposition serve both directions.
[[gnu::noinline]] int QuarterTurnBits(bool counterClockwise, const ImageDescriptor* source,
                                      ImageDescriptor* destination) {
  constexpr uint32_t kTile = 64;
  const uint32_t width = AreaWidth(source);
  const uint32_t height = AreaHeight(source);
  // Rows lie bottom-up at a fixed distance.
  const uint8_t* sourceTop = Row(source, source->startY);
  const ptrdiff_t sourceStep = -static_cast<ptrdiff_t>(source->bytesPerRow);
  uint8_t* destinationTop = Row(destination, destination->startY);
  const ptrdiff_t destinationStep = -static_cast<ptrdiff_t>(destination->bytesPerRow);
  alignas(64) uint64_t tile[kTile];
  const auto transpose = ActiveRowKernels().transposeBits64;
  for (uint32_t y0 = 0; y0 < height; y0 += kTile) {
    const uint32_t rows = std::min(kTile, height - y0);
    // Source row y becomes destination column y (counter-clockwise) or height - 1 - y.
    const size_t column =
        size_t{destination->startX} + (counterClockwise ? y0 : height - y0 - rows);
    for (uint32_t x0 = 0; x0 < width; x0 += kTile) {
      const uint32_t columns = std::min(kTile, width - x0);
      for (uint32_t r = 0; r < rows; ++r) {
        const uint32_t y = counterClockwise ? y0 + r : y0 + rows - 1 - r;
        tile[r] = GetBits(sourceTop + sourceStep * static_cast<ptrdiff_t>(y),
                          size_t{source->startX} + x0, columns);
      }
      std::fill(tile + rows, tile + kTile, 0);
      transpose(tile);
      // Source column x becomes destination row width - 1 - x (counter-clockwise) or row x.
      for (uint32_t k = 0; k < columns; ++k) {
        const uint32_t x = x0 + k;
        const uint32_t y = counterClockwise ? width - 1 - x : x;
        PutBits(destinationTop + destinationStep * static_cast<ptrdiff_t>(y), column, tile[k],
                rows);
      }
    }
  }
  return IMG_OK;
}

// Sixteen rows of sixteen bytes into sixteen columns: row i of `in` becomes column i of `out`.
void TransposeBytes16(const uint8_t* in, size_t inStride, uint8_t* out, size_t outStride) {
#ifdef __SSE2__
  __m128i a[16];
  __m128i b[16];
  for (int i = 0; i < 16; ++i) {
    a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * inStride));
  }
  // Interleaving bytes, then pairs, fours and eights of rows i and i + 1, i + 2, i + 4, i + 8.
  for (int i = 0; i < 8; ++i) {
    b[2 * i] = _mm_unpacklo_epi8(a[2 * i], a[2 * i + 1]);
    b[2 * i + 1] = _mm_unpackhi_epi8(a[2 * i], a[2 * i + 1]);
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 2; ++j) {
      a[4 * i + 2 * j] = _mm_unpacklo_epi16(b[4 * i + j], b[4 * i + 2 + j]);
      a[4 * i + 2 * j + 1] = _mm_unpackhi_epi16(b[4 * i + j], b[4 * i + 2 + j]);
    }
  }
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 4; ++j) {
      b[8 * i + 2 * j] = _mm_unpacklo_epi32(a[8 * i + j], a[8 * i + 4 + j]);
      b[8 * i + 2 * j + 1] = _mm_unpackhi_epi32(a[8 * i + j], a[8 * i + 4 + j]);
    }
  }
  for (int j = 0; j < 8; ++j) {
    a[2 * j] = _mm_unpacklo_epi64(b[j], b[8 + j]);
    a[2 * j + 1] = _mm_unpackhi_epi64(b[j], b[8 + j]);
  }
  for (int i = 0; i < 16; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * outStride), a[i]);
  }
#else
  for (size_t i = 0; i < 16; ++i) {
    for (size_t j = 0; j < 16; ++j) {
      out[j * outStride + i] = in[i * inStride + j];
    }
  }
#endif
}

// Whole tile rows are copied with a length the compiler knows, which becomes vector moves
// rather than a string instruction and its start-up cost.
template <size_t kLength>
inline void CopyTileRow(uint8_t* to, const uint8_t* from, size_t length) {
  if (length == kLength) {
    std::memcpy(to, from, kLength);
  } else {
    std::memcpy(to, from, length);
  }
}

// A quarter turn of 8- or 24-bit pixels, a tile at a time: the tile's source rows are copied
// into a block, turned there, and its rows copied out to the destination. Reading a source
// column for each destination row, or writing one, would miss the cache on every pixel; the
// blocks stay in the first-level cache and the image is read and written in runs.
template <size_t kBytes>
void QuarterTurnTiles(bool counterClockwise, const ImageDescriptor* source,
                      ImageDescriptor* destination) {
  constexpr uint32_t kTile = 64;
  // Rows of three-byte pixels keep four bytes to spare for the transposition.
  constexpr size_t kStride = kTile * kBytes + (kBytes == 1 ? 0 : 4);
  alignas(64) uint8_t in[kTile * kStride];
  alignas(64) uint8_t out[kTile * kStride];
  const uint32_t width = AreaWidth(source);
  const uint32_t height = AreaHeight(source);
  const size_t sourceX = kBytes * size_t{source->startX};
  const size_t destinationX = kBytes * size_t{destination->startX};
  const auto transpose24 = ActiveRowKernels().transpose24;
  for (uint32_t y0 = 0; y0 < height; y0 += kTile) {
    const uint32_t rows = std::min(kTile, height - y0);
    // Source row y becomes destination column y (counter-clockwise) or height - 1 - y.
    const uint32_t column = counterClockwise ? y0 : height - y0 - rows;
    for (uint32_t x0 = 0; x0 < width; x0 += kTile) {
      const uint32_t columns = std::min(kTile, width - x0);
      for (uint32_t r = 0; r < rows; ++r) {
        // Counter-clockwise the rows keep their order in the destination columns, else they
        // are reversed.
        const uint32_t y = counterClockwise ? y0 + r : y0 + rows - 1 - r;
        CopyTileRow<kTile * kBytes>(in + r * kStride,
                                    Row(source, source->startY + y) + sourceX + kBytes * x0,
                                    kBytes * columns);
      }
      if (kBytes == 1 && rows == kTile && columns == kTile) {
        for (uint32_t r = 0; r < kTile; r += 16) {
          for (uint32_t k = 0; k < kTile; k += 16) {
            TransposeBytes16(in + r * kStride + k, kStride, out + k * kStride + r, kStride);
          }
        }
      } else if (kBytes == 3) {
        transpose24(in, kStride, out, kStride, rows, columns);
      } else {
        for (uint32_t r = 0; r < rows; ++r) {
          for (uint32_t k = 0; k < columns; ++k) {
            out[k * kStride + r] = in[r * kStride + k];
          }
        }
      }
      // Source column x becomes destination row width - 1 - x (counter-clockwise) or row x.
      for (uint32_t k = 0; k < columns; ++k) {
        const uint32_t x = x0 + k;
        uint8_t* to =
            Row(destination, destination->startY + (counterClockwise ? width - 1 - x : x));
        CopyTileRow<kTile * kBytes>(to + destinationX + kBytes * size_t{column}, out + k * kStride,
                                    kBytes * rows);
      }
    }
  }
}

// A half turn is each row reversed into the mirrored row.
int HalfTurn(const ImageDescriptor* source, ImageDescriptor* destination) {
  const uint32_t width = AreaWidth(source);
  const uint32_t height = AreaHeight(source);
  const int bits = Bits(source);
  std::vector<uint8_t> forward;
  std::vector<uint8_t> reversed;
  if (bits == 1) {
    try {
      forward.resize((static_cast<size_t>(width) + 7) / 8);
      reversed.resize(forward.size());
    } catch (const std::bad_alloc&) {
      return IMG_E_MEMORY;
    }
  }
  const auto reverseBits = ActiveRowKernels().reverseBits;
  const auto reverse8 = ActiveRowKernels().reverse8;
  const auto reverse24 = ActiveRowKernels().reverse24;
  // Areas of whole bytes reverse straight from row to row.
  const bool wholeBytes = source->startX % 8 == 0 && destination->startX % 8 == 0 && width % 8 == 0;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* from = Row(source, source->startY + height - 1 - y);
    uint8_t* to = Row(destination, destination->startY + y);
    if (bits == 1 && wholeBytes) {
      reverseBits(from + source->startX / 8, to + destination->startX / 8, width / 8);
    } else if (bits == 1) {
      GatherBits(from, source->startX, width, forward.data());
      const size_t n = forward.size();
      reverseBits(forward.data(), reversed.data(), n);
      // The padding bits of the last byte now lead; the reversed row starts behind them.
      const uint32_t pad = static_cast<uint32_t>(n * 8 - width);
      if (pad != 0) {
        GatherBits(reversed.data(), pad, width, forward.data());
        ScatterBits(forward.data(), width, to, destination->startX);
      } else {
        ScatterBits(reversed.data(), width, to, destination->startX);
      }
    } else if (bits == 8) {
      reverse8(from + source->startX, to + destination->startX, width);
    } else {
      reverse24(from + 3 * static_cast<size_t>(source->startX),
                to + 3 * static_cast<size_t>(destination->startX), width);
    }
  }
  return IMG_OK;
}

int RotateArea(double angle, const ImageDescriptor* source, ImageDescriptor* destination) {
  const int64_t w = AreaWidth(source);
  const int64_t h = AreaHeight(source);
  if ((angle == 90 || angle == 270) && Bits(source) == 1) {
    return QuarterTurnBits(angle == 90, source, destination);
  }
  if (angle == 90 ||
      angle == 270) {  // 90 is counter-clockwise: the top row becomes the left column
    if (Bits(source) == 8) {
      QuarterTurnTiles<1>(angle == 90, source, destination);
    } else {
      QuarterTurnTiles<3>(angle == 90, source, destination);
    }
    return IMG_OK;
  }
  if (angle == 180) {
    return HalfTurn(source, destination);
  }
  // Back-mapping about both centres; coordinates are doubled so the centres are whole numbers.
  const double radians = angle * std::acos(-1.0) / 180.0;
  const int64_t c = std::lround(std::cos(radians) * 32768);
  const int64_t s = std::lround(std::sin(radians) * 32768);
  const int64_t dw = AreaWidth(destination);
  const int64_t dh = AreaHeight(destination);
  return MapPixelsAnyDepth(source, destination,
                           [=](int64_t x, int64_t y, int64_t& sx, int64_t& sy) {
                             const int64_t u = 2 * x - (dw - 1);
                             const int64_t v = 2 * y - (dh - 1);
                             // Nearest pixel: floor((offset / 32768 + centre * 2) / 2 + 1/2).
                             sx = (u * c - v * s + (w - 1) * 32768 + 32768) >> 16;
                             sy = (u * s + v * c + (h - 1) * 32768 + 32768) >> 16;
                             return true;
                           });
}

}  // namespace

int RotateImage(double angle, ImageDescriptor* source, ImageDescriptor* destination) {
  int result = ValidatePair(source, destination, {1, 8, 24});
  if (result != IMG_OK) {
    return result;
  }
  if (!std::isfinite(angle)) {
    return IMG_E_VALUE;
  }
  angle = std::fmod(angle, 360.0);
  if (angle < 0) {
    angle += 360.0;
  }
  if (angle >= 360.0) {
    angle = 0;
  }
  if (angle == 0) {
    return CopyImage(source, destination);
  }
  const uint32_t w = AreaWidth(source);
  const uint32_t h = AreaHeight(source);
  if ((angle == 90 || angle == 270) &&
      (AreaWidth(destination) != h || AreaHeight(destination) != w)) {
    return IMG_E_RANGE;
  }
  if (angle == 180 && (AreaWidth(destination) != w || AreaHeight(destination) != h)) {
    return IMG_E_RANGE;
  }
  // Pixels are moved one by one, so a source that the destination overlaps is read from a copy.
  ImageDescriptor copy{};
  const ImageDescriptor* from = source;
  if (AreasShareMemory(source, destination)) {
    result = AllocImageInMemory(&copy, w, h, Bits(source));
    if (result == IMG_OK) {
      result = CopyImagePixels(source, &copy);
    }
    if (result != IMG_OK) {
      FreeImage(&copy);
      return result;
    }
    from = &copy;
  }
  result = RotateArea(angle, from, destination);
  FreeImage(&copy);
  if (result == IMG_OK) {
    CopyPalette(source, destination);
  }
  return result;
}

int RotateImage90(int direction, ImageDescriptor* source, ImageDescriptor* destination) {
  return RotateImage(direction != 0 ? 90.0 : -90.0, source, destination);
}

}  // namespace vlm::imaging
