// Pixel operations over working areas: resize, grey conversion, threshold, single pixels,
// inversion and the colour expansion and reduction that colour-table images go through.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "imaging/image_rows.h"
#include "imaging/imaging.h"
#include "imaging/row_kernels.h"

namespace vlm::imaging {

using namespace detail;

namespace {

using Lut = std::array<uint8_t, 256>;

inline uint8_t GreyValue(uint32_t blue, uint32_t green, uint32_t red) {
  return static_cast<uint8_t>((59 * green + 30 * red + 11 * blue) / 100);
}

// An image of the library's own that is freed on every path.
class TempImage {
 public:
  TempImage() = default;
  TempImage(const TempImage&) = delete;
  TempImage& operator=(const TempImage&) = delete;
  ~TempImage() { FreeImage(&image_); }
  int Alloc(uint32_t width, uint32_t height, int bits) {
    return AllocImageInMemory(&image_, width, height, bits);
  }
  ImageDescriptor* get() { return &image_; }

 private:
  ImageDescriptor image_{};
};

// The whole image as its working area.
ImageDescriptor WholeView(const ImageDescriptor* image) {
  ImageDescriptor view = *image;
  SetImageArea(&view, 0, 0, static_cast<uint32_t>(Width(image)) - 1,
               static_cast<uint32_t>(Height(image)) - 1);
  return view;
}

// Hands each row pair of the common size of two validated areas to fn(from, to, columns);
// `from` and `to` point at the areas' first pixels and are either the same bytes or do not
// overlap. 1-bit rows are handed over byte-aligned and written back at the destination's bit
// position, leaving its other bits alone. Rows go bottom row first, in the order of their
// addresses, unless the destination overlaps the source from above: then top row first, so
// every source row is read before it is overwritten.
template <typename RowFn>
int ApplyRows(const ImageDescriptor* source, ImageDescriptor* destination, RowFn fn) {
  const int sourceBits = Bits(source);
  const int destinationBits = Bits(destination);
  const uint32_t rows = std::min(AreaHeight(source), AreaHeight(destination));
  const uint32_t columns = std::min(AreaWidth(source), AreaWidth(destination));
  const size_t sourceSpan = (static_cast<size_t>(columns) * sourceBits + 7) / 8;
  const size_t destinationSpan = (static_cast<size_t>(columns) * destinationBits + 7) / 8;
  const bool lastRowFirst = LastRowFirst(source, destination);
  // 1-bit areas that both start on a byte boundary are worked on where they lie; only a last
  // partial byte goes through a spare byte and is merged under a mask.
  const bool bytesAligned = sourceBits == 1 && destinationBits == 1 && source->startX % 8 == 0 &&
                            destination->startX % 8 == 0;
  const bool gather = sourceBits == 1 && !bytesAligned;
  const bool scatter = destinationBits == 1 && !bytesAligned;
  const uint32_t wholeColumns = bytesAligned ? columns & ~7u : columns;
  const uint32_t tailColumns = columns - wholeColumns;
  const size_t sourceOffset = static_cast<size_t>(source->startX) * sourceBits / 8;
  const size_t destinationOffset = static_cast<size_t>(destination->startX) * destinationBits / 8;
  std::vector<uint8_t> held;
  std::vector<uint8_t> bits;
  try {
    held.resize(sourceSpan);
    if (scatter) {
      bits.resize(destinationSpan);
    }
  } catch (const std::bad_alloc&) {
    return IMG_E_MEMORY;
  }
  // Each area's lowest row and its stride, read once: the compiler cannot tell that `fn` leaves
  // the descriptors alone.
  const uint8_t* const sourceBottom = Row(source, source->startY + rows - 1);
  uint8_t* const destinationBottom = Row(destination, destination->startY + rows - 1);
  const size_t sourceStride = source->bytesPerRow;
  const size_t destinationStride = destination->bytesPerRow;
  const uint32_t sourceStartX = source->startX;
  const uint32_t destinationStartX = destination->startX;
  std::less<const uint8_t*> less;
  for (uint32_t k = 0; k < rows; ++k) {
    const uint32_t up = lastRowFirst ? k : rows - 1 - k;  // rows above the lowest one
    const uint8_t* fromRow = sourceBottom + up * sourceStride;
    uint8_t* toRow = destinationBottom + up * destinationStride;
    const uint8_t* from;
    if (gather) {
      GatherBits(fromRow, sourceStartX, columns, held.data());
      from = held.data();
    } else {
      from = fromRow + sourceOffset;
    }
    if (scatter) {
      fn(from, bits.data(), columns);
      ScatterBits(bits.data(), columns, toRow, destinationStartX);
      continue;
    }
    uint8_t* to = toRow + destinationOffset;
    if (from != to && from != held.data() && less(from, to + destinationSpan) &&
        less(to, from + sourceSpan)) {
      std::memcpy(held.data(), from, sourceSpan);
      from = held.data();
    }
    fn(from, to, wholeColumns);
    if (tailColumns != 0) {
      const size_t last = wholeColumns / 8;
      const uint8_t in = from[last];
      uint8_t out = 0;
      fn(&in, &out, tailColumns);
      const uint8_t mask = static_cast<uint8_t>(0xFF00u >> tailColumns);
      to[last] = static_cast<uint8_t>((to[last] & ~mask) | (out & mask));
    }
  }
  return IMG_OK;
}

// The lookup table on 8-bit indices or on each byte of 24-bit pixels.
int ApplyLut(ImageDescriptor* source, ImageDescriptor* destination, const Lut& lut) {
  const size_t bytesPerPixel = static_cast<size_t>(Bits(source) / 8);
  bool identity = true;
  for (int i = 0; i < 256 && identity; ++i) {
    identity = lut[i] == i;
  }
  if (identity) {  // a grey source through its own ramp: the pixels stay as they are
    return CopyImagePixels(source, destination);
  }
  return ApplyRows(source, destination,
                   [&lut, bytesPerPixel](const uint8_t* from, uint8_t* to, uint32_t columns) {
                     const size_t n = columns * bytesPerPixel;
                     for (size_t i = 0; i < n; ++i) {
                       to[i] = lut[from[i]];
                     }
                   });
}

// 256 entries of blue, green, red from an image's table; entries beyond colorCount are black.
std::array<uint8_t, 256 * 3> TableColours(const ImageDescriptor* image) {
  std::array<uint8_t, 256 * 3> colours{};
  const uint32_t count =
      std::min({static_cast<uint32_t>(std::max(image->colorCount, 0)), TableCapacity(image), 256u});
  for (uint32_t i = 0; i < count; ++i) {
    std::memcpy(&colours[3 * i], image->palette + 4 * i, 3);
  }
  return colours;
}

bool IsColourTableImage(const ImageDescriptor* image) {
  return Bits(image) == 8 && (image->imageFlags & kImageFlagGrey) == 0;
}

// A lookup-table operation on an 8-bit image with a colour table: the pixels' colours are
// operated on in 24 bits and brought back with an optimised palette. The destination's whole
// image is reduced, since its table changes under every pixel.
template <typename RowFn>
int ThroughRgb(ImageDescriptor* source, ImageDescriptor* destination, RowFn operate24) {
  TempImage sourceRgb;
  int result = sourceRgb.Alloc(Width(source), Height(source), 24);
  if (result != IMG_OK) {
    return result;
  }
  ImageDescriptor sourceWhole = WholeView(source);
  result = ExpandToRgb(&sourceWhole, sourceRgb.get());
  if (result != IMG_OK) {
    return result;
  }
  TempImage destinationRgb;
  ImageDescriptor* target = sourceRgb.get();
  const bool samePixels =
      destination->buffer == source->buffer && destination->bitmapInfo == source->bitmapInfo;
  if (!samePixels) {
    result = destinationRgb.Alloc(Width(destination), Height(destination), 24);
    if (result != IMG_OK) {
      return result;
    }
    ImageDescriptor destinationWhole = WholeView(destination);
    result = ExpandToRgb(&destinationWhole, destinationRgb.get());
    if (result != IMG_OK) {
      return result;
    }
    target = destinationRgb.get();
  }
  ImageDescriptor from = *sourceRgb.get();
  SetImageArea(&from, source->startX, source->startY, source->endX, source->endY);
  ImageDescriptor to = *target;
  SetImageArea(&to, destination->startX, destination->startY, destination->endX, destination->endY);
  result = ApplyRows(&from, &to, operate24);
  if (result != IMG_OK) {
    return result;
  }
  ImageDescriptor whole = WholeView(target);
  ImageDescriptor destinationWhole = WholeView(destination);
  result = ReduceColors(256, &whole, &destinationWhole, kReduceNearest);
  destination->colorCount = destinationWhole.colorCount;
  destination->imageFlags = destinationWhole.imageFlags;
  return result;
}

}  // namespace

int GetPixelValue(ImageDescriptor* image, uint32_t x, uint32_t y) {
  if (image == nullptr || image->bitmapInfo == nullptr || image->buffer == nullptr) {
    return IMG_E_RANGE;
  }
  const int64_t width = Width(image);
  const int64_t height = Height(image);
  const int bits = Bits(image);
  if (width <= 0 || height <= 0 || x >= width || y >= height) {
    return IMG_E_RANGE;
  }
  if (bits != 1 && bits != 8 && bits != 24) {
    return IMG_E_BPP;
  }
  if (image->bytesPerRow < (static_cast<uint64_t>(width) * bits + 7) / 8) {
    return IMG_E_RANGE;
  }
  const uint8_t* row = Row(image, y);
  switch (bits) {
    case 1:
      return (row[x / 8] >> (7 - x % 8)) & 1;
    case 8:
      return row[x];
    default: {
      const uint8_t* pixel = row + 3 * static_cast<size_t>(x);
      return pixel[0] * 65536 + pixel[1] * 256 + pixel[2];
    }
  }
}

int ExpandToRgb(ImageDescriptor* source, ImageDescriptor* destination) {
  int result = ValidateImage(source, {8});
  if (result != IMG_OK) {
    return result;
  }
  result = ValidateImage(destination, {24});
  if (result != IMG_OK) {
    return result;
  }
  if (source->palette == nullptr || source->colorCount <= 0) {
    return IMG_E_RANGE;
  }
  const auto colours = TableColours(source);
  return ApplyRows(source, destination,
                   [&colours](const uint8_t* from, uint8_t* to, uint32_t columns) {
                     // Backwards, so a row widened in place never overwrites unread indices.
                     for (uint32_t i = columns; i-- > 0;) {
                       std::memcpy(to + 3 * static_cast<size_t>(i), &colours[3 * from[i]], 3);
                     }
                   });
}

int ConvertToGrey(ImageDescriptor* source, ImageDescriptor* destination) {
  int result = ValidateImage(source, {8, 24});
  if (result != IMG_OK) {
    return result;
  }
  result = ValidateImage(destination, {8, 24});
  if (result != IMG_OK) {
    return result;
  }
  if (Bits(destination) != 8) {
    return IMG_E_BPP;
  }
  if (Bits(source) == 24) {
    const auto grey24 = ActiveRowKernels().grey24;
    result = ApplyRows(source, destination,
                       [grey24](const uint8_t* from, uint8_t* to, uint32_t columns) {
                         grey24(from, to, columns);
                       });
  } else {
    const auto colours = TableColours(source);
    Lut lut;
    for (int i = 0; i < 256; ++i) {
      lut[i] = GreyValue(colours[3 * i], colours[3 * i + 1], colours[3 * i + 2]);
    }
    result = ApplyLut(source, destination, lut);
  }
  if (result == IMG_OK) {
    FillGreyRamp(destination);
  }
  return result;
}

int ThresholdImage(int threshold, ImageDescriptor* source, ImageDescriptor* destination) {
  int result = ValidatePair(source, destination, {8, 24});
  if (result != IMG_OK) {
    return result;
  }
  if (threshold < 0 || threshold > 255) {
    return IMG_E_VALUE;
  }
  const RowKernels& kernels = ActiveRowKernels();
  const uint16_t limit = static_cast<uint16_t>(3 * threshold);
  auto threshold24 = [limit, row = kernels.threshold24](const uint8_t* from, uint8_t* to,
                                                        uint32_t columns) {
    row(from, to, columns, limit);
  };
  if (Bits(source) == 24) {
    return ApplyRows(source, destination, threshold24);
  }
  if (IsColourTableImage(source)) {
    return ThroughRgb(source, destination, threshold24);
  }
  // The table v < t -> 0, else 255, as a comparison that vectorises.
  const uint8_t t = static_cast<uint8_t>(threshold);
  return ApplyRows(source, destination,
                   [t, row = kernels.threshold8](const uint8_t* from, uint8_t* to,
                                                 uint32_t columns) { row(from, to, columns, t); });
}

int InvertImage(ImageDescriptor* source, ImageDescriptor* destination) {
  int result = ValidatePair(source, destination, {1, 8, 24});
  if (result != IMG_OK) {
    return result;
  }
  // 255 - v is the complement of every byte, and of every bit of a 1-bit row.
  const int bits = Bits(source);
  const auto row = ActiveRowKernels().complement;
  auto complement = [bits, row](const uint8_t* from, uint8_t* to, uint32_t columns) {
    row(from, to, bits == 1 ? (columns + 7) / 8 : static_cast<size_t>(columns) * (bits / 8));
  };
  if (IsColourTableImage(source)) {
    return ThroughRgb(source, destination, [row](const uint8_t* from, uint8_t* to, uint32_t n) {
      row(from, to, 3 * static_cast<size_t>(n));
    });
  }
  return ApplyRows(source, destination, complement);
}

namespace {

// Which source pixel (area-relative) each destination pixel takes, from the step mask of the
// two lengths. Its set bits are bit 0 and bits j * n / m (rounded down) for j = 1 .. m - 1, n
// being the longer and m the shorter length: exactly where the accumulator of the mask passes
// its limit. Reducing keeps the source pixels at the set bits; enlarging moves on to the next
// source pixel at each set bit and repeats the last one in between.
std::vector<uint32_t> SourceIndices(uint32_t sourceLength, uint32_t destinationLength) {
  std::vector<uint32_t> indices(destinationLength, 0);
  // j * n / m stepped by whole and fractional parts, without a division per pixel.
  if (destinationLength < sourceLength) {
    const uint32_t whole = sourceLength / destinationLength;
    const uint32_t part = sourceLength % destinationLength;
    uint32_t index = 0;
    uint32_t fraction = 0;
    for (uint32_t j = 0; j < destinationLength; ++j) {
      indices[j] = index;
      index += whole;
      fraction += part;
      if (fraction >= destinationLength) {
        ++index;
        fraction -= destinationLength;
      }
    }
    return indices;
  }
  const uint32_t whole = destinationLength / sourceLength;
  const uint32_t part = destinationLength % sourceLength;
  uint32_t taken = 0;
  uint32_t nextSetBit = whole;
  uint32_t fraction = part;
  for (uint32_t i = 0; i < destinationLength; ++i) {
    if (taken + 1 < sourceLength && i == nextSetBit) {
      ++taken;
      nextSetBit += whole;
      fraction += part;
      if (fraction >= sourceLength) {
        ++nextSetBit;
        fraction -= sourceLength;
      }
    }
    indices[i] = taken;
  }
  return indices;
}

// Eight bytes to eight bits, the first byte into the highest bit: a bit is set when its byte is.
inline uint8_t PackNonZero(const uint8_t* bytes) {
  uint64_t v;
  std::memcpy(&v, bytes, 8);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // The high bit of each byte set when the byte is not 0 (no carry leaves a byte).
  const uint64_t nonZero = (((v & kLow7) + kLow7) | v) & kHigh;
  // Gathers the eight high bits, byte i landing on bit 63 - i; no two products share a bit.
  return static_cast<uint8_t>(((nonZero >> 7) * 0x8040201008040201ull) >> 56);
}

// For reducing 1-bit rows by bit extraction: for each whole byte of a destination row, the
// eight source bytes to read (kept inside the row) and the mask of its eight pixels in them.
// False when a byte's pixels lie too far apart for one word or a row is shorter than one.
bool PickWords(const ImageDescriptor* source, const std::vector<uint32_t>& indices,
               std::vector<uint32_t>& offsets, std::vector<uint64_t>& masks) {
  const size_t rowBytes = source->bytesPerRow;
  if (rowBytes < 8) {
    return false;
  }
  offsets.resize(indices.size() / 8);
  masks.resize(offsets.size());
  for (size_t b = 0; b < offsets.size(); ++b) {
    const size_t first = (size_t{source->startX} + indices[8 * b]) / 8;
    const size_t offset = std::min(first, rowBytes - 8);
    uint64_t mask = 0;
    for (size_t j = 0; j < 8; ++j) {
      const size_t bit = size_t{source->startX} + indices[8 * b + j] - 8 * offset;
      if (bit > 63) {
        return false;
      }
      mask |= uint64_t{1} << (63 - bit);
    }
    offsets[b] = static_cast<uint32_t>(offset);
    masks[b] = mask;
  }
  return true;
}

int ResizeInto(const ImageDescriptor* source, ImageDescriptor* destination) {
  const int bits = Bits(source);
  std::vector<uint32_t> offsets;  // the byte within a source row of each destination pixel
  std::vector<uint8_t> masks;     // and at one bit, its bit in that byte
  std::vector<uint8_t> picked;
  std::vector<uint32_t> rows;
  std::vector<uint8_t> bitRow;
  try {
    offsets = SourceIndices(AreaWidth(source), AreaWidth(destination));
    rows = SourceIndices(AreaHeight(source), AreaHeight(destination));
    bitRow.resize((offsets.size() + 7) / 8);
    if (bits == 1) {
      masks.resize(offsets.size());
      picked.resize(bitRow.size() * 8);  // whole groups of eight
    }
  } catch (const std::bad_alloc&) {
    return IMG_E_MEMORY;
  }
  // Reducing takes each source pixel once at most, which bit extraction can do a byte at a time.
  const auto pickBits = ActiveRowKernels().pickBits;
  std::vector<uint32_t> wordOffsets;
  std::vector<uint64_t> wordMasks;
  bool picking = false;
  if (bits == 1 && pickBits != nullptr && AreaWidth(destination) < AreaWidth(source)) {
    try {
      picking = PickWords(source, offsets, wordOffsets, wordMasks);
    } catch (const std::bad_alloc&) {
      return IMG_E_MEMORY;
    }
  }
  for (size_t x = 0; x < offsets.size(); ++x) {
    const uint32_t column = source->startX + offsets[x];
    if (bits == 1) {
      offsets[x] = column / 8;
      masks[x] = static_cast<uint8_t>(0x80u >> (column % 8));
    } else {
      offsets[x] = column * (bits / 8);
    }
  }
  const uint32_t width = AreaWidth(destination);
  const size_t destinationOffset = static_cast<size_t>(destination->startX) * bits / 8;
  const size_t span = static_cast<size_t>(width) * bits / 8;
  for (uint32_t y = 0; y < rows.size(); ++y) {
    uint8_t* to = Row(destination, destination->startY + y);
    if (y > 0 && rows[y] == rows[y - 1]) {  // a repeated source row: repeat the row just made
      const uint8_t* previous = Row(destination, destination->startY + y - 1);
      if (bits == 1) {
        GatherBits(previous, destination->startX, width, bitRow.data());
        ScatterBits(bitRow.data(), width, to, destination->startX);
      } else {
        std::memcpy(to + destinationOffset, previous + destinationOffset, span);
      }
      continue;
    }
    const uint8_t* from = Row(source, source->startY + rows[y]);
    switch (bits) {
      case 1:
        if (picking) {
          pickBits(from, wordOffsets.data(), wordMasks.data(), bitRow.data(), wordOffsets.size());
        }
        // The byte holding each taken pixel, masked to its bit, then eight of them to a byte.
        for (uint32_t x = picking ? 8 * static_cast<uint32_t>(wordOffsets.size()) : 0; x < width;
             ++x) {
          picked[x] = from[offsets[x]] & masks[x];
        }
        for (uint32_t x = picking ? 8 * static_cast<uint32_t>(wordOffsets.size()) : 0; x < width;
             x += 8) {
          bitRow[x / 8] = PackNonZero(&picked[x]);
        }
        ScatterBits(bitRow.data(), width, to, destination->startX);
        break;
      case 8:
        for (uint32_t x = 0; x < width; ++x) {
          to[destinationOffset + x] = from[offsets[x]];
        }
        break;
      default:
        for (uint32_t x = 0; x < width; ++x) {
          std::memcpy(to + destinationOffset + 3 * static_cast<size_t>(x), from + offsets[x], 3);
        }
        break;
    }
  }
  return IMG_OK;
}

}  // namespace

int ResizeImage(ImageDescriptor* source, ImageDescriptor* destination) {
  int result = ValidatePair(source, destination, {1, 8, 24});
  if (result != IMG_OK) {
    return result;
  }
  if (AreasShareMemory(source, destination)) {
    TempImage scratch;
    result = scratch.Alloc(AreaWidth(destination), AreaHeight(destination), Bits(source));
    if (result == IMG_OK) {
      result = ResizeInto(source, scratch.get());
    }
    if (result == IMG_OK) {
      result = CopyImagePixels(scratch.get(), destination);
    }
  } else {
    result = ResizeInto(source, destination);
  }
  if (result == IMG_OK) {
    CopyPalette(source, destination);
  }
  return result;
}

namespace {

// Colours of the reduction are blue, green, red like the table entries.
struct Colour {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
};

inline uint32_t Key(Colour c) {
  return uint32_t{c.blue} | (uint32_t{c.green} << 8) | (uint32_t{c.red} << 16);
}

// 5 bits per channel.
inline uint32_t Bin(uint32_t blue, uint32_t green, uint32_t red) {
  return ((red >> 3) << 10) | ((green >> 3) << 5) | (blue >> 3);
}

// The search tables live on between reductions, so pages of one run reuse their memory; the
// lock of ReduceColors guards them.
struct ReduceTables {
  std::vector<uint32_t> histogram = std::vector<uint32_t>(32768);
  std::vector<uint64_t> sums = std::vector<uint64_t>(3 * 32768);
  std::vector<uint16_t> tree = std::vector<uint16_t>(32768);  // nearest entry per bin
  std::vector<uint32_t> cacheKeys = std::vector<uint32_t>(65536);
  std::vector<uint8_t> cacheValues = std::vector<uint8_t>(65536);
};

std::mutex& ReduceLock() {
  static std::mutex lock;
  return lock;
}

ReduceTables& Tables() {
  static ReduceTables tables;
  return tables;
}

// Open-addressing set of up to 257 distinct colours: a page with few colours keeps them all.
class ExactColours {
 public:
  // False once more than `limit` colours were seen.
  bool Add(uint32_t key, int limit) {
    uint32_t slot = Hash(key);
    while (keys_[slot] != 0) {
      if (keys_[slot] == key + 1) {
        return true;
      }
      slot = (slot + 1) & (kSlots - 1);
    }
    if (count_ >= limit) {
      return false;
    }
    keys_[slot] = key + 1;
    values_[slot] = static_cast<uint8_t>(count_);
    colours_[count_++] = key;
    return true;
  }
  int Find(uint32_t key) const {
    uint32_t slot = Hash(key);
    while (keys_[slot] != 0) {
      if (keys_[slot] == key + 1) {
        return values_[slot];
      }
      slot = (slot + 1) & (kSlots - 1);
    }
    return -1;
  }
  int count() const { return count_; }
  uint32_t colour(int i) const { return colours_[i]; }

 private:
  static constexpr uint32_t kSlots = 1024;
  static uint32_t Hash(uint32_t key) { return (key * 2654435761u) >> 22; }
  std::array<uint32_t, kSlots> keys_{};
  std::array<uint8_t, kSlots> values_{};
  std::array<uint32_t, 256> colours_{};
  int count_ = 0;
};

// Median cut over the 5-bit histogram: the most populous box is split at the median of its
// longest side until there are enough boxes; each box's colour is the mean of its pixels.
int MedianCut(ReduceTables& tables, int colours, std::array<Colour, 256>& palette) {
  struct Box {
    int lo[3];
    int hi[3];
    uint64_t count;
  };
  // Channel 0 red, 1 green, 2 blue.
  auto binOf = [](const int c[3]) { return (c[0] << 10) | (c[1] << 5) | c[2]; };
  auto shrink = [&](Box& box) {
    int lo[3] = {31, 31, 31};
    int hi[3] = {0, 0, 0};
    box.count = 0;
    int c[3];
    for (c[0] = box.lo[0]; c[0] <= box.hi[0]; ++c[0]) {
      for (c[1] = box.lo[1]; c[1] <= box.hi[1]; ++c[1]) {
        for (c[2] = box.lo[2]; c[2] <= box.hi[2]; ++c[2]) {
          uint32_t n = tables.histogram[binOf(c)];
          if (n != 0) {
            box.count += n;
            for (int a = 0; a < 3; ++a) {
              lo[a] = std::min(lo[a], c[a]);
              hi[a] = std::max(hi[a], c[a]);
            }
          }
        }
      }
    }
    if (box.count != 0) {
      std::copy(lo, lo + 3, box.lo);
      std::copy(hi, hi + 3, box.hi);
    }
  };
  std::vector<Box> boxes;
  boxes.push_back(Box{{0, 0, 0}, {31, 31, 31}, 0});
  shrink(boxes[0]);
  while (static_cast<int>(boxes.size()) < colours) {
    int pick = -1;
    for (int i = 0; i < static_cast<int>(boxes.size()); ++i) {
      const Box& b = boxes[i];
      bool splittable = b.hi[0] > b.lo[0] || b.hi[1] > b.lo[1] || b.hi[2] > b.lo[2];
      if (splittable && (pick < 0 || b.count > boxes[pick].count)) {
        pick = i;
      }
    }
    if (pick < 0) {
      break;
    }
    Box box = boxes[pick];
    int axis = 0;
    for (int a = 1; a < 3; ++a) {
      if (box.hi[a] - box.lo[a] > box.hi[axis] - box.lo[axis]) {
        axis = a;
      }
    }
    uint64_t slices[32] = {};
    int c[3];
    for (c[0] = box.lo[0]; c[0] <= box.hi[0]; ++c[0]) {
      for (c[1] = box.lo[1]; c[1] <= box.hi[1]; ++c[1]) {
        for (c[2] = box.lo[2]; c[2] <= box.hi[2]; ++c[2]) {
          slices[c[axis]] += tables.histogram[binOf(c)];
        }
      }
    }
    int cut = box.lo[axis];
    uint64_t running = slices[cut];
    while (cut < box.hi[axis] - 1 && running * 2 < box.count) {
      running += slices[++cut];
    }
    Box low = box;
    Box high = box;
    low.hi[axis] = cut;
    high.lo[axis] = cut + 1;
    shrink(low);
    shrink(high);
    boxes[pick] = low;
    boxes.push_back(high);
  }
  int made = 0;
  for (const Box& box : boxes) {
    if (box.count == 0) {
      continue;
    }
    uint64_t sum[3] = {0, 0, 0};  // blue, green, red
    int c[3];
    for (c[0] = box.lo[0]; c[0] <= box.hi[0]; ++c[0]) {
      for (c[1] = box.lo[1]; c[1] <= box.hi[1]; ++c[1]) {
        for (c[2] = box.lo[2]; c[2] <= box.hi[2]; ++c[2]) {
          uint32_t bin = binOf(c);
          for (int k = 0; k < 3; ++k) {
            sum[k] += tables.sums[3 * bin + k];
          }
        }
      }
    }
    palette[made++] =
        Colour{static_cast<uint8_t>(sum[0] / box.count), static_cast<uint8_t>(sum[1] / box.count),
               static_cast<uint8_t>(sum[2] / box.count)};
  }
  return made;
}

int Nearest(const std::array<Colour, 256>& palette, int count, int blue, int green, int red) {
  int best = 0;
  int bestDistance = std::numeric_limits<int>::max();
  for (int i = 0; i < count; ++i) {
    int db = palette[i].blue - blue;
    int dg = palette[i].green - green;
    int dr = palette[i].red - red;
    int distance = db * db + dg * dg + dr * dr;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = i;
      if (distance == 0) {
        break;
      }
    }
  }
  return best;
}

}  // namespace

int ReduceColors(int colors, ImageDescriptor* source, ImageDescriptor* destination, int mode) {
  int result = ValidateImage(source, {24});
  if (result != IMG_OK) {
    return result;
  }
  result = ValidateImage(destination, {8});
  if (result != IMG_OK) {
    return result;
  }
  if (destination->palette == nullptr) {
    return IMG_E_RANGE;
  }
  if (colors < 2 || colors > 256 || mode < kReduceTree || mode > kReduceNearestDither) {
    return IMG_E_VALUE;
  }
  colors = static_cast<int>(std::min<uint32_t>(colors, TableCapacity(destination)));

  std::lock_guard<std::mutex> hold(ReduceLock());
  ReduceTables& tables = Tables();
  const uint32_t rows = std::min(AreaHeight(source), AreaHeight(destination));
  const uint32_t columns = std::min(AreaWidth(source), AreaWidth(destination));
  auto sourcePixels = [&](uint32_t y) {
    return Row(source, source->startY + y) + 3 * static_cast<size_t>(source->startX);
  };

  // The palette: every colour when there are few enough, else a median cut.
  std::array<Colour, 256> palette{};
  int count = 0;
  auto exact = std::make_unique<ExactColours>();
  bool isExact = true;
  for (uint32_t y = 0; y < rows && isExact; ++y) {
    const uint8_t* p = sourcePixels(y);
    for (uint32_t x = 0; x < columns; ++x, p += 3) {
      if (!exact->Add(Key(Colour{p[0], p[1], p[2]}), colors)) {
        isExact = false;
        break;
      }
    }
  }
  if (isExact) {
    count = exact->count();
    for (int i = 0; i < count; ++i) {
      uint32_t key = exact->colour(i);
      palette[i] = Colour{static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8),
                          static_cast<uint8_t>(key >> 16)};
    }
  } else {
    std::fill(tables.histogram.begin(), tables.histogram.end(), 0);
    std::fill(tables.sums.begin(), tables.sums.end(), 0);
    for (uint32_t y = 0; y < rows; ++y) {
      const uint8_t* p = sourcePixels(y);
      for (uint32_t x = 0; x < columns; ++x, p += 3) {
        uint32_t bin = Bin(p[0], p[1], p[2]);
        ++tables.histogram[bin];
        tables.sums[3 * bin] += p[0];
        tables.sums[3 * bin + 1] += p[1];
        tables.sums[3 * bin + 2] += p[2];
      }
    }
    count = MedianCut(tables, colors, palette);
  }
  if (count == 0) {  // an area always has a pixel, but keep the table valid regardless
    count = 1;
  }

  // The search tables are cleared on first use only: an exact palette rarely needs them.
  bool treeCleared = false;
  bool cacheCleared = false;
  const bool useTree = mode == kReduceTree || mode == kReduceTreeDither;
  auto lookup = [&](int blue, int green, int red) -> uint8_t {
    if (isExact) {
      int index = exact->Find(Key(Colour{static_cast<uint8_t>(blue), static_cast<uint8_t>(green),
                                         static_cast<uint8_t>(red)}));
      if (index >= 0) {
        return static_cast<uint8_t>(index);
      }
    }
    if (useTree) {
      if (!treeCleared) {
        std::fill(tables.tree.begin(), tables.tree.end(), 0xFFFF);
        treeCleared = true;
      }
      uint32_t bin = Bin(blue, green, red);
      if (tables.tree[bin] == 0xFFFF) {
        tables.tree[bin] = static_cast<uint16_t>(
            Nearest(palette, count, (blue & 0xF8) | 4, (green & 0xF8) | 4, (red & 0xF8) | 4));
      }
      return static_cast<uint8_t>(tables.tree[bin]);
    }
    uint32_t key = Key(
        Colour{static_cast<uint8_t>(blue), static_cast<uint8_t>(green), static_cast<uint8_t>(red)});
    if (!cacheCleared) {
      std::fill(tables.cacheKeys.begin(), tables.cacheKeys.end(), 0);
      cacheCleared = true;
    }
    uint32_t slot = (key * 2654435761u) >> 16;
    if (tables.cacheKeys[slot] != key + 1) {
      tables.cacheKeys[slot] = key + 1;
      tables.cacheValues[slot] = static_cast<uint8_t>(Nearest(palette, count, blue, green, red));
    }
    return tables.cacheValues[slot];
  };

  const bool dither = mode == kReduceTreeDither || mode == kReduceNearestDither;
  std::vector<int> errors;  // two rows of blue, green, red errors (x16), one pixel of margin
  if (dither) {
    errors.assign(2 * 3 * (static_cast<size_t>(columns) + 2), 0);
  }
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* from = sourcePixels(y);
    uint8_t* to = Row(destination, destination->startY + y) + destination->startX;
    if (!dither) {
      for (uint32_t x = 0; x < columns; ++x, from += 3) {
        to[x] = lookup(from[0], from[1], from[2]);
      }
      continue;
    }
    // Floyd-Steinberg: 7/16 right, 3/16 below left, 5/16 below, 1/16 below right.
    int* current = &errors[(y % 2) * 3 * (columns + 2)];
    int* next = &errors[((y + 1) % 2) * 3 * (columns + 2)];
    std::fill(next, next + 3 * (columns + 2), 0);
    for (uint32_t x = 0; x < columns; ++x, from += 3) {
      int wanted[3];
      for (int k = 0; k < 3; ++k) {
        wanted[k] = std::clamp(from[k] + current[3 * (x + 1) + k] / 16, 0, 255);
      }
      uint8_t index = lookup(wanted[0], wanted[1], wanted[2]);
      to[x] = index;
      const uint8_t got[3] = {palette[index].blue, palette[index].green, palette[index].red};
      for (int k = 0; k < 3; ++k) {
        int error = wanted[k] - got[k];
        current[3 * (x + 2) + k] += error * 7;
        next[3 * x + k] += error * 3;
        next[3 * (x + 1) + k] += error * 5;
        next[3 * (x + 2) + k] += error;
      }
    }
  }

  for (int i = 0; i < count; ++i) {
    uint8_t* entry = destination->palette + 4 * i;
    entry[0] = palette[i].blue;
    entry[1] = palette[i].green;
    entry[2] = palette[i].red;
    entry[3] = 0;
  }
  destination->colorCount = count;
  destination->imageFlags &= ~kImageFlagGrey;
  return IMG_OK;
}

}  // namespace vlm::imaging
