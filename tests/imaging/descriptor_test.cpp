/*
 * Checks the image descriptor core. AllocImage lays out the header, colour table and bottom-up
 * pixel rows in one block, and FreeImage and ZeroDescriptor clear a descriptor. Copies act as
 * views sharing the buffer, while the area setters pick the part that later calls work on.
 * ValidateImage, the palette helpers, CopyImage and RotateImage are checked pixel by pixel through
 * Pixel, which reads top-row-first coordinates. Conversions from packed DIBs (run-length rows
 * included) and from Surface bitmaps, palette creation and DrawImage complete the set, and every
 * refusal must leave the descriptor all zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/row_kernels.h"
#include "imaging/surface.h"
#include "tests/imaging/imaging_test_support.h"

namespace vlm::imaging {
namespace {

using testing::FillPattern;
using testing::OwnedImage;
using testing::Pixel;
using testing::Pixels;
using testing::SetPixel;

// Compares every byte, so a refusal that leaves even one byte of the 0xAB, 0x5C or 0x77 fill
// fails.
bool IsZeroed(const ImageDescriptor& d) {
  ImageDescriptor zero{};
  return std::memcmp(&d, &zero, sizeof d) == 0;
}

// expectBytesPerRow is the row size after rounding up to a multiple of 4. expectEntries is the
// colour-table length, 0 for 16 and 24 bits.
struct AllocCase {
  uint32_t width;
  uint32_t height;
  int bits;
  int expectBits;
  uint32_t expectBytesPerRow;
  uint32_t expectEntries;
};

TEST(AllocImage, HeaderTableAndRowsFollowTheBitmapLayout) {
  // Worked rows: 33 one-bit pixels take 5 bytes, padded to 8. 5 pixels asked at 4 bits are stored
  // at 8 bits, 5 bytes padded to 8, with 256 entries. 5 pixels at 16 bits take 10 bytes, padded to
  // 12. 2480 one-bit pixels take 310 bytes, padded to 312.
  const AllocCase cases[] = {
      {1, 3, 1, 1, 4, 2},   {33, 2, 1, 1, 8, 2},   {32, 1, 1, 1, 4, 2},
      {5, 2, 4, 8, 8, 256}, {3, 2, 8, 8, 4, 256},  {5, 1, 16, 16, 12, 0},
      {1, 1, 24, 24, 4, 0}, {5, 3, 24, 24, 16, 0}, {2480, 2, 1, 1, 312, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                 std::to_string(c.bits));
    ImageDescriptor d{};
    ASSERT_EQ(AllocImage(&d, c.width, c.height, c.bits), IMG_OK);
    const BitmapInfoHeader& h = *d.bitmapInfo;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, static_cast<int32_t>(c.width));
    EXPECT_EQ(h.biHeight, static_cast<int32_t>(c.height));
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, c.expectBits);
    EXPECT_EQ(h.biCompression, 0u);
    EXPECT_EQ(d.bytesPerRow, c.expectBytesPerRow);
    // The image size is one padded row times the height.
    EXPECT_EQ(h.biSizeImage, c.expectBytesPerRow * c.height);
    EXPECT_EQ(h.biClrUsed, c.expectEntries);
    EXPECT_EQ(h.biClrImportant, c.expectEntries);
    EXPECT_EQ(d.colorCount, static_cast<int32_t>(c.expectEntries));
    // One block: header, table right behind it, pixels right behind the table.
    EXPECT_EQ(d.palette, reinterpret_cast<uint8_t*>(d.bitmapInfo) + 40);
    // Four bytes per entry, so a 1-bit image's pixels start 8 bytes after the table.
    EXPECT_EQ(d.buffer, d.palette + 4 * c.expectEntries);
    EXPECT_EQ(d.dibSection, nullptr);
    EXPECT_EQ(d.startX, 0u);
    EXPECT_EQ(d.startY, 0u);
    EXPECT_EQ(d.endX, c.width - 1);
    // The area starts as the whole image.
    EXPECT_EQ(d.endY, c.height - 1);
    // Every depth except 24 starts with flag value 1, including 16 bits, which has no table.
    EXPECT_EQ(d.imageFlags, c.expectBits == 24 ? 0u : 1u);
    FreeImage(&d);
  }
}

TEST(AllocImage, FillsTheGreyRampOfItsDepth) {
  OwnedImage one(4, 4, 1);
  // Entry 0 is black and entry 1 white, and the fourth byte of each entry is zero.
  EXPECT_EQ(one->palette[0], 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(one->palette[4 + i], 255);
  }
  EXPECT_EQ(one->palette[7], 0);
  // 4 bits are stored at 8, so the ramp has 256 entries.
  OwnedImage eight(4, 4, 4);
  for (int i = 0; i < 256; ++i) {
    const uint8_t* e = eight->palette + 4 * i;
    ASSERT_TRUE(e[0] == i && e[1] == i && e[2] == i && e[3] == 0) << "entry " << i;
  }
  EXPECT_EQ(IsGreyPalette(eight.get()), 1);
}

TEST(AllocImage, RefusesBadArgumentsWithAZeroedDescriptor) {
  struct {
    uint32_t width, height;
    int bits;
    int expect;
  } cases[] = {
      {10, 10, 32, IMG_E_BPP},
      {10, 10, 2, IMG_E_BPP},
      {10, 10, 0, IMG_E_BPP},
      {0, 10, 8, IMG_E_RANGE},
      {10, 0, 24, IMG_E_RANGE},
      {0x80000000u, 1, 8, IMG_E_RANGE},
      // More pixel bytes than the header can state.
      {70000, 70000, 24, IMG_E_MEMORY},
  };
  for (const auto& c : cases) {
    ImageDescriptor d;
    // The 0xAB fill shows the refusal clears the descriptor rather than leaving it untouched.
    std::memset(&d, 0xAB, sizeof d);
    EXPECT_EQ(AllocImage(&d, c.width, c.height, c.bits), c.expect) << c.width << " " << c.bits;
    EXPECT_TRUE(IsZeroed(d));
  }
}

// With 4 rows, buffer row 0 is Pixel's row 3, and Pixel's row 0 lies 3 rows into the buffer.
TEST(AllocImage, RowsAreStoredBottomUp) {
  OwnedImage image(3, 4, 8);
  image->buffer[0] = 42;  // first byte of the block's pixels is the bottom-left pixel
  EXPECT_EQ(Pixel(image.d, 0, 3), 42u);
  SetPixel(image.d, 2, 0, 7);
  EXPECT_EQ(image->buffer[3 * image->bytesPerRow + 2], 7);
}

// A freed descriptor is all zero, so freeing it again, or freeing nullptr, must do nothing.
TEST(FreeImage, TwiceIsHarmlessAndZeroes) {
  ImageDescriptor d{};
  ASSERT_EQ(AllocImage(&d, 8, 8, 8), IMG_OK);
  FreeImage(&d);
  EXPECT_TRUE(IsZeroed(d));
  FreeImage(&d);
  EXPECT_TRUE(IsZeroed(d));
  FreeImage(nullptr);
}

TEST(Descriptor, CopyIsASecondViewAndAreaSettersStoreCorners) {
  OwnedImage image(10, 5, 8);
  ImageDescriptor view;
  // The view is byte for byte the same descriptor, buffer pointer included, so only OwnedImage
  // frees the block.
  CopyDescriptor(image.get(), &view);
  EXPECT_EQ(std::memcmp(&view, image.get(), sizeof view), 0);
  // SetImageArea returns the descriptor it changed and leaves the buffer pointer alone.
  EXPECT_EQ(SetImageArea(&view, 1, 2, 3, 4), &view);
  EXPECT_EQ(view.startX, 1u);
  EXPECT_EQ(view.endY, 4u);
  EXPECT_EQ(view.buffer, image->buffer);
  // ImageRect is read as left, top, right, bottom, landing in startX, startY, endX and endY.
  ImageRect rect{2, 1, 8, 3};
  SetImageAreaFromRect(&rect, &view);
  EXPECT_EQ(view.startX, 2u);
  EXPECT_EQ(view.startY, 1u);
  EXPECT_EQ(view.endX, 8u);
  EXPECT_EQ(view.endY, 3u);
  ZeroDescriptor(&view);
  EXPECT_TRUE(IsZeroed(view));
}

TEST(ValidateImage, SwapsReversedCorners) {
  OwnedImage image(10, 10, 8);
  // Corners are given as (7, 8) to (2, 1). ValidateImage swaps each pair so that start is the
  // smaller one, and still reports IMG_OK.
  SetImageArea(image.get(), 7, 8, 2, 1);
  // The braces list the depths the caller accepts.
  EXPECT_EQ(ValidateImage(image.get(), {8}), IMG_OK);
  EXPECT_EQ(image->startX, 2u);
  EXPECT_EQ(image->endX, 7u);
  EXPECT_EQ(image->startY, 1u);
  EXPECT_EQ(image->endY, 8u);
}

// In a 40 by 20 image, endX 40 is one past the last column, and 39 bytes are one short of 40
// eight-bit pixels. A null header counts as a range fault, not a buffer fault, and 24 bits lie
// outside the accepted {1, 8}.
TEST(ValidateImage, ReportsEachFaultWithItsCode) {
  struct Case {
    const char* name;
    void (*spoil)(ImageDescriptor&);
    int bits;
    int expect;
  } cases[] = {
      {"fine", [](ImageDescriptor&) {}, 8, IMG_OK},
      {"null buffer", [](ImageDescriptor& d) { d.buffer = nullptr; }, 8, IMG_E_BUFFER},
      {"null header", [](ImageDescriptor& d) { d.bitmapInfo = nullptr; }, 8, IMG_E_RANGE},
      {"endX at width", [](ImageDescriptor& d) { d.endX = 40; }, 8, IMG_E_RANGE},
      {"endY at height", [](ImageDescriptor& d) { d.endY = 20; }, 8, IMG_E_RANGE},
      {"short rows", [](ImageDescriptor& d) { d.bytesPerRow = 39; }, 8, IMG_E_RANGE},
      // A 1-bit row of 40 pixels needs all of its 5 bytes.
      {"short 1-bit rows", [](ImageDescriptor& d) { d.bytesPerRow = 4; }, 1, IMG_E_RANGE},
      {"compressed", [](ImageDescriptor& d) { d.bitmapInfo->biCompression = 1; }, 8,
       IMG_E_COMPRESSED_DIB},
      {"depth not accepted", [](ImageDescriptor&) {}, 24, IMG_E_BPP},
  };
  for (const auto& c : cases) {
    // Each case spoils a copy of the descriptor, so OwnedImage still frees an intact one.
    OwnedImage image(40, 20, c.bits);
    ImageDescriptor view = image.d;
    c.spoil(view);
    EXPECT_EQ(ValidateImage(&view, {1, 8}), c.expect) << c.name;
  }
}

// A 1-bit row of 40000 pixels passes, but 40000 at 8 bits fails. Narrowing the 8-bit area to 32768
// pixels passes, and 33000 rows fail, so the 8-bit limits lie in between while 1 bit allows more
// width.
TEST(ValidateImage, AreaLimitsDependOnDepth) {
  OwnedImage wide1(40000, 1, 1);
  EXPECT_EQ(ValidateImage(wide1.get(), {1}), IMG_OK);
  OwnedImage wide8(40000, 1, 8);
  EXPECT_EQ(ValidateImage(wide8.get(), {8}), IMG_E_RANGE);
  SetImageArea(wide8.get(), 0, 0, 32767, 0);
  EXPECT_EQ(ValidateImage(wide8.get(), {8}), IMG_OK);
  OwnedImage tall(1, 33000, 8);
  EXPECT_EQ(ValidateImage(tall.get(), {8}), IMG_E_RANGE);
}

// SetPaletteEntry takes red, green, blue and stores them blue first, so red 200 lands at byte 2.
TEST(CopyPalette, CopiesUpToTheDestinationCapacityWithTheGreyFlag) {
  OwnedImage colour(2, 2, 8);
  testing::SetPaletteEntry(colour.d, 0, 200, 10, 20);
  colour->imageFlags = 0;
  colour->colorCount = 256;
  OwnedImage mono(2, 2, 1);
  // The 1-bit target holds only 2 entries, so colorCount becomes 2 although the source has 256,
  // and the source's cleared grey flag is carried over.
  CopyPalette(colour.get(), mono.get());
  EXPECT_EQ(mono->colorCount, 2);
  EXPECT_EQ(mono->palette[2], 200);
  EXPECT_EQ(mono->imageFlags & kImageFlagGrey, 0u);
  // The fifth byte of a 1-bit image's block is already a pixel, so nothing reaches it.
  EXPECT_EQ(mono->buffer, mono->palette + 8);

  OwnedImage rgb(2, 2, 24);
  // A 24-bit target has no table and ends with no entries.
  CopyPalette(colour.get(), rgb.get());
  EXPECT_EQ(rgb->colorCount, 0);
}

TEST(IsGreyPalette, RecognisesOnlyTheRampOfTheDepth) {
  OwnedImage image(2, 2, 8);
  EXPECT_EQ(IsGreyPalette(image.get()), 1);
  // Green of entry 9 no longer equals its index.
  image->palette[4 * 9 + 1] = 10;  // entry 9 no longer grey
  EXPECT_EQ(IsGreyPalette(image.get()), 0);
  image->palette[4 * 9 + 1] = 9;
  // Entry 200 set to 201, 201, 201 is grey but off the ramp, where entry i must be i, i, i.
  image->palette[4 * 200] = image->palette[4 * 200 + 1] = image->palette[4 * 200 + 2] = 201;
  EXPECT_EQ(IsGreyPalette(image.get()), 0);  // grey, but not the ramp
  OwnedImage sixteen(2, 2, 16);
  // With no table, a 16-bit image's answer follows its grey flag alone; the 24-bit image answers
  // 0.
  EXPECT_EQ(IsGreyPalette(sixteen.get()), 1);
  sixteen->imageFlags = 0;
  EXPECT_EQ(IsGreyPalette(sixteen.get()), 0);
  OwnedImage rgb(2, 2, 24);
  EXPECT_EQ(IsGreyPalette(rgb.get()), 0);
}

TEST(ImagingErrorText, NamesEveryCode) {
  const int codes[] = {IMG_E_RANGE,
                       IMG_E_WRITE,
                       IMG_E_OPEN_READ,
                       IMG_E_VALUE,
                       IMG_E_COMPRESSION,
                       IMG_E_CREATE,
                       IMG_E_COMPRESSED_DIB,
                       IMG_E_MEMORY,
                       IMG_E_BPP,
                       IMG_E_BUFFER,
                       IMG_E_READ,
                       IMG_E_BITMAP,
                       IMG_E_TOO_LARGE,
                       IMG_E_NOT_TIFF,
                       IMG_E_PAGE_NOT_FOUND,
                       IMG_E_TIFF_BIG_ENDIAN,
                       IMG_E_JPEG_UNSUPPORTED,
                       IMG_E_PNG_COMBINATION,
                       IMG_E_PNG_COMPRESSOR};
  // The text for an unrecognised code is the reference that every listed code must differ from.
  const std::string unknown = ImagingErrorText(-999);
  EXPECT_EQ(unknown, "unknown imaging error");
  for (int code : codes) {
    EXPECT_NE(ImagingErrorText(code), unknown) << code;
  }
}

// Source columns 3 to 14 (12 pixels) go to column 6, a 3-bit shift inside each byte. The
// destination area has 18 columns but only 2 rows, so 12 × 2 pixels change.
TEST(CopyImage, ShiftsOneBitAreasAndKeepsOtherDestinationBits) {
  OwnedImage source(24, 3, 1);
  FillPattern(source.d);
  OwnedImage destination(24, 3, 1);
  // 0xA5 sets a mix of bits in every destination byte, so any stray bit written in a shared byte
  // shows.
  std::memset(destination->buffer, 0xA5, destination->bytesPerRow * 3);
  const auto before = Pixels(destination.d);
  SetImageArea(source.get(), 3, 0, 14, 2);       // 12 columns from column 3
  SetImageArea(destination.get(), 6, 1, 23, 2);  // into column 6, row 1, only 2 rows there
  ASSERT_EQ(CopyImage(source.get(), destination.get()), IMG_OK);
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 24; ++x) {
      // Destination (x, y) takes source (x − 3, y − 1): the column offset is 6 − 3 and the row
      // offset 1 − 0.
      bool written = y >= 1 && x >= 6 && x < 18;
      uint32_t expect = written ? Pixel(source.d, x - 3, y - 1) : before[y * 24 + x];
      EXPECT_EQ(Pixel(destination.d, x, y), expect) << x << "," << y;
    }
  }
}

// The source area is 5 by 2 and the destination 3 by 4, so only the 3 by 2 overlap is copied. Both
// start at column 1 and their rows differ by 2, hence source (x, y − 2).
TEST(CopyImage, CopiesTheOverlapOfDifferentSizes) {
  for (int bits : {8, 24}) {
    OwnedImage source(6, 5, bits);
    FillPattern(source.d);
    OwnedImage destination(4, 7, bits);
    const auto before = Pixels(destination.d);
    SetImageArea(source.get(), 1, 1, 5, 2);       // 5 x 2
    SetImageArea(destination.get(), 1, 3, 3, 6);  // 3 x 4
    ASSERT_EQ(CopyImage(source.get(), destination.get()), IMG_OK);
    for (uint32_t y = 0; y < 7; ++y) {
      for (uint32_t x = 0; x < 4; ++x) {
        bool written = x >= 1 && x <= 3 && y >= 3 && y <= 4;
        uint32_t expect = written ? Pixel(source.d, x, y - 2) : before[y * 4 + x];
        EXPECT_EQ(Pixel(destination.d, x, y), expect) << bits << ": " << x << "," << y;
      }
    }
  }
}

TEST(CopyImage, OverlappingAreasOfOneImageCopyCorrectly) {
  // Down, up, right and left by one pixel inside the same buffer, for every depth.
  struct Move {
    int dx, dy;
  } moves[] = {{0, 1}, {0, -1}, {1, 0}, {-1, 0}, {3, 2}};
  for (int bits : {1, 8, 24}) {
    for (const auto& m : moves) {
      OwnedImage image(20, 12, bits);
      FillPattern(image.d);
      const auto original = Pixels(image.d);
      // Source and destination are views of one buffer, so the copy must read each pixel before
      // overwriting it, whichever way the area moves.
      ImageDescriptor source = image.d;
      ImageDescriptor destination = image.d;
      SetImageArea(&source, 4, 4, 11, 7);
      SetImageArea(&destination, 4 + m.dx, 4 + m.dy, 11 + m.dx, 7 + m.dy);
      ASSERT_EQ(CopyImage(&source, &destination), IMG_OK);
      // Only the moved area is checked; the pixels it uncovered are not.
      for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
          EXPECT_EQ(Pixel(image.d, 4 + m.dx + x, 4 + m.dy + y), original[(4 + y) * 20 + 4 + x])
              << bits << " bits, move " << m.dx << "," << m.dy << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(CopyImage, WholeWidthAreasMoveAsOneBlock) {
  for (int bits : {1, 8, 24}) {
    // Rows 1..4 of a page onto rows 3..6 of the same page, full width, then into a shorter one.
    OwnedImage page(5, 8, bits);
    FillPattern(page.d);
    const auto original = Pixels(page.d);
    ImageDescriptor from = page.d, to = page.d;
    // Rows 1 to 4 go to rows 3 to 7, so the destination is one row taller than the source.
    SetImageArea(&from, 0, 1, 4, 4);
    SetImageArea(&to, 0, 3, 4, 7);
    ASSERT_EQ(CopyImage(&from, &to), IMG_OK);
    for (uint32_t y = 0; y < 8; ++y) {
      for (uint32_t x = 0; x < 5; ++x) {
        // The shorter source area leaves the last row as it was.
        uint32_t expect = y >= 3 && y < 7 ? original[(y - 2) * 5 + x] : original[y * 5 + x];
        ASSERT_EQ(Pixel(page.d, x, y), expect) << bits << ": " << x << "," << y;
      }
    }
    OwnedImage shorter(5, 3, bits);
    // The whole 8-row page goes into a 3-row image. Both areas start at the top row, so rows 0 to
    // 2 are copied.
    ASSERT_EQ(CopyImage(page.get(), shorter.get()), IMG_OK);
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t x = 0; x < 5; ++x) {
        ASSERT_EQ(Pixel(shorter.d, x, y), Pixel(page.d, x, y));
      }
    }
  }
}

// Mixed 8 and 24 bits are refused, and so is 16 bits even onto itself.
TEST(CopyImage, RefusesMixedDepths) {
  OwnedImage a(4, 4, 8), b(4, 4, 24), c(4, 4, 16);
  EXPECT_EQ(CopyImage(a.get(), b.get()), IMG_E_BPP);
  EXPECT_EQ(CopyImage(c.get(), c.get()), IMG_E_BPP);
}

using testing::BottomUpRows;
using testing::DibSpec;
using testing::PackedDib;

// dib describes the block to build; expectPixels lists the result top row first.
struct DibCase {
  const char* name;
  DibSpec dib;
  int expectBits;
  std::vector<uint32_t> expectPixels;  // top row first, as Pixel() reads them
};

TEST(ImageFromPackedDib, ConvertsEveryUncompressedForm) {
  const std::vector<uint32_t> twoColours = {0x000000, 0xFFFFFF};
  // Worked 1-bit row: 0xA0 0x40 is 1010 0000 0100 0000, whose first ten bits give the top row 1 0
  // 1 0 0 0 0 0 0 1; BottomUpRows takes rows top first and pads each to the given length. Worked
  // 5-5-5 pixel: bytes 1F 40 are 0x401F, so red is 16, green 0 and blue 31; 16 × 255 / 31 = 131.6
  // is kept as 131, giving 0x8300FF.
  const DibCase cases[] = {
      {"1 bit",
       {1, kBiRgb, 10, 2, {}, twoColours, BottomUpRows({{0xA0, 0x40}, {0x01, 0x80}}, 4)},
       1,
       {1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}},
      // Nibbles become whole indices, high nibble first.
      {"4 bits",
       {4,
        kBiRgb,
        3,
        2,
        {},
        std::vector<uint32_t>(16, 0x112233),
        BottomUpRows({{0x1F, 0x70}, {0xAB, 0xC0}}, 4)},
       8,
       {1, 15, 7, 10, 11, 12}},
      {"8 bits",
       {8,
        kBiRgb,
        3,
        2,
        {},
        std::vector<uint32_t>(256, 0),
        BottomUpRows({{1, 2, 3}, {250, 251, 252}}, 4)},
       8,
       {1, 2, 3, 250, 251, 252}},
      {"24 bits",
       {24, kBiRgb, 2, 1, {}, {}, BottomUpRows({{1, 2, 3, 4, 5, 6}}, 8)},
       24,
       {0x030201, 0x060504}},
      // 5-5-5: full channels scale to 255, red 16 of 31 to 131.
      {"16 bits 5-5-5",
       {16, kBiRgb, 2, 1, {}, {}, BottomUpRows({{0xFF, 0x7F, 0x1F, 0x40}}, 4)},
       24,
       {0xFFFFFF, 0x8300FF}},
      {"16 bits 5-6-5 fields",
       {16,
        kBiBitfields,
        2,
        1,
        {0xF800, 0x07E0, 0x001F},
        {},
        BottomUpRows({{0xE0, 0x07, 0x00, 0xF8}}, 4)},
       24,
       {0x00FF00, 0xFF0000}},
      {"32 bits",
       {32, kBiRgb, 2, 1, {}, {}, BottomUpRows({{1, 2, 3, 99, 0x10, 0x20, 0x30, 0x40}}, 8)},
       24,
       {0x030201, 0x302010}},
      // Red in the low byte, blue in the third: the masks decide, not the byte order.
      {"32 bits fields",
       {32,
        kBiBitfields,
        1,
        1,
        {0x000000FF, 0x0000FF00, 0x00FF0000},
        {},
        BottomUpRows({{0x11, 0x22, 0x33, 0x44}}, 4)},
       24,
       {0x112233}},
      // A negative height stores the top row first.
      {"top-down",
       {8, kBiRgb, 2, -2, {}, std::vector<uint32_t>(256, 0), {9, 8, 0, 0, 7, 6, 0, 0}},
       8,
       {9, 8, 7, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dib = PackedDib(c.dib);
    ImageDescriptor image{};
    ASSERT_EQ(ImageFromPackedDib(dib.data(), dib.size(), &image), IMG_OK);
    // Depths 4 and 8 come out at 8 bits, 1 bit stays 1, and 16, 24 and 32 come out at 24.
    EXPECT_EQ(image.bitmapInfo->biBitCount, c.expectBits);
    // The stored height is positive even for top-down input.
    EXPECT_EQ(image.bitmapInfo->biHeight, std::abs(c.dib.height));
    EXPECT_EQ(Pixels(image), c.expectPixels);
    // Palette results keep exactly the input table's length, 16 for the 4-bit case; 24-bit results
    // have none.
    EXPECT_EQ(image.colorCount, c.expectBits == 24 ? 0 : static_cast<int32_t>(c.dib.table.size()));
    FreeImage(&image);
  }
}

TEST(ImageFromPackedDib, TakesTheColourTableAndJudgesItGrey) {
  std::vector<uint32_t> ramp(256);
  for (uint32_t i = 0; i < 256; ++i) {
    ramp[i] = i * 0x010101;
  }
  // A 256-entry ramp of i × 0x010101 sets the grey flag.
  auto grey = PackedDib({8, kBiRgb, 1, 1, {}, ramp, {0, 0, 0, 0}});
  ImageDescriptor image{};
  ASSERT_EQ(ImageFromPackedDib(grey.data(), grey.size(), &image), IMG_OK);
  EXPECT_EQ(image.imageFlags & kImageFlagGrey, kImageFlagGrey);
  FreeImage(&image);

  // Reversed black and white, as some scanners deliver: not a ramp, and the table is kept.
  auto reversed = PackedDib({1, kBiRgb, 1, 1, {}, {0xFFFFFF, 0x000000}, {0, 0, 0, 0}});
  ASSERT_EQ(ImageFromPackedDib(reversed.data(), reversed.size(), &image), IMG_OK);
  EXPECT_EQ(image.imageFlags & kImageFlagGrey, 0u);
  // White as entry 0 stays there: byte 0 of entry 0 is 255, and byte 0 of entry 1 is 0.
  EXPECT_EQ(image.palette[0], 255);
  EXPECT_EQ(image.palette[4], 0);
  EXPECT_EQ(image.colorCount, 2);
  FreeImage(&image);

  // biClrUsed 0 means a full table of 2^bits entries; the pixels follow it.
  auto full =
      PackedDib({4, kBiRgb, 2, 1, {}, std::vector<uint32_t>(16, 0x123456), {0x5A, 0, 0, 0}, 0});
  // Byte 0x5A gives 5 and 10, high nibble first. Entry 15's red byte, 0x12, shows the whole table
  // was taken.
  ASSERT_EQ(ImageFromPackedDib(full.data(), full.size(), &image), IMG_OK);
  EXPECT_EQ(Pixels(image), (std::vector<uint32_t>{5, 10}));
  EXPECT_EQ(image.colorCount, 16);
  EXPECT_EQ(image.palette[4 * 15 + 2], 0x12);
  FreeImage(&image);
}

TEST(ImageFromPackedDib, DecodesRunLengthRows) {
  // 6 x 3 at RLE8: an encoded run, an absolute run with its pad byte, a delta and end marks.
  const std::vector<uint8_t> rle8 = {
      3, 7, 0, 3, 1, 2, 3, 0, 0, 0,  // bottom row: 7 7 7 1 2 3, end of line
      0, 2, 2, 1,                    // delta: two right, one up -> top row, column 2
      2, 9, 0, 1,                    // top row: . . 9 9, end of bitmap
  };
  auto dib = PackedDib({8, kBiRle8, 6, 3, {}, std::vector<uint32_t>(256, 0), rle8});
  ImageDescriptor image{};
  ASSERT_EQ(ImageFromPackedDib(dib.data(), dib.size(), &image), IMG_OK);
  // After the first end of line the delta moves from column 0 of row 1 to column 2 of row 2, so
  // the middle row and the skipped top pixels stay 0.
  EXPECT_EQ(Pixels(image), (std::vector<uint32_t>{0, 0, 9, 9, 0, 0,  //
                                                  0, 0, 0, 0, 0, 0,  //
                                                  7, 7, 7, 1, 2, 3}));
  FreeImage(&image);

  // RLE4: runs alternate the two nibbles; an absolute run of 5 nibbles takes 3 bytes + pad.
  const std::vector<uint8_t> rle4 = {
      5, 0x12, 0,    0,              // bottom row: 1 2 1 2 1
      0, 5,    0x34, 0x56, 0x70, 0,  // middle row: 3 4 5 6 7
      0, 0,    0,    1,
  };
  dib = PackedDib({4, kBiRle4, 5, 2, {}, std::vector<uint32_t>(16, 0), rle4});
  // RLE4 input comes out at 8 bits, one index per nibble.
  ASSERT_EQ(ImageFromPackedDib(dib.data(), dib.size(), &image), IMG_OK);
  EXPECT_EQ(image.bitmapInfo->biBitCount, 8);
  EXPECT_EQ(Pixels(image), (std::vector<uint32_t>{3, 4, 5, 6, 7, 1, 2, 1, 2, 1}));
  FreeImage(&image);
}

// Each stream is tried at 4 and 8 bits on a 4 by 2 image. The streams are: a run of 5; runs of 3
// then 2; an absolute run of 5; an absolute run of 4 with 2 data bytes; a delta 5 to the right; a
// delta 3 up; a stream ending after one row; a delta missing its second byte; and no data at all.
TEST(ImageFromPackedDib, RefusesMalformedRunsWithoutReadingOrWritingPastThem) {
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"run longer than the row", {5, 1, 0, 1}},
      {"run past the row end after others", {3, 1, 2, 1, 0, 1}},
      {"absolute run longer than the row", {0, 5, 1, 2, 3, 4, 5, 0, 0, 1}},
      {"absolute run past the data", {0, 4, 1, 2}},
      {"delta beyond the right edge", {0, 2, 5, 0, 0, 1}},
      {"delta beyond the top", {0, 2, 0, 3, 0, 1}},
      {"data ends before the rows", {4, 1, 0, 0}},
      {"delta cut short", {0, 2, 1}},
      {"nothing at all", {}},
  };
  for (const auto& [name, data] : cases) {
    for (int bits : {4, 8}) {
      // The data is copied to an exactly sized block so that ASan sees any over-read.
      auto dib = PackedDib({bits,
                            bits == 4 ? kBiRle4 : kBiRle8,
                            4,
                            2,
                            {},
                            std::vector<uint32_t>(bits == 4 ? 16 : 256, 0),
                            data});
      std::vector<uint8_t> exact(dib);
      ImageDescriptor image;
      // The 0x5C fill shows the refusal zeroes the descriptor.
      std::memset(&image, 0x5C, sizeof image);
      EXPECT_EQ(ImageFromPackedDib(exact.data(), exact.size(), &image), IMG_E_COMPRESSION)
          << name << " at " << bits;
      EXPECT_TRUE(IsZeroed(image)) << name;
    }
  }
}

TEST(ImageFromPackedDib, RefusesBadHeadersAndShortBlocks) {
  // A valid 4 by 2 8-bit block: header, a 256-entry table, and 2 rows of 4 pixel bytes.
  auto good =
      PackedDib({8, kBiRgb, 4, 2, {}, std::vector<uint32_t>(256, 0), std::vector<uint8_t>(8)});
  // Copies good, lets change edit its header, and writes it back, so only the named fields differ.
  auto withHeader = [&](auto change) {
    auto dib = good;
    BitmapInfoHeader h;
    std::memcpy(&h, dib.data(), sizeof h);
    change(h);
    std::memcpy(dib.data(), &h, sizeof h);
    return dib;
  };
  // Once the header is whole, short data gives IMG_E_READ, while a header that is cut, too small
  // or larger than the block gives IMG_E_RANGE. 2 bits, runs on the wrong depth and compression 4
  // are depth refusals. Runs need bottom-up rows, and a height of 0x7FFFFFFF needs more rows than
  // the block holds.
  const std::pair<const char*, std::pair<std::vector<uint8_t>, int>> cases[] = {
      {"good", {good, IMG_OK}},
      {"header only half there",
       {std::vector<uint8_t>(good.begin(), good.begin() + 20), IMG_E_RANGE}},
      {"last row cut", {std::vector<uint8_t>(good.begin(), good.end() - 1), IMG_E_READ}},
      {"colour table cut", {std::vector<uint8_t>(good.begin(), good.begin() + 600), IMG_E_READ}},
      {"table claims more than the block",
       {withHeader([](auto& h) { h.biClrUsed = 0x40000000; }), IMG_E_READ}},
      {"header size beyond the block",
       {withHeader([](auto& h) { h.biSize = 0xFFFFFFF0; }), IMG_E_RANGE}},
      {"header size too small", {withHeader([](auto& h) { h.biSize = 12; }), IMG_E_RANGE}},
      {"2 bits", {withHeader([](auto& h) { h.biBitCount = 2; }), IMG_E_BPP}},
      {"24 bits with runs",
       {withHeader([](auto& h) {
          h.biBitCount = 24;
          h.biCompression = kBiRle8;
        }),
        IMG_E_BPP}},
      {"8 bits with RLE4", {withHeader([](auto& h) { h.biCompression = kBiRle4; }), IMG_E_BPP}},
      {"JPEG inside", {withHeader([](auto& h) { h.biCompression = 4; }), IMG_E_BPP}},
      {"zero width", {withHeader([](auto& h) { h.biWidth = 0; }), IMG_E_RANGE}},
      {"negative width", {withHeader([](auto& h) { h.biWidth = -4; }), IMG_E_RANGE}},
      {"top-down runs",
       {withHeader([](auto& h) {
          h.biHeight = -2;
          h.biCompression = kBiRle8;
        }),
        IMG_E_COMPRESSION}},
      {"huge height", {withHeader([](auto& h) { h.biHeight = 0x7FFFFFFF; }), IMG_E_READ}},
  };
  for (const auto& [name, c] : cases) {
    ImageDescriptor image;
    std::memset(&image, 0x5C, sizeof image);
    std::vector<uint8_t> exact(c.first);
    EXPECT_EQ(ImageFromPackedDib(exact.data(), exact.size(), &image), c.second) << name;
    if (c.second != IMG_OK) {
      EXPECT_TRUE(IsZeroed(image)) << name;
    }
    // FreeImage runs for every case: on success it releases the image, and on refusal it meets a
    // zeroed descriptor.
    FreeImage(&image);
  }
  ImageDescriptor image{};
  // Null data is a range refusal whatever size is claimed.
  EXPECT_EQ(ImageFromPackedDib(nullptr, 100, &image), IMG_E_RANGE);
}

// Expected source pixel (area-relative) for destination pixel (x, y) of a turned area.
using Turn = std::pair<uint32_t, uint32_t> (*)(uint32_t x, uint32_t y, uint32_t w, uint32_t h);

// Case 90 maps destination (x, y) to source (w − 1 − y, x), so the source's right column becomes
// the top row, a counter-clockwise turn. −270 is the same turn, 270 and −90 turn the other way,
// and 720 leaves every pixel in place.
TEST(RotateImage, QuarterAndHalfTurnsMoveEveryPixelExactly) {
  struct Case {
    double angle;
    bool swap;
    Turn source;
  } cases[] = {
      {90, true,
       [](uint32_t x, uint32_t y, uint32_t w, uint32_t) {
         return std::pair{w - 1 - y, x};
       }},
      {-270, true,
       [](uint32_t x, uint32_t y, uint32_t w, uint32_t) {
         return std::pair{w - 1 - y, x};
       }},
      {270, true,
       [](uint32_t x, uint32_t y, uint32_t, uint32_t h) {
         return std::pair{y, h - 1 - x};
       }},
      {-90, true,
       [](uint32_t x, uint32_t y, uint32_t, uint32_t h) {
         return std::pair{y, h - 1 - x};
       }},
      {180, false,
       [](uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
         return std::pair{w - 1 - x, h - 1 - y};
       }},
      {720, false,
       [](uint32_t x, uint32_t y, uint32_t, uint32_t) {
         return std::pair{x, y};
       }},
      // Just off the exact angles the fixed-point path must land on the same pixels.
      {90.0000001, true,
       [](uint32_t x, uint32_t y, uint32_t w, uint32_t) {
         return std::pair{w - 1 - y, x};
       }},
      {179.9999999, false,
       [](uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
         return std::pair{w - 1 - x, h - 1 - y};
       }},
  };
  // The source area, placed off the origin; 16 fills whole bytes, 75 spans more than eight;
  // single rows and columns, rows around the five pixels a shuffle reverses, and areas across
  // the 64-pixel tiles of quarter turns; in every build of the row loops (half turns use them).
  // The areas start inside a byte, or on one (where one-bit tiles move whole words).
  const std::pair<uint32_t, uint32_t> sizes[] = {{11, 6}, {16, 6},   {75, 6},  {1, 1},
                                                 {1, 70}, {70, 1},   {6, 2},   {7, 2},
                                                 {12, 3}, {130, 67}, {33, 65}, {192, 136}};
  // Pairs of source and destination left columns. 0, 8 and 16 start on a byte boundary for 1-bit
  // rows, while 2 and 3 start inside a byte.
  const std::pair<uint32_t, uint32_t> lefts[] = {{2, 3}, {0, 0}, {8, 16}};
  // The active row code is saved and restored at the end, so later tests run on the build they
  // started with.
  const detail::RowCode previous = detail::ActiveRowCode();
  for (const auto code :
       {detail::RowCode::kPlain, detail::RowCode::kSsse3, detail::RowCode::kAvx2}) {
    // A build that UseRowCode cannot switch to is skipped.
    if (!detail::UseRowCode(code)) {
      continue;
    }
    for (const auto& [w, h] : sizes) {
      for (const auto& [sl, dl] : lefts) {
        for (int bits : {1, 8, 24}) {
          for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + " from " +
                         std::to_string(sl) + " to " + std::to_string(dl) + ", " +
                         std::to_string(bits) + " bits, " + std::to_string(c.angle) + ", build " +
                         std::to_string(static_cast<int>(code)));
            // The source has spare columns and rows around the area, which starts at row 1 and
            // column sl.
            OwnedImage source(sl + w + 3, h + 3, bits);
            FillPattern(source.d);
            SetImageArea(source.get(), sl, 1, sl + w - 1, 1 + h - 1);
            // Quarter turns swap the width and height of the destination area.
            uint32_t dw = c.swap ? h : w, dh = c.swap ? w : h;
            OwnedImage destination(dl + dw + 1, dh + 2, bits);
            // The 0x3C fill makes any write outside the area show against before.
            std::memset(destination->buffer, 0x3C, destination->bytesPerRow * (dh + 2));
            const auto before = Pixels(destination.d);
            SetImageArea(destination.get(), dl, 1, dl + dw - 1, 1 + dh - 1);
            ASSERT_EQ(RotateImage(c.angle, source.get(), destination.get()), IMG_OK);
            for (uint32_t y = 0; y < dh + 2; ++y) {
              for (uint32_t x = 0; x < dl + dw + 1; ++x) {
                uint32_t expect = before[y * (dl + dw + 1) + x];
                if (x >= dl && x < dl + dw && y >= 1 && y < 1 + dh) {
                  // The expected pixel comes from the case's mapping, relative to both areas.
                  auto [sx, sy] = c.source(x - dl, y - 1, w, h);
                  expect = Pixel(source.d, sl + sx, 1 + sy);
                }
                ASSERT_EQ(Pixel(destination.d, x, y), expect) << x << "," << y;
              }
            }
          }
        }
      }
    }
  }
  detail::UseRowCode(previous);
}

TEST(RotateImage, TurnsOneImageInPlace) {
  for (int bits : {1, 8, 24}) {
    OwnedImage image(9, 7, bits);
    FillPattern(image.d);
    const auto original = Pixels(image.d);
    // With the same image as source and destination, a half turn in place puts pixel (x, y) at (8
    // − x, 6 − y).
    ASSERT_EQ(RotateImage(180, image.get(), image.get()), IMG_OK);
    for (uint32_t y = 0; y < 7; ++y) {
      for (uint32_t x = 0; x < 9; ++x) {
        ASSERT_EQ(Pixel(image.d, x, y), original[(6 - y) * 9 + (8 - x)]) << bits;
      }
    }
    // A square area turned a quarter inside the same buffer.
    SetImageArea(image.get(), 1, 1, 5, 5);
    const auto half = Pixels(image.d);
    // Turn 1 on a 5 by 5 area: destination (1 + x, 1 + y) reads area pixel (4 − y, x), the same
    // mapping as a 90-degree RotateImage.
    ASSERT_EQ(RotateImage90(1, image.get(), image.get()), IMG_OK);
    for (uint32_t y = 0; y < 5; ++y) {
      for (uint32_t x = 0; x < 5; ++x) {
        ASSERT_EQ(Pixel(image.d, 1 + x, 1 + y), half[(1 + x) * 9 + 1 + 4 - y]) << bits;
      }
    }
  }
}

TEST(RotateImage, OtherAnglesSampleAboutTheCentres) {
  // A 9 by 9 image has its centre at (4, 4).
  OwnedImage source(9, 9, 8);
  source->buffer[4 * source->bytesPerRow + 4] = 200;  // the centre pixel
  source->buffer[4 * source->bytesPerRow + 8] = 100;  // middle of the right edge
  OwnedImage destination(9, 9, 8);
  std::memset(destination->buffer, 7, destination->bytesPerRow * 9);
  // Worked: the edge point (8, 4) lies 4 right of the centre. Turned 45 degrees counter-clockwise
  // it is about 2.83 right and 2.83 up, at (6.83, 1.17), so the nearest pixel is (7, 1).
  ASSERT_EQ(RotateImage(45, source.get(), destination.get()), IMG_OK);
  EXPECT_EQ(Pixel(destination.d, 4, 4), 200u);
  // Counter-clockwise: the right edge's middle moves up and left, to about (7, 1).
  EXPECT_EQ(Pixel(destination.d, 7, 1), 100u);
  // Corners map outside the source and keep what was there.
  EXPECT_EQ(Pixel(destination.d, 0, 0), 7u);
  EXPECT_EQ(Pixel(destination.d, 8, 8), 7u);
  // The top middle pixel maps inside the source onto a zero pixel, so sampling replaces the 7
  // there.
  EXPECT_EQ(Pixel(destination.d, 4, 0), 0u);
}

TEST(RotateImage, RefusesMismatchedAreasAndDepths) {
  OwnedImage a(6, 4, 8), b(6, 4, 8), c(4, 6, 24), d(5, 5, 16);
  // A quarter turn of a 6 by 4 source needs a 4 by 6 destination, so equal sizes are a range
  // fault, while a half turn accepts them.
  EXPECT_EQ(RotateImage(90, a.get(), b.get()), IMG_E_RANGE);
  EXPECT_EQ(RotateImage(180, a.get(), b.get()), IMG_OK);
  // A depth mismatch or 16 bits gives IMG_E_BPP, and a NaN angle gives IMG_E_VALUE.
  EXPECT_EQ(RotateImage90(0, a.get(), c.get()), IMG_E_BPP);
  EXPECT_EQ(RotateImage(0, d.get(), d.get()), IMG_E_BPP);
  EXPECT_EQ(RotateImage(std::nan(""), a.get(), b.get()), IMG_E_VALUE);
}

// A surface made without a depth is taken as 24 bits with no grey flag; SurfaceColour(9, 99, 199)
// reads back as 0x0963C7.
TEST(ImageFromBitmap, TakesDeepSurfacesAsTwentyFourBits) {
  Surface bitmap = MakeSurface(3, 2);
  bitmap.pixels = {SurfaceColour(1, 2, 3),   SurfaceColour(255, 0, 0),
                   SurfaceColour(0, 0, 0),   SurfaceColour(9, 99, 199),
                   SurfaceColour(0, 255, 0), SurfaceColour(255, 255, 255)};
  ImageDescriptor image{};
  ASSERT_EQ(ImageFromBitmap(&bitmap, nullptr, &image), IMG_OK);
  EXPECT_EQ(image.bitmapInfo->biBitCount, 24);
  EXPECT_EQ(image.imageFlags, 0u);
  EXPECT_EQ(Pixels(image),
            (std::vector<uint32_t>{0x010203, 0xFF0000, 0, 0x0963C7, 0x00FF00, 0xFFFFFF}));
  FreeImage(&image);
}

TEST(ImageFromBitmap, MapsPaletteDevicePixelsToTheNearestEntry) {
  ImagePalette palette;
  // Entries are red, green, blue, flags. (200, 30, 30) is nearest to entry 1, and (240, 240, 240)
  // to entry 3.
  palette.entries = {{0, 0, 0, 0}, {250, 0, 0, 0}, {0, 0, 250, 0}, {255, 255, 255, 0}};
  Surface bitmap = MakeSurface(4, 1, 8);
  bitmap.pixels = {SurfaceColour(10, 10, 10), SurfaceColour(200, 30, 30),
                   SurfaceColour(20, 20, 230), SurfaceColour(240, 240, 240)};
  ImageDescriptor image{};
  ASSERT_EQ(ImageFromBitmap(&bitmap, &palette, &image), IMG_OK);
  EXPECT_EQ(image.bitmapInfo->biBitCount, 8);
  EXPECT_EQ(image.colorCount, 4);
  EXPECT_EQ(image.imageFlags, 0u);
  EXPECT_EQ(Pixels(image), (std::vector<uint32_t>{0, 1, 2, 3}));
  // The palette is stored blue, green, red, so entry 1's red of 250 is byte 2.
  EXPECT_EQ(image.palette[4 * 1 + 2], 250);  // stored blue, green, red
  FreeImage(&image);

  // A two-colour device without a palette gets black and white.
  Surface mono = MakeSurface(9, 1, 1, SurfaceColour(0, 0, 0));
  mono.pixels[8] = SurfaceColour(230, 230, 230);
  // Nine pixels reach into a second byte of the 1-bit row; the near-white last pixel becomes index
  // 1.
  ASSERT_EQ(ImageFromBitmap(&mono, nullptr, &image), IMG_OK);
  EXPECT_EQ(image.bitmapInfo->biBitCount, 1);
  EXPECT_EQ(Pixel(image, 8, 0), 1u);
  EXPECT_EQ(Pixel(image, 7, 0), 0u);
  FreeImage(&image);
}

TEST(ImageFromBitmap, RefusesWhatIsNotABitmap) {
  Surface broken = MakeSurface(4, 4);
  broken.pixels.pop_back();
  Surface empty;
  ImageDescriptor image;
  // A null pointer, a surface one pixel short and a default Surface are each refused with
  // IMG_E_BITMAP and a zeroed descriptor.
  for (const Surface* s : std::initializer_list<const Surface*>{nullptr, &broken, &empty}) {
    std::memset(&image, 0x77, sizeof image);
    EXPECT_EQ(ImageFromBitmap(s, nullptr, &image), IMG_E_BITMAP);
    EXPECT_TRUE(IsZeroed(image));
  }
}

TEST(CreateImagePalette, ListsTheTableInRedGreenBlueOrder) {
  OwnedImage image(2, 2, 8);
  testing::SetPaletteEntry(image.d, 1, 10, 20, 30);
  image->colorCount = 2;
  ImagePalette palette;
  // Version 0x300, with entries in red, green, blue order converted from the table's blue-first
  // bytes.
  ASSERT_EQ(CreateImagePalette(image.get(), &palette), IMG_OK);
  EXPECT_EQ(palette.version, 0x300);
  ASSERT_EQ(palette.entries.size(), 2u);
  EXPECT_EQ(palette.entries[1].red, 10);
  EXPECT_EQ(palette.entries[1].blue, 30);
  // An emptied table is given the grey ramp; 24 bits have no palette.
  image->colorCount = 0;
  ASSERT_EQ(CreateImagePalette(image.get(), &palette), IMG_OK);
  // 256 entries, with entry i equal to i, i, i.
  EXPECT_EQ(palette.entries.size(), 256u);
  EXPECT_EQ(palette.entries[1].red, 1);
  OwnedImage rgb(2, 2, 24);
  ASSERT_EQ(CreateImagePalette(rgb.get(), &palette), IMG_OK);
  EXPECT_TRUE(palette.entries.empty());
}

TEST(DrawImage, PaintsTheVisiblePartInsideTheClip) {
  for (int bits : {1, 8, 24}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    OwnedImage image(6, 5, bits);
    FillPattern(image.d);
    if (bits == 8) {
      for (int i = 0; i < 256; ++i) {
        testing::SetPaletteEntry(image.d, i, static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                 7);
      }
    }
    const uint32_t background = SurfaceColour(1, 2, 3);
    Surface device = MakeSurface(10, 8, 32, background);
    // The clip's right and bottom edges are exclusive: only columns 0 to 5 and rows 0 to 6 pass.
    device.clip = ClipRect{0, 0, 6, 7};  // cuts the image's right part
    ImagePalette palette;
    // Image from (1, 2) drawn at (3, 4): 5 x 3 pixels, of which columns 3..5 pass the clip.
    ASSERT_EQ(DrawImage(&device, &palette, 1, 2, image.get(), 3, 4, 0), IMG_OK);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 10; ++x) {
        uint32_t expect = background;
        // The drawn part covers device columns 3 to 5 and rows 4 to 6, each showing image pixel (x
        // − 3 + 1, y − 4 + 2).
        if (x >= 3 && x < 6 && y >= 4 && y < 7) {
          uint32_t c = Pixel(image.d, x - 3 + 1, y - 4 + 2);
          if (bits != 24) {
            const uint8_t* e = image->palette + 4 * c;
            // Indexed pixels are looked up in the table, whose bytes are blue, green, red.
            c = (uint32_t{e[2]} << 16) | (uint32_t{e[1]} << 8) | e[0];
          }
          // Drawn device pixels carry 0xFF in the top byte.
          expect = 0xFF000000u | c;
        }
        ASSERT_EQ(device.pixels[y * 10 + x], expect) << x << "," << y;
      }
    }
    // The palette gets 2 entries for 1 bit, 256 for 8 bits and none for 24.
    EXPECT_EQ(palette.entries.size(), bits == 24 ? 0u : bits == 1 ? 2u : 256u);
  }
}

TEST(DrawImage, ReducesColoursForPaletteDevices) {
  OwnedImage rgb(16, 16, 24);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      // 16 red levels by 16 green levels give 256 distinct colours.
      SetPixel(rgb.d, x, y, (x * 16) << 16 | (y * 16) << 8 | 0x40);
    }
  }
  // 256 distinct colours fit an 8-bit device exactly.
  Surface eight = MakeSurface(16, 16, 8);
  ImagePalette palette;
  ASSERT_EQ(DrawImage(&eight, &palette, 0, 0, rgb.get(), 0, 0, 0), IMG_OK);
  EXPECT_EQ(palette.entries.size(), 256u);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      ASSERT_EQ(eight.pixels[y * 16 + x], 0xFF000000u | Pixel(rgb.d, x, y));
    }
  }
  // A 16-colour device shows at most 16 colours, from a grey image of 256 as well.
  OwnedImage grey(16, 16, 8);
  FillPattern(grey.d);
  for (ImageDescriptor* image : {rgb.get(), grey.get()}) {
    // Each of the dither modes 0, 1 and 2 must stay within 16 palette entries and 16 distinct
    // device colours.
    for (int dither : {0, 1, 2}) {
      Surface four = MakeSurface(16, 16, 4);
      ASSERT_EQ(DrawImage(&four, &palette, 0, 0, image, 0, 0, dither), IMG_OK);
      EXPECT_LE(palette.entries.size(), 16u);
      std::vector<uint32_t> seen(four.pixels);
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      EXPECT_LE(seen.size(), 16u) << dither;
    }
  }
  Surface broken;
  // A default Surface has no pixels to draw into and gives IMG_E_MEMORY.
  EXPECT_EQ(DrawImage(&broken, nullptr, 0, 0, rgb.get(), 0, 0, 0), IMG_E_MEMORY);
}

}  // namespace
}  // namespace vlm::imaging
