// The image record, its memory and the whole-image functions: allocation, validation, copies,
// import of packed device-independent bitmaps and rotation.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <vector>

#include "imaging/image_rows.h"
#include "imaging/imaging.h"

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
    for (size_t i = 0; i < outBytes; ++i) {
      out[i] = EightBits(first, sourceBytes, i * 8 + shift);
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

namespace {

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

}  // namespace

int CopyImagePixels(ImageDescriptor* source, ImageDescriptor* destination) {
  int result = ValidatePair(source, destination, {1, 8, 24});
  if (result != IMG_OK) {
    return result;
  }
  int bits = Bits(source);
  uint32_t rows = std::min(AreaHeight(source), AreaHeight(destination));
  uint32_t columns = std::min(AreaWidth(source), AreaWidth(destination));
  // Overlapping areas of one buffer: read each row before anything overwrites it.
  bool lastRowFirst = std::less<const uint8_t*>()(Row(destination, destination->startY),
                                                  Row(source, source->startY));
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

}  // namespace vlm::imaging
