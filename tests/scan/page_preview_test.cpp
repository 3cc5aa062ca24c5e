// The preview's arithmetic and page changes, with expected values worked out by hand and pixels
// read straight from the bottom-up rows.
#include "scan/page_preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace vlm {
namespace {

using imaging::ImageDescriptor;
using imaging::ImageRect;

struct Bgr {
  uint8_t b, g, r;
  bool operator==(const Bgr&) const = default;
};

Bgr PatternAt(uint32_t x, uint32_t y) {
  return {uint8_t(x % 251), uint8_t(y % 241), uint8_t((x * 7 + y * 3) % 256)};
}

uint8_t* RowAt(const ImageDescriptor& page, uint32_t y) {
  return page.buffer + size_t(page.bitmapInfo->biHeight - 1 - int(y)) * page.bytesPerRow;
}

Bgr PixelAt(const ImageDescriptor& page, uint32_t x, uint32_t y) {
  const uint8_t* p = RowAt(page, y) + 3 * x;
  return {p[0], p[1], p[2]};
}

// A colour page whose every pixel says where it is.
struct PatternPage {
  PatternPage(uint32_t width, uint32_t height) {
    EXPECT_EQ(imaging::AllocImage(&page, width, height, 24), 0);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        Bgr v = PatternAt(x, y);
        uint8_t* p = RowAt(page, y) + 3 * x;
        p[0] = v.b, p[1] = v.g, p[2] = v.r;
      }
    }
  }
  ~PatternPage() { imaging::FreeImage(&page); }
  ImageDescriptor page{};
};

ImageDescriptor AreaOf(uint32_t width, uint32_t height, uint32_t startX = 0, uint32_t startY = 0) {
  ImageDescriptor d{};
  d.startX = startX;
  d.startY = startY;
  d.endX = startX + width - 1;
  d.endY = startY + height - 1;
  return d;
}

TEST(PagePreviewTest, ThumbnailFitsTheFrameKeepsProportionsAndIsCentred) {
  struct Case {
    uint32_t width, height;  // the page's area in pixels
    int frameWidth, frameHeight;
    ThumbnailSize size;
    FramePoint offset;
  } cases[] = {
      // A4 at 300 dpi: 2479 x 3507 steps; height limits: 2479 * 500 / 3507 = 353.4.
      {2480, 3508, 400, 500, {353, 500}, {(400 - 352) / 2, 0}},
      // Landscape: width limits: 2479 * 400 / 3507 = 282.7; (500 - 281) / 2 = 109.
      {3508, 2480, 400, 500, {400, 282}, {0, 109}},
      // Only the height is too large: 300 * 500 / 1000 = 150.
      {301, 1001, 400, 500, {150, 500}, {(400 - 149) / 2, 0}},
      // Smaller than the frame: its own size, centred.
      {201, 101, 400, 500, {200, 100}, {(400 - 199) / 2, (500 - 99) / 2}},
  };
  for (const Case& c : cases) {
    ImageDescriptor page = AreaOf(c.width, c.height);
    ThumbnailSize size = ThumbnailSizeFor(page, c.frameWidth, c.frameHeight);
    EXPECT_EQ(size, c.size) << c.width << "x" << c.height;
    EXPECT_EQ(ThumbnailOffset(size, c.frameWidth, c.frameHeight), c.offset)
        << c.width << "x" << c.height;
  }
  // An area moved by autocrop is sized by itself, not by the image.
  ImageDescriptor cropped = AreaOf(201, 101, 900, 1200);
  EXPECT_EQ(ThumbnailSizeFor(cropped, 400, 500), (ThumbnailSize{200, 100}));
}

TEST(PagePreviewTest, DragsBelowFiveSquarePixelsSelectNothingOthersAreNormalised) {
  struct Case {
    FramePoint from, to;
    bool selects;
    FrameRect rect;
  } cases[] = {
      {{10, 10}, {12, 12}, false, {}},               // 2 x 2 = 4
      {{10, 10}, {100, 10}, false, {}},              // a line has no area
      {{10, 10}, {15, 11}, true, {10, 10, 15, 11}},  // 5 x 1
      {{50, 40}, {20, 10}, true, {20, 10, 50, 40}},  // dragged up and left
      {{20, 40}, {50, 10}, true, {20, 10, 50, 40}},  // up and right
  };
  for (const Case& c : cases) {
    FrameRect selection{1, 2, 3, 4};
    EXPECT_EQ(SelectionFromDrag(c.from, c.to, &selection), c.selects);
    const FrameRect expected = c.selects ? c.rect : FrameRect{1, 2, 3, 4};
    EXPECT_EQ(selection.left, expected.left);
    EXPECT_EQ(selection.top, expected.top);
    EXPECT_EQ(selection.right, expected.right);
    EXPECT_EQ(selection.bottom, expected.bottom);
  }
  // The free corner stays on the thumbnail.
  EXPECT_EQ(ClampToThumbnail({5, 900}, {353, 500}, {24, 0}), (FramePoint{24, 499}));
}

TEST(PagePreviewTest, SelectionStandsForThePageAreaScaledByOneWholePercentage) {
  // A4 at 300 dpi in a 400 x 500 frame: thumbnail 353 x 500 at (24, 0).
  // s = 3507 * 100 / 499 = 702 (350700 / 499 = 702.8).
  ImageDescriptor page = AreaOf(2480, 3508);
  ImageRect r = CropRectangle(page, {353, 500}, {24, 0}, {124, 100, 224, 300});
  EXPECT_EQ(r.left, 702);     // 702 * (124 - 24) / 100
  EXPECT_EQ(r.right, 1404);   // left + 702 * 100 / 100
  EXPECT_EQ(r.top, 702);      // 702 * 100 / 100
  EXPECT_EQ(r.bottom, 2106);  // top + 702 * 200 / 100

  // The same selection over an area that autocrop moved to (100, 50): page coordinates follow.
  ImageDescriptor moved = AreaOf(2480, 3508, 100, 50);
  r = CropRectangle(moved, {353, 500}, {24, 0}, {124, 100, 224, 300});
  EXPECT_EQ(r.left, 802);
  EXPECT_EQ(r.top, 752);
  EXPECT_EQ(r.right, 1504);
  EXPECT_EQ(r.bottom, 2156);

  // A whole thumbnail selected never reaches past the page.
  r = CropRectangle(page, {353, 500}, {24, 0}, {24, 0, 24 + 352, 499});
  EXPECT_LE(r.right, 2479);
  EXPECT_LE(r.bottom, 3507);
}

TEST(PagePreviewTest, CropKeepsExactlyTheRectanglesPixels) {
  PatternPage p(300, 200);
  ImageRect rect{40, 30, 139, 109};  // 100 x 80
  p.page.bitmapInfo->biXPelsPerMeter = 11811;
  ASSERT_EQ(CropPage(&p.page, rect), 0);
  ASSERT_EQ(p.page.bitmapInfo->biWidth, 100);
  ASSERT_EQ(p.page.bitmapInfo->biHeight, 80);
  EXPECT_EQ(p.page.startX, 0u);
  EXPECT_EQ(p.page.endX, 99u);
  EXPECT_EQ(p.page.bitmapInfo->biXPelsPerMeter, 11811);
  for (uint32_t y : {0u, 1u, 40u, 79u}) {
    for (uint32_t x : {0u, 1u, 50u, 98u, 99u}) {
      EXPECT_EQ(PixelAt(p.page, x, y), PatternAt(40 + x, 30 + y)) << x << "," << y;
    }
  }
}

TEST(PagePreviewTest, TurnsMoveEveryPixelWhereTheTurnPutsIt) {
  const uint32_t W = 37, H = 23;
  struct Case {
    int degrees;
    uint32_t width, height;
    // The original pixel that lands at (x, y).
    std::array<uint32_t, 2> (*from)(uint32_t x, uint32_t y);
  } cases[] = {
      {90, H, W,
       [](uint32_t x, uint32_t y) {
         return std::array<uint32_t, 2>{W - 1 - y, x};
       }},
      {-90, H, W,
       [](uint32_t x, uint32_t y) {
         return std::array<uint32_t, 2>{y, H - 1 - x};
       }},
      {180, W, H,
       [](uint32_t x, uint32_t y) {
         return std::array<uint32_t, 2>{W - 1 - x, H - 1 - y};
       }},
  };
  for (const Case& c : cases) {
    PatternPage p(W, H);
    p.page.bitmapInfo->biXPelsPerMeter = 100;
    p.page.bitmapInfo->biYPelsPerMeter = 200;
    ASSERT_EQ(TurnPage(&p.page, c.degrees), 0) << c.degrees;
    ASSERT_EQ(uint32_t(p.page.bitmapInfo->biWidth), c.width) << c.degrees;
    ASSERT_EQ(uint32_t(p.page.bitmapInfo->biHeight), c.height) << c.degrees;
    if (c.degrees != 180) {
      EXPECT_EQ(p.page.bitmapInfo->biXPelsPerMeter, 200);
      EXPECT_EQ(p.page.bitmapInfo->biYPelsPerMeter, 100);
    }
    for (uint32_t y = 0; y < c.height; ++y) {
      for (uint32_t x = 0; x < c.width; ++x) {
        auto [ox, oy] = c.from(x, y);
        ASSERT_EQ(PixelAt(p.page, x, y), PatternAt(ox, oy)) << c.degrees << " at " << x << "," << y;
      }
    }
  }
}

// Every depth, and an area that autocrop moved off the image's corner: the same pixels as the
// imaging library's RotateImage gives.
TEST(PagePreviewTest, TurnsAgreeWithRotateImageAtEveryDepthAndArea) {
  for (int bits : {1, 8, 24}) {
    for (bool moved : {false, true}) {
      for (int degrees : {90, -90, 180}) {
        SCOPED_TRACE(testing::Message() << bits << " bits, moved " << moved << ", " << degrees);
        ImageDescriptor page{}, copy{};
        ASSERT_EQ(imaging::AllocImage(&page, 53, 31, bits), 0);
        const size_t bytes = size_t(page.bytesPerRow) * 31;
        for (size_t i = 0; i < bytes; ++i) {
          page.buffer[i] = uint8_t(i * 2654435761u >> 13);
        }
        if (moved) {
          imaging::SetImageArea(&page, 5, 3, 44, 27);  // 40 x 25
        }
        ASSERT_EQ(imaging::AllocImage(&copy, 53, 31, bits), 0);
        std::copy(page.buffer, page.buffer + bytes, copy.buffer);
        imaging::SetImageArea(&copy, page.startX, page.startY, page.endX, page.endY);
        const uint32_t w = page.endX - page.startX + 1, h = page.endY - page.startY + 1;
        ImageDescriptor expected{};
        if (degrees == 180) {
          ASSERT_EQ(imaging::RotateImage(180, &copy, &copy), 0);
          expected = copy;
        } else {
          ASSERT_EQ(imaging::AllocImage(&expected, h, w, bits), 0);
          ASSERT_EQ(imaging::RotateImage(degrees, &copy, &expected), 0);
        }
        ASSERT_EQ(TurnPage(&page, degrees), 0);
        ASSERT_EQ(page.bitmapInfo->biWidth, expected.bitmapInfo->biWidth);
        ASSERT_EQ(page.bytesPerRow, expected.bytesPerRow);
        const size_t turnedBytes = size_t(page.bytesPerRow) * uint32_t(page.bitmapInfo->biHeight);
        EXPECT_TRUE(std::equal(page.buffer, page.buffer + turnedBytes, expected.buffer));
        imaging::FreeImage(&page);
        if (degrees != 180) {
          imaging::FreeImage(&expected);
        }
        imaging::FreeImage(&copy);
      }
    }
  }
}

TEST(PagePreviewTest, ThumbnailPixelsAreAveragesOfTheAreaTheyCover) {
  // 4 x 2 colour page into 2 x 1: each thumbnail pixel averages a 2 x 2 block.
  ImageDescriptor colour{};
  ASSERT_EQ(imaging::AllocImage(&colour, 4, 2, 24), 0);
  const uint8_t top[12] = {0, 0, 0, 10, 20, 30, 100, 100, 100, 200, 200, 200};
  const uint8_t bottom[12] = {2, 4, 6, 12, 24, 36, 0, 0, 0, 255, 255, 255};
  std::copy(top, top + 12, RowAt(colour, 0));
  std::copy(bottom, bottom + 12, RowAt(colour, 1));
  uint8_t rgb[6] = {};
  ASSERT_TRUE(DrawThumbnailRgb(colour, 2, 1, rgb, 6));
  // Blue (0+10+2+12)/4 = 6, green (0+20+4+24)/4 = 12, red (0+30+6+36)/4 = 18, given as R, G, B.
  EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), (std::vector<uint8_t>{18, 12, 6}));
  // (100+200+0+255)/4 = 138.75, rounded.
  EXPECT_EQ(std::vector<uint8_t>(rgb + 3, rgb + 6), (std::vector<uint8_t>{139, 139, 139}));
  imaging::FreeImage(&colour);

  // A 1-bit page through its colour table, and enlarged: every page pixel becomes 2 x 2.
  ImageDescriptor bits{};
  ASSERT_EQ(imaging::AllocImage(&bits, 2, 1, 1), 0);
  const uint8_t table[8] = {0, 0, 255, 0, 255, 0, 0, 0};  // 0 red, 1 blue
  std::copy(table, table + 8, bits.palette);
  RowAt(bits, 0)[0] = 0x40;  // pixels 0, 1
  uint8_t big[4 * 3 * 2] = {};
  ASSERT_TRUE(DrawThumbnailRgb(bits, 4, 2, big, 12));
  for (int row = 0; row < 2; ++row) {
    const uint8_t* r = big + 12 * row;
    EXPECT_EQ(std::vector<uint8_t>(r, r + 12),
              (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255}));
  }
  imaging::FreeImage(&bits);
}

}  // namespace
}  // namespace vlm
