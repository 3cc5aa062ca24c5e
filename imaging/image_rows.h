// Small helpers shared by the descriptor and operation files: row addressing in the bottom-up
// layout and the working-area geometry. Not part of the public interface.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "imaging/imaging.h"

namespace vlm::imaging::detail {

inline int32_t Width(const ImageDescriptor* image) {
  return image->bitmapInfo->biWidth;
}
inline int32_t Height(const ImageDescriptor* image) {
  return image->bitmapInfo->biHeight;
}
inline int Bits(const ImageDescriptor* image) {
  return image->bitmapInfo->biBitCount;
}

// Row y counted from the top of the image.
inline uint8_t* Row(const ImageDescriptor* image, uint32_t y) {
  return image->buffer +
         static_cast<size_t>(Height(image) - 1 - static_cast<int32_t>(y)) * image->bytesPerRow;
}

inline uint32_t AreaWidth(const ImageDescriptor* image) {
  return image->endX - image->startX + 1;
}
inline uint32_t AreaHeight(const ImageDescriptor* image) {
  return image->endY - image->startY + 1;
}

inline uint32_t RowBytes(uint64_t width, int bits) {
  return static_cast<uint32_t>(((width * static_cast<uint64_t>(bits) + 31) / 8) & ~uint64_t{3});
}

// 2^bits entries for depths with a colour table, none otherwise.
inline uint32_t TableEntries(int bits) {
  return bits < 16 ? (1u << bits) : 0u;
}

// How many entries the image's table can hold.
inline uint32_t TableCapacity(const ImageDescriptor* image) {
  uint32_t used = image->bitmapInfo->biClrUsed;
  return used != 0 ? used : TableEntries(Bits(image));
}

// First and one-past-last byte of the rows an area touches.
inline std::pair<const uint8_t*, const uint8_t*> AreaBytes(const ImageDescriptor* image) {
  return {Row(image, image->endY), Row(image, image->startY) + image->bytesPerRow};
}

inline bool AreasShareMemory(const ImageDescriptor* a, const ImageDescriptor* b) {
  auto [aLow, aHigh] = AreaBytes(a);
  auto [bLow, bHigh] = AreaBytes(b);
  std::less<const uint8_t*> less;
  return less(aLow, bHigh) && less(bLow, aHigh);
}

// Whether a row-by-row pass from source to destination area should start at the areas' last
// (lowest) row: in the order of the addresses, which memory prefetching follows best, unless
// the areas share memory and the destination lies above the source, where only the top row
// first reads every source row before it is overwritten.
inline bool LastRowFirst(const ImageDescriptor* source, const ImageDescriptor* destination) {
  return !AreasShareMemory(source, destination) ||
         !std::less<const uint8_t*>()(Row(source, source->startY),
                                      Row(destination, destination->startY));
}

// Validates both images with the same accepted depths and requires equal depths.
int ValidatePair(ImageDescriptor* source, ImageDescriptor* destination,
                 std::initializer_list<int> accepted);

uint8_t GreyStep(int bits);
void FillGreyRamp(ImageDescriptor* image);

// Gathers `count` bits starting at bit `startBit` of `row` into a byte-aligned row.
void GatherBits(const uint8_t* row, uint32_t startBit, uint32_t count, uint8_t* out);
// Writes `count` bits of the byte-aligned `bits` at bit `startBit` of `row`, leaving the other
// bits of the row as they are.
void ScatterBits(const uint8_t* bits, uint32_t count, uint8_t* row, uint32_t startBit);

}  // namespace vlm::imaging::detail
