#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <tuple>

#include "imaging/image_rows.h"
#include "imaging/imaging.h"
#include "tests/imaging/imaging_test_support.h"

namespace vlm::imaging {
namespace {

using testing::BottomUpRows;
using testing::DibSpec;

// The bitmap in a block of its own from malloc, as the scanner control hands a page over.
uint8_t* Block(const std::vector<uint8_t>& dib) {
  auto* block = static_cast<uint8_t*>(std::malloc(std::max<size_t>(dib.size(), 1)));
  std::memcpy(block, dib.data(), dib.size());
  return block;
}

void ExpectSameImage(const ImageDescriptor& a, const ImageDescriptor& b) {
  EXPECT_EQ(std::memcmp(a.bitmapInfo, b.bitmapInfo, sizeof(BitmapInfoHeader)), 0);
  EXPECT_EQ(a.colorCount, b.colorCount);
  EXPECT_EQ(a.imageFlags, b.imageFlags);
  EXPECT_EQ(a.bytesPerRow, b.bytesPerRow);
  EXPECT_EQ(std::tie(a.startX, a.startY, a.endX, a.endY),
            std::tie(b.startX, b.startY, b.endX, b.endY));
  const size_t table = 4 * size_t(detail::TableEntries(a.bitmapInfo->biBitCount));
  EXPECT_EQ(std::memcmp(a.palette, b.palette, table), 0);
  const size_t pixels = size_t(a.bytesPerRow) * size_t(a.bitmapInfo->biHeight);
  EXPECT_EQ(std::memcmp(a.buffer, b.buffer, pixels), 0);
}

TEST(AdoptPackedDib, MakesTheImageThatConversionMakes) {
  std::vector<uint32_t> ramp(256);
  for (uint32_t i = 0; i < 256; ++i) {
    ramp[i] = i * 0x010101;
  }
  struct Case {
    const char* name;
    DibSpec dib;
    bool takenOver;  // the block itself becomes the image
    size_t cut = 0;  // bytes missing at the end
  };
  const Case cases[] = {
      {"1 bit, black first",
       {1, kBiRgb, 10, 2, {}, {0, 0xFFFFFF}, BottomUpRows({{0xA0, 0x40}, {0x01, 0xFF}}, 4)},
       true},
      {"1 bit, reversed table", {1, kBiRgb, 3, 1, {}, {0xFFFFFF, 0}, {0xE0, 0, 0, 0}}, true},
      {"1 bit, table size left out",
       {1, kBiRgb, 3, 1, {}, {0, 0xFFFFFF}, {0x40, 0, 0, 0}, 0},
       true},
      {"8 bits, grey ramp",
       {8, kBiRgb, 3, 2, {}, ramp, BottomUpRows({{1, 2, 3}, {250, 251, 252}}, 4)},
       true},
      {"8 bits, colour table",
       {8, kBiRgb, 2, 1, {}, std::vector<uint32_t>(256, 0x123456), {9, 8, 0, 0}},
       true},
      {"24 bits",
       {24, kBiRgb, 2, 2, {}, {}, BottomUpRows({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}, 8)},
       true},
      // Other layouts are converted: a short table, a table before 24-bit pixels, top-down
      // rows, 4 bits, run-length data.
      {"8 bits, 16 entries",
       {8, kBiRgb, 2, 1, {}, std::vector<uint32_t>(16, 0x0000FF), {3, 15, 0, 0}},
       false},
      {"24 bits behind a table", {24, kBiRgb, 1, 1, {}, {0x111111, 0x222222}, {1, 2, 3, 0}}, false},
      {"top-down", {8, kBiRgb, 2, -2, {}, ramp, {9, 8, 0, 0, 7, 6, 0, 0}}, false},
      {"4 bits",
       {4, kBiRgb, 3, 1, {}, std::vector<uint32_t>(16, 0x808080), {0x1F, 0x70, 0, 0}},
       false},
      {"run-length", {8, kBiRle8, 4, 1, {}, ramp, {4, 7, 0, 1}}, false},
      // Too short for its pixels: both refuse it alike.
      {"cut short", {8, kBiRgb, 3, 2, {}, ramp, BottomUpRows({{1, 2, 3}, {4, 5, 6}}, 4)}, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> dib = testing::PackedDib(c.dib);
    // A scanner's resolution in the header: the conversion does not keep it.
    dib[24] = 0x23;
    dib[28] = 0x2E;
    const size_t size = dib.size() - c.cut;
    ImageDescriptor converted{};
    int expected = ImageFromPackedDib(dib.data(), size, &converted);
    uint8_t* block = Block(dib);
    ImageDescriptor adopted{};
    ASSERT_EQ(AdoptPackedDib(block, size, &adopted), expected);
    if (expected == IMG_OK) {
      ExpectSameImage(converted, adopted);
      EXPECT_EQ(reinterpret_cast<uint8_t*>(adopted.bitmapInfo) == block, c.takenOver);
    }
    FreeImage(&converted);
    FreeImage(&adopted);
  }
  // The block is taken in every case, even without an image to put it in.
  EXPECT_EQ(AdoptPackedDib(Block({1, 2, 3}), 3, nullptr), IMG_E_RANGE);
  ImageDescriptor none{};
  EXPECT_EQ(AdoptPackedDib(nullptr, 0, &none), IMG_E_RANGE);
}

TEST(GatherBits, ReadsEveryOffsetAndLengthLikeBitByBit) {
  std::mt19937 random(7);
  std::vector<uint8_t> row(40);
  for (auto& b : row) {
    b = uint8_t(random());
  }
  auto bit = [](const uint8_t* bytes, size_t k) { return (bytes[k / 8] >> (7 - k % 8)) & 1; };
  for (uint32_t start = 0; start < 20; ++start) {
    for (uint32_t count = 1; start + count <= row.size() * 8; count += count < 24 ? 1 : 17) {
      // Exactly sized, so that a write past the gathered bytes shows under ASan.
      std::vector<uint8_t> out((count + 7) / 8, 0xAA);
      detail::GatherBits(row.data(), start, count, out.data());
      for (uint32_t k = 0; k < out.size() * 8; ++k) {
        int expected = k < count ? bit(row.data(), start + k) : 0;
        ASSERT_EQ(bit(out.data(), k), expected) << start << " " << count << " " << k;
      }
    }
  }
}

}  // namespace
}  // namespace vlm::imaging
