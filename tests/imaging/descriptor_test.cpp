#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "imaging/imaging.h"
#include "tests/imaging/imaging_test_support.h"

namespace vlm::imaging {
namespace {

using testing::FillPattern;
using testing::OwnedImage;
using testing::Pixel;
using testing::Pixels;
using testing::SetPixel;

bool IsZeroed(const ImageDescriptor& d) {
  ImageDescriptor zero{};
  return std::memcmp(&d, &zero, sizeof d) == 0;
}

struct AllocCase {
  uint32_t width;
  uint32_t height;
  int bits;
  int expectBits;
  uint32_t expectBytesPerRow;
  uint32_t expectEntries;
};

TEST(AllocImage, HeaderTableAndRowsFollowTheBitmapLayout) {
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
    EXPECT_EQ(h.biSizeImage, c.expectBytesPerRow * c.height);
    EXPECT_EQ(h.biClrUsed, c.expectEntries);
    EXPECT_EQ(h.biClrImportant, c.expectEntries);
    EXPECT_EQ(d.colorCount, static_cast<int32_t>(c.expectEntries));
    // One block: header, table right behind it, pixels right behind the table.
    EXPECT_EQ(d.palette, reinterpret_cast<uint8_t*>(d.bitmapInfo) + 40);
    EXPECT_EQ(d.buffer, d.palette + 4 * c.expectEntries);
    EXPECT_EQ(d.dibSection, nullptr);
    EXPECT_EQ(d.startX, 0u);
    EXPECT_EQ(d.startY, 0u);
    EXPECT_EQ(d.endX, c.width - 1);
    EXPECT_EQ(d.endY, c.height - 1);
    EXPECT_EQ(d.imageFlags, c.expectBits == 24 ? 0u : 1u);
    FreeImage(&d);
  }
}

TEST(AllocImage, FillsTheGreyRampOfItsDepth) {
  OwnedImage one(4, 4, 1);
  EXPECT_EQ(one->palette[0], 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(one->palette[4 + i], 255);
  }
  EXPECT_EQ(one->palette[7], 0);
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
    std::memset(&d, 0xAB, sizeof d);
    EXPECT_EQ(AllocImage(&d, c.width, c.height, c.bits), c.expect) << c.width << " " << c.bits;
    EXPECT_TRUE(IsZeroed(d));
  }
}

TEST(AllocImage, RowsAreStoredBottomUp) {
  OwnedImage image(3, 4, 8);
  image->buffer[0] = 42;  // first byte of the block's pixels is the bottom-left pixel
  EXPECT_EQ(Pixel(image.d, 0, 3), 42u);
  SetPixel(image.d, 2, 0, 7);
  EXPECT_EQ(image->buffer[3 * image->bytesPerRow + 2], 7);
}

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
  CopyDescriptor(image.get(), &view);
  EXPECT_EQ(std::memcmp(&view, image.get(), sizeof view), 0);
  EXPECT_EQ(SetImageArea(&view, 1, 2, 3, 4), &view);
  EXPECT_EQ(view.startX, 1u);
  EXPECT_EQ(view.endY, 4u);
  EXPECT_EQ(view.buffer, image->buffer);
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
  SetImageArea(image.get(), 7, 8, 2, 1);
  EXPECT_EQ(ValidateImage(image.get(), {8}), IMG_OK);
  EXPECT_EQ(image->startX, 2u);
  EXPECT_EQ(image->endX, 7u);
  EXPECT_EQ(image->startY, 1u);
  EXPECT_EQ(image->endY, 8u);
}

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
    OwnedImage image(40, 20, c.bits);
    ImageDescriptor view = image.d;
    c.spoil(view);
    EXPECT_EQ(ValidateImage(&view, {1, 8}), c.expect) << c.name;
  }
}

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

TEST(CopyPalette, CopiesUpToTheDestinationCapacityWithTheGreyFlag) {
  OwnedImage colour(2, 2, 8);
  testing::SetPaletteEntry(colour.d, 0, 200, 10, 20);
  colour->imageFlags = 0;
  colour->colorCount = 256;
  OwnedImage mono(2, 2, 1);
  CopyPalette(colour.get(), mono.get());
  EXPECT_EQ(mono->colorCount, 2);
  EXPECT_EQ(mono->palette[2], 200);
  EXPECT_EQ(mono->imageFlags & kImageFlagGrey, 0u);
  // The fifth byte of a 1-bit image's block is already a pixel, so nothing reaches it.
  EXPECT_EQ(mono->buffer, mono->palette + 8);

  OwnedImage rgb(2, 2, 24);
  CopyPalette(colour.get(), rgb.get());
  EXPECT_EQ(rgb->colorCount, 0);
}

TEST(IsGreyPalette, RecognisesOnlyTheRampOfTheDepth) {
  OwnedImage image(2, 2, 8);
  EXPECT_EQ(IsGreyPalette(image.get()), 1);
  image->palette[4 * 9 + 1] = 10;  // entry 9 no longer grey
  EXPECT_EQ(IsGreyPalette(image.get()), 0);
  image->palette[4 * 9 + 1] = 9;
  image->palette[4 * 200] = image->palette[4 * 200 + 1] = image->palette[4 * 200 + 2] = 201;
  EXPECT_EQ(IsGreyPalette(image.get()), 0);  // grey, but not the ramp
  OwnedImage sixteen(2, 2, 16);
  EXPECT_EQ(IsGreyPalette(sixteen.get()), 1);
  sixteen->imageFlags = 0;
  EXPECT_EQ(IsGreyPalette(sixteen.get()), 0);
  OwnedImage rgb(2, 2, 24);
  EXPECT_EQ(IsGreyPalette(rgb.get()), 0);
}

TEST(ImagingErrorText, NamesEveryCode) {
  const int codes[] = {IMG_E_RANGE,       IMG_E_WRITE,  IMG_E_OPEN_READ,      IMG_E_VALUE,
                       IMG_E_COMPRESSION, IMG_E_CREATE, IMG_E_COMPRESSED_DIB, IMG_E_MEMORY,
                       IMG_E_BPP,         IMG_E_BUFFER, IMG_E_READ,           IMG_E_BITMAP,
                       IMG_E_TOO_LARGE};
  const std::string unknown = ImagingErrorText(-999);
  EXPECT_EQ(unknown, "unknown imaging error");
  for (int code : codes) {
    EXPECT_NE(ImagingErrorText(code), unknown) << code;
  }
}

TEST(CopyImage, ShiftsOneBitAreasAndKeepsOtherDestinationBits) {
  OwnedImage source(24, 3, 1);
  FillPattern(source.d);
  OwnedImage destination(24, 3, 1);
  std::memset(destination->buffer, 0xA5, destination->bytesPerRow * 3);
  const auto before = Pixels(destination.d);
  SetImageArea(source.get(), 3, 0, 14, 2);       // 12 columns from column 3
  SetImageArea(destination.get(), 6, 1, 23, 2);  // into column 6, row 1, only 2 rows there
  ASSERT_EQ(CopyImage(source.get(), destination.get()), IMG_OK);
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 24; ++x) {
      bool written = y >= 1 && x >= 6 && x < 18;
      uint32_t expect = written ? Pixel(source.d, x - 3, y - 1) : before[y * 24 + x];
      EXPECT_EQ(Pixel(destination.d, x, y), expect) << x << "," << y;
    }
  }
}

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
      ImageDescriptor source = image.d;
      ImageDescriptor destination = image.d;
      SetImageArea(&source, 4, 4, 11, 7);
      SetImageArea(&destination, 4 + m.dx, 4 + m.dy, 11 + m.dx, 7 + m.dy);
      ASSERT_EQ(CopyImage(&source, &destination), IMG_OK);
      for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
          EXPECT_EQ(Pixel(image.d, 4 + m.dx + x, 4 + m.dy + y), original[(4 + y) * 20 + 4 + x])
              << bits << " bits, move " << m.dx << "," << m.dy << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(CopyImage, RefusesMixedDepths) {
  OwnedImage a(4, 4, 8), b(4, 4, 24), c(4, 4, 16);
  EXPECT_EQ(CopyImage(a.get(), b.get()), IMG_E_BPP);
  EXPECT_EQ(CopyImage(c.get(), c.get()), IMG_E_BPP);
}

}  // namespace
}  // namespace vlm::imaging
