/*
 * Tests the imaging operations (nearest-pixel resizing, grey conversion, thresholding, inversion,
 * pixel reading, expansion to 24 bits and colour reduction) against results worked out in the test
 * itself. Each test builds small images with the support helpers, narrows the working area with
 * SetImageArea, runs the operation and compares every pixel, including those outside the area,
 * which must keep their old values. Tests of the row loops switch builds with detail::UseRowCode,
 * skip builds the processor refuses, and put back the build that was active when they end.
 * StepMaskPicks is a separate model of which source pixel each resized pixel takes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/row_kernels.h"
#include "tests/imaging/imaging_test_support.h"

namespace vlm::imaging {
namespace {

using testing::FillPattern;
using testing::OwnedImage;
using testing::Pixel;
using testing::Pixels;
using testing::SetPaletteEntry;
using testing::SetPixel;

// Colour of a pixel through its image's table (0xRRGGBB), or the pixel itself at 24 bits.
uint32_t Colour(const ImageDescriptor& image, uint32_t x, uint32_t y) {
  // At 24 bits the pixel value is already the colour; at lower depths it is an index into
  // four-byte table entries.
  uint32_t v = Pixel(image, x, y);
  if (image.bitmapInfo->biBitCount == 24) {
    return v;
  }
  // Entries hold blue, green and red in that order, so byte 2 is red; entry 2 of MakeColourTable
  // gives 0x0A14FA.
  const uint8_t* e = image.palette + 4 * v;
  return (uint32_t{e[2]} << 16) | (uint32_t{e[1]} << 8) | e[0];
}

// An 8-bit image whose table is a few colours, not a grey ramp.
void MakeColourTable(OwnedImage& image) {
  // Arguments are index, red, green, blue, as ConvertToGrey's test passes them.
  SetPaletteEntry(image.d, 0, 255, 0, 0);
  SetPaletteEntry(image.d, 1, 0, 200, 0);
  SetPaletteEntry(image.d, 2, 10, 20, 250);
  SetPaletteEntry(image.d, 3, 250, 250, 250);
  // Only four entries count, and a clear flag word drops the grey mark, so operations have to
  // treat the table as colours.
  image->colorCount = 4;
  image->imageFlags = 0;
  for (int32_t y = 0; y < image->bitmapInfo->biHeight; ++y) {
    for (int32_t x = 0; x < image->bitmapInfo->biWidth; ++x) {
      // Indices cycle through all four colours along a row and shift by two per row; pixel (1,1)
      // gets 3.
      SetPixel(image.d, x, y, (x + 2 * y) % 4);
    }
  }
}

// Every case here has a whole-number ratio, so the expected pick is a plain formula of the
// destination position.
TEST(ResizeImage, ChoosesColumnsAndRowsByTheStepMask) {
  struct Case {
    uint32_t from, to;
    uint32_t (*source)(uint32_t);  // which source pixel destination pixel i takes
  } cases[] = {
      {1000, 250, [](uint32_t i) { return 4 * i; }}, {1000, 2000, [](uint32_t i) { return i / 2; }},
      {37, 37, [](uint32_t i) { return i; }},        {9, 3, [](uint32_t i) { return 3 * i; }},
      {3, 9, [](uint32_t i) { return i / 3; }},
  };
  // Each case runs once along a one-row image and once down a one-column image.
  for (const auto& c : cases) {
    for (bool horizontal : {true, false}) {
      SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) +
                   (horizontal ? " across" : " down"));
      // 24-bit pixels numbered by position, so each taken pixel is recognisable.
      OwnedImage source(horizontal ? c.from : 1, horizontal ? 1 : c.from, 24);
      for (uint32_t i = 0; i < c.from; ++i) {
        // Values start at 1, so a pixel left at zero by the operation cannot pass as source pixel
        // 0.
        SetPixel(source.d, horizontal ? i : 0, horizontal ? 0 : i, i + 1);
      }
      OwnedImage destination(horizontal ? c.to : 1, horizontal ? 1 : c.to, 24);
      ASSERT_EQ(ResizeImage(source.get(), destination.get()), IMG_OK);
      for (uint32_t i = 0; i < c.to; ++i) {
        ASSERT_EQ(Pixel(destination.d, horizontal ? i : 0, horizontal ? 0 : i), c.source(i) + 1)
            << "pixel " << i;
      }
    }
  }
}

// The source pixel each destination pixel takes, by walking the step mask bit by bit.
std::vector<uint32_t> StepMaskPicks(uint32_t from, uint32_t to) {
  // n is the longer length and m the shorter; the mask gets n bits, and for these lengths m of
  // them are set.
  const uint32_t n = std::max(from, to), m = std::min(from, to);
  std::vector<bool> mask(n);
  mask[0] = true;
  // a grows by m each step and a bit is set whenever it passes t, which then moves on by n. For 9
  // and 3 the bits are 0, 3 and 6. The sums reach about n times m, so 64 bits keep them from
  // wrapping.
  for (uint64_t i = 1, a = m, t = n; i < n; ++i) {
    a += m;
    if (a > t) {
      mask[i] = true;
      t += n;
    }
  }
  std::vector<uint32_t> picks;
  for (uint32_t i = 0, taken = 0; i < n; ++i) {
    if (to >= from) {  // enlarging: a set bit takes the next source pixel
      // Bit 0 is always set, but destination pixel 0 already takes source pixel 0, so only later
      // set bits move on; 3 to 9 gives 0,0,0,1,1,1,2,2,2.
      taken += mask[i] && i > 0;
      picks.push_back(taken);
    } else if (mask[i]) {  // reducing: a set bit keeps its source pixel
      // Reducing 9 to 3 keeps source pixels 0, 3 and 6.
      picks.push_back(i);
    }
  }
  return picks;
}

// The listed pairs add long reductions and enlargements to every pair of lengths from 1 to 40.
TEST(ResizeImage, TakesThePixelsOfTheStepMaskForEveryPairOfLengths) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs = {{2480, 100}, {3508, 141}, {100, 2480},
                                                      {32767, 7},  {7, 32767},  {12345, 6789}};
  for (uint32_t from = 1; from <= 40; ++from) {
    for (uint32_t to = 1; to <= 40; ++to) {
      pairs.emplace_back(from, to);
    }
  }
  for (const auto& [from, to] : pairs) {
    const auto picks = StepMaskPicks(from, to);
    // The model must give one pick per destination pixel before it is trusted as the expectation.
    ASSERT_EQ(picks.size(), to);
    for (bool horizontal : {true, false}) {
      // Lengths above 40 are tested only across, so no image of thousands of rows is built.
      if (!horizontal && std::max(from, to) > 40) {
        continue;
      }
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to) +
                   (horizontal ? " across" : " down"));
      OwnedImage source(horizontal ? from : 1, horizontal ? 1 : from, 24);
      for (uint32_t i = 0; i < from; ++i) {
        SetPixel(source.d, horizontal ? i : 0, horizontal ? 0 : i, i + 1);
      }
      OwnedImage destination(horizontal ? to : 1, horizontal ? 1 : to, 24);
      ASSERT_EQ(ResizeImage(source.get(), destination.get()), IMG_OK);
      for (uint32_t i = 0; i < to; ++i) {
        ASSERT_EQ(Pixel(destination.d, horizontal ? i : 0, horizontal ? 0 : i), picks[i] + 1)
            << "pixel " << i;
      }
    }
  }
}

// A 16 by 10 area is halved to 8 by 5 and doubled to 32 by 20 at one, eight and 24 bits.
TEST(ResizeImage, WorksOnAreasAtEveryDepthAndLeavesTheRestAlone) {
  for (int bits : {1, 8, 24}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    OwnedImage source(30, 20, bits);
    FillPattern(source.d);
    SetImageArea(source.get(), 3, 2, 3 + 16 - 1, 2 + 10 - 1);  // 16 x 10
    // Halving and doubling in both directions.
    for (bool halve : {true, false}) {
      uint32_t w = halve ? 8 : 32, h = halve ? 5 : 20;
      // The destination area sits at (5,1) with one column and row of margin on its far sides and
      // five columns to its left, all of which must stay untouched.
      OwnedImage destination(w + 6, h + 2, bits);
      // A known fill of the whole buffer, snapshotted next, shows any write outside the area.
      std::memset(destination->buffer, 0x96, destination->bytesPerRow * (h + 2));
      const auto before = Pixels(destination.d);
      SetImageArea(destination.get(), 5, 1, 5 + w - 1, 1 + h - 1);
      ASSERT_EQ(ResizeImage(source.get(), destination.get()), IMG_OK);
      for (uint32_t y = 0; y < h + 2; ++y) {
        for (uint32_t x = 0; x < w + 6; ++x) {
          uint32_t expect = before[y * (w + 6) + x];
          if (x >= 5 && x < 5 + w && y >= 1 && y < 1 + h) {
            uint32_t ax = x - 5, ay = y - 1;
            // Exact ratio 2: halving takes every second source pixel, so destination column 4
            // takes source column 3 + 8 = 11; doubling takes each source pixel twice.
            expect = halve ? Pixel(source.d, 3 + 2 * ax, 2 + 2 * ay)
                           : Pixel(source.d, 3 + ax / 2, 2 + ay / 2);
          }
          ASSERT_EQ(Pixel(destination.d, x, y), expect) << x << "," << y;
        }
      }
    }
  }
}

// One-bit rows reduced a byte of pixels at a time where the build can: the pixels of the step
// mask in every build, for areas on and off byte boundaries, a source area that ends its rows
// (the last bytes are read from inside the row), and reductions too steep for one word.
TEST(ResizeImage, ReducesOneBitRowsToTheStepMaskInEveryBuild) {
  struct Case {
    uint32_t from, to, sourceLeft, destinationLeft;
  } cases[] = {{2480, 1653, 0, 0}, {75, 50, 3, 5}, {130, 64, 0, 0}, {130, 64, 5, 2},
               {64, 63, 8, 8},     {9, 8, 0, 0},   {200, 20, 1, 0}, {600, 41, 0, 3},
               {17, 16, 7, 0},     {100, 13, 2, 9}};
  // The active build is saved so it can be set again after the loop.
  const detail::RowCode previous = detail::ActiveRowCode();
  for (const auto code :
       {detail::RowCode::kPlain, detail::RowCode::kSsse3, detail::RowCode::kAvx2}) {
    // UseRowCode returns false for a build this processor cannot run; that build is skipped.
    if (!detail::UseRowCode(code)) {
      continue;
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + " from " +
                   std::to_string(c.sourceLeft) + " to " + std::to_string(c.destinationLeft) +
                   ", build " + std::to_string(static_cast<int>(code)));
      // The source is exactly as wide as its area's right edge, so the area ends its rows.
      OwnedImage source(c.sourceLeft + c.from, 4, 1);
      FillPattern(source.d);
      // Source rows 0 to 2 go into destination rows 1 and 2, a 3 to 2 reduction that keeps rows 0
      // and 1.
      SetImageArea(source.get(), c.sourceLeft, 0, c.sourceLeft + c.from - 1, 2);
      // Three spare columns right of the area catch writes past its last pixel.
      const uint32_t width = c.destinationLeft + c.to + 3;
      OwnedImage destination(width, 4, 1);
      std::memset(destination->buffer, 0xA5, destination->bytesPerRow * 4);
      const auto before = Pixels(destination.d);
      SetImageArea(destination.get(), c.destinationLeft, 1, c.destinationLeft + c.to - 1, 2);
      ASSERT_EQ(ResizeImage(source.get(), destination.get()), IMG_OK);
      const auto columns = StepMaskPicks(c.from, c.to);
      const auto rows = StepMaskPicks(3, 2);
      for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          uint32_t expect = before[y * width + x];
          if (x >= c.destinationLeft && x < c.destinationLeft + c.to && y >= 1 && y < 3) {
            // rows is indexed from the area's first row, 1, and columns from destinationLeft.
            expect = Pixel(source.d, c.sourceLeft + columns[x - c.destinationLeft], rows[y - 1]);
          }
          ASSERT_EQ(Pixel(destination.d, x, y), expect) << x << "," << y;
        }
      }
    }
  }
  // Restores the build saved before the loop.
  detail::UseRowCode(previous);
}

// Source and destination are the same buffer: the source area is the whole 16 by 8 image and the
// destination area an 8 by 4 part of it.
TEST(ResizeImage, ShrinksAnAreaIntoItsOwnImage) {
  OwnedImage image(16, 8, 8);
  FillPattern(image.d);
  const auto original = Pixels(image.d);
  // A copy of the descriptor with its own area but the same pixels.
  ImageDescriptor destination = image.d;
  SetImageArea(&destination, 2, 1, 9, 4);  // 8 x 4 from the whole 16 x 8
  ASSERT_EQ(ResizeImage(image.get(), &destination), IMG_OK);
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      // Expectations come from the snapshot, so the test passes only if no source pixel is
      // overwritten before it is read; destination (2+x,1+y) takes original (2x,2y).
      ASSERT_EQ(Pixel(image.d, 2 + x, 1 + y), original[(2 * y) * 16 + 2 * x]) << x << "," << y;
    }
  }
}

// Halving 4 by 4 to 2 by 2 makes destination (1,1) take source (2,2), and the four-colour table
// and clear grey flag must come along.
TEST(ResizeImage, CopiesTheColourTableAndRefusesMixedDepths) {
  OwnedImage source(4, 4, 8);
  MakeColourTable(source);
  OwnedImage destination(2, 2, 8);
  ASSERT_EQ(ResizeImage(source.get(), destination.get()), IMG_OK);
  EXPECT_EQ(destination->colorCount, 4);
  EXPECT_EQ(destination->imageFlags & kImageFlagGrey, 0u);
  EXPECT_EQ(Colour(destination.d, 1, 1), Colour(source.d, 2, 2));
  OwnedImage rgb(2, 2, 24);
  // An 8-bit source into a 24-bit destination is refused.
  EXPECT_EQ(ResizeImage(source.get(), rgb.get()), IMG_E_BPP);
}

// The weights (59 G + 30 R + 11 B) / 100, rounded down, worked out by hand; the cases repeat
// along a row long enough for the vector loops and their tails, in every build of the row loops.
TEST(ConvertToGrey, WeighsGreenRedAndBlue) {
  struct {
    uint32_t rgb;
    uint32_t grey;
  } cases[] = {
      {0x000000, 0},   {0xFFFFFF, 255}, {0xFF0000, 76},  // 30 * 255 / 100
      {0x00FF00, 150}, {0x0000FF, 28},  {0x102030, 28},  // (59*32 + 30*16 + 11*48) / 100
      {0xFF00FF, 104},                                   // (30*255 + 11*255) / 100 = 104.55
      {0x010101, 1},   {0xFFFEFD, 254},                  // 25419 / 100
      {0x030007, 1},                                     // (30*3 + 11*7) / 100 = 1.67
  };
  // Ten kinds repeated five times plus three gives 53 pixels, a length that is not a multiple of a
  // vector's width and leaves a tail.
  const uint32_t kinds = sizeof cases / sizeof cases[0];
  const uint32_t n = kinds * 5 + 3;
  OwnedImage rgb(n, 1, 24);
  OwnedImage palette(n, 1, 8);
  palette->imageFlags = 0;
  for (uint32_t i = 0; i < kinds; ++i) {
    // Colours sit at indices 10 to 19, so an index misread as a grey value would give the wrong
    // result.
    SetPaletteEntry(palette.d, 10 + i, cases[i].rgb >> 16, cases[i].rgb >> 8, cases[i].rgb);
  }
  for (uint32_t i = 0; i < n; ++i) {
    SetPixel(rgb.d, i, 0, cases[i % kinds].rgb);
    // The 8-bit source holds the same colours as the 24-bit one through its table, so both must
    // give the same greys.
    SetPixel(palette.d, i, 0, 10 + i % kinds);
  }
  const detail::RowCode previous = detail::ActiveRowCode();
  for (const auto code :
       {detail::RowCode::kPlain, detail::RowCode::kSsse3, detail::RowCode::kAvx2}) {
    if (!detail::UseRowCode(code)) {
      continue;
    }
    for (OwnedImage* source : {&rgb, &palette}) {
      // The destination starts with a clear flag and a spoilt entry 5, so the checks below show
      // that the conversion writes a grey table and sets the flag.
      OwnedImage grey(n, 1, 8);
      grey->imageFlags = 0;
      SetPaletteEntry(grey.d, 5, 1, 2, 3);
      ASSERT_EQ(ConvertToGrey(source->get(), grey.get()), IMG_OK);
      for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(Pixel(grey.d, i, 0), cases[i % kinds].grey)
            << "pixel " << i << ", build " << static_cast<int>(code);
      }
      EXPECT_EQ(IsGreyPalette(grey.get()), 1);
      EXPECT_EQ(grey->imageFlags & kImageFlagGrey, kImageFlagGrey);
    }
  }
  detail::UseRowCode(previous);
}

// A 24-bit destination is refused and left as it was; a one-bit source is refused too.
TEST(ConvertToGrey, RefusesANon8BitDestinationAndChangesNothing) {
  OwnedImage source(3, 3, 24);
  FillPattern(source.d);
  OwnedImage destination(3, 3, 24);
  FillPattern(destination.d);
  const auto before = Pixels(destination.d);
  EXPECT_EQ(ConvertToGrey(source.get(), destination.get()), IMG_E_BPP);
  EXPECT_EQ(Pixels(destination.d), before);
  OwnedImage mono(3, 3, 1);
  OwnedImage grey(3, 3, 8);
  EXPECT_EQ(ConvertToGrey(mono.get(), grey.get()), IMG_E_BPP);
}

// At 8 bits a value below the threshold goes black and anything else white; at 24 bits white needs
// a channel sum above three times the threshold, so 0xC1C0C0 sums 577 against 576.
TEST(ThresholdImage, SplitsAtTheThreshold) {
  struct {
    int bits;
    int threshold;
    uint32_t value;
    uint32_t expect;
  } cases[] = {
      {8, 192, 191, 0},
      {8, 192, 192, 255},
      {8, 0, 0, 255},
      {8, 255, 254, 0},
      {8, 255, 255, 255},
      // At 24 bits a pixel equal to the threshold is black; above it in sum, white.
      {24, 192, 0xC0C0C0, 0x000000},
      {24, 192, 0xC1C0C0, 0xFFFFFF},
      {24, 192, 0xFF0000, 0x000000},
      {24, 0, 0x000001, 0xFFFFFF},
      {24, 0, 0x000000, 0x000000},
  };
  for (const auto& c : cases) {
    OwnedImage image(2, 1, c.bits);
    SetPixel(image.d, 0, 0, c.value);
    SetPixel(image.d, 1, 0, c.value);
    // Only pixel 1 is in the area; pixel 0 is the control.
    SetImageArea(image.get(), 1, 0, 1, 0);
    ASSERT_EQ(ThresholdImage(c.threshold, image.get(), image.get()), IMG_OK);
    EXPECT_EQ(Pixel(image.d, 1, 0), c.expect)
        << c.bits << " bits, " << c.value << " at " << c.threshold;
    EXPECT_EQ(Pixel(image.d, 0, 0), c.value);                    // outside the area
    // A 24-bit image has no grey table, so IsGreyPalette gives 0 there.
    EXPECT_EQ(IsGreyPalette(image.get()), c.bits == 8 ? 1 : 0);  // the table is kept
  }
}

// Depths 1 and 16 are refused, and so are thresholds outside 0 to 255, checked at 8 and 24 bits;
// the byte snapshot shows nothing was written.
TEST(ThresholdImage, RefusesBadThresholdsAndDepthsLeavingTheImage) {
  struct {
    int bits;
    int threshold;
    int expect;
  } cases[] = {{1, 128, IMG_E_BPP},
               {16, 128, IMG_E_BPP},
               {8, 256, IMG_E_VALUE},
               {8, -1, IMG_E_VALUE},
               {24, 300, IMG_E_VALUE}};
  for (const auto& c : cases) {
    OwnedImage image(9, 3, c.bits);
    std::memset(image->buffer, 0x35, image->bytesPerRow * 3);
    std::vector<uint8_t> before(image->buffer, image->buffer + image->bytesPerRow * 3);
    EXPECT_EQ(ThresholdImage(c.threshold, image.get(), image.get()), c.expect) << c.bits;
    EXPECT_EQ(std::vector<uint8_t>(image->buffer, image->buffer + image->bytesPerRow * 3), before);
  }
}

// Pixels are mapped through their colours' sums, not their indices, and the table must stay a
// colour table.
TEST(ThresholdImage, ColourTableImagesGoThroughTheirColours) {
  OwnedImage image(8, 4, 8);
  MakeColourTable(image);
  std::vector<uint32_t> colours;
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      colours.push_back(Colour(image.d, x, y));
    }
  }
  SetImageArea(image.get(), 2, 0, 7, 3);
  // Sums: red 255, green 200, blue-ish 280, near white 750: only the last two exceed 3 * 90.
  ASSERT_EQ(ThresholdImage(90, image.get(), image.get()), IMG_OK);
  EXPECT_EQ(image->imageFlags & kImageFlagGrey, 0u);
  // Columns 0 and 1 still use all four original colours, so at most those four plus black and
  // white remain.
  EXPECT_LE(image->colorCount, 6);  // black, white and the colours left of the area
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      uint32_t was = colours[y * 8 + x];
      uint32_t sum = (was >> 16) + ((was >> 8) & 0xFF) + (was & 0xFF);
      // Left of column 2 the colour is unchanged; inside, a sum above 270 gives white.
      uint32_t expect = x < 2 ? was : (sum > 270 ? 0xFFFFFF : 0x000000);
      EXPECT_EQ(Colour(image.d, x, y), expect) << x << "," << y;
    }
  }
}

// The expected 66051 is 0x010203, the bytes of the 0x030201 that SetPixel took, in reverse order.
TEST(GetPixelValue, ReadsEachDepthAndChecksBounds) {
  OwnedImage one(10, 2, 1), eight(10, 2, 8), rgb(10, 2, 24), sixteen(10, 2, 16);
  SetPixel(one.d, 9, 1, 1);
  SetPixel(eight.d, 4, 0, 200);
  SetPixel(rgb.d, 2, 1, 0x030201);  // red 3, green 2, blue 1
  struct {
    OwnedImage* image;
    uint32_t x, y;
    int expect;
  } cases[] = {
      {&one, 9, 1, 1},
      {&one, 8, 1, 0},
      {&eight, 4, 0, 200},
      {&rgb, 2, 1, 66051},
      {&rgb, 10, 0, IMG_E_RANGE},
      {&eight, 0, 2, IMG_E_RANGE},
      {&sixteen, 0, 0, IMG_E_BPP},
  };
  for (const auto& c : cases) {
    // The working area plays no part.
    SetImageArea(c.image->get(), 5, 1, 6, 1);
    EXPECT_EQ(GetPixelValue(c.image->get(), c.x, c.y), c.expect) << c.x << "," << c.y;
  }
  // x = 10 and y = 2 are one past width and height; a null image is refused with the same code.
  EXPECT_EQ(GetPixelValue(nullptr, 0, 0), IMG_E_RANGE);
}

// Columns 3 to 17 on 21 columns start and end inside bytes at one bit; inversion is full minus the
// old value at each depth.
TEST(InvertImage, FlipsOnlyTheAreaAtEveryDepth) {
  for (int bits : {1, 8, 24}) {
    OwnedImage image(21, 3, bits);
    FillPattern(image.d);
    const auto before = Pixels(image.d);
    SetImageArea(image.get(), 3, 1, 17, 2);
    ASSERT_EQ(InvertImage(image.get(), image.get()), IMG_OK);
    const uint32_t full = bits == 1 ? 1 : bits == 8 ? 0xFF : 0xFFFFFF;
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t x = 0; x < 21; ++x) {
        bool inside = x >= 3 && x <= 17 && y >= 1;
        uint32_t was = before[y * 21 + x];
        EXPECT_EQ(Pixel(image.d, x, y), inside ? full - was : was)
            << bits << " bits at " << x << "," << y;
      }
    }
  }
}

// Every colour must become its complement, with the colour count kept at 4.
TEST(InvertImage, InvertsTheColoursOfColourTableImages) {
  OwnedImage image(4, 2, 8);
  MakeColourTable(image);
  std::vector<uint32_t> colours;
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      colours.push_back(Colour(image.d, x, y));
    }
  }
  ASSERT_EQ(InvertImage(image.get(), image.get()), IMG_OK);
  EXPECT_EQ(image->colorCount, 4);
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      EXPECT_EQ(Colour(image.d, x, y), 0xFFFFFF - colours[y * 4 + x]);
    }
  }
}

// endX 4 is one past the last column of a 4-wide image, so the call fails and no pixel may change.
TEST(InvertImage, LeavesAnInvalidImageAsItWas) {
  OwnedImage image(4, 4, 8);
  FillPattern(image.d);
  const auto before = Pixels(image.d);
  image->endX = 4;
  EXPECT_EQ(InvertImage(image.get(), image.get()), IMG_E_RANGE);
  EXPECT_EQ(Pixels(image.d), before);
}

// The row loops against a pixel-by-pixel reference, in every build of them this processor
// runs: random pictures, odd widths, areas away from column 0 (byte-aligned and not, at one
// bit), into other images, in place and onto other areas of the same image.
TEST(PixelOperations, EveryBuildOfTheRowLoopsMatchesAPixelByPixelReference) {
  using detail::RowCode;
  // Each entry pairs a call with the value it must give for one pixel, so one loop checks every
  // operation.
  struct Operation {
    const char* name;
    int sourceBits;
    int destinationBits;
    bool sameImageAllowed;
    std::function<int(int, ImageDescriptor*, ImageDescriptor*)> run;  // threshold, images
    std::function<uint32_t(int, uint32_t)> expect;                    // threshold, pixel
  };
  // Channel sum of a 0xRRGGBB value, as the 24-bit threshold compares it.
  auto sum = [](uint32_t v) { return (v >> 16) + ((v >> 8) & 0xFF) + (v & 0xFF); };
  const Operation operations[] = {
      {"invert 1", 1, 1, true, [](int, auto* s, auto* d) { return InvertImage(s, d); },
       [](int, uint32_t v) { return 1 - v; }},
      {"invert 8", 8, 8, true, [](int, auto* s, auto* d) { return InvertImage(s, d); },
       [](int, uint32_t v) { return 255 - v; }},
      {"invert 24", 24, 24, true, [](int, auto* s, auto* d) { return InvertImage(s, d); },
       [](int, uint32_t v) { return 0xFFFFFF - v; }},
      {"threshold 8", 8, 8, true, [](int t, auto* s, auto* d) { return ThresholdImage(t, s, d); },
       [](int t, uint32_t v) { return v < static_cast<uint32_t>(t) ? 0u : 255u; }},
      {"threshold 24", 24, 24, true,
       [](int t, auto* s, auto* d) { return ThresholdImage(t, s, d); },
       [sum](int t, uint32_t v) { return sum(v) > 3u * t ? 0xFFFFFFu : 0u; }},
      {"grey 24", 24, 8, false, [](int, auto* s, auto* d) { return ConvertToGrey(s, d); },
       [](int, uint32_t v) {
         // Integer division rounds down, as in the hand-worked cases above.
         return (59 * ((v >> 8) & 0xFF) + 30 * (v >> 16) + 11 * (v & 0xFF)) / 100;
       }},
  };
  // Thresholds at and next to the ends of the range and at 191 and 192.
  const int thresholds[] = {0, 1, 127, 191, 192, 254, 255};

  const RowCode previous = detail::ActiveRowCode();
  // A fixed seed makes every run draw the same images, so a failure can be repeated.
  std::mt19937 random(4711);
  // Uniform draw from 0 to n-1; n must be at least 1.
  auto below = [&random](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(random);
  };
  auto randomImage = [&](int bits) {
    // Widths of 1 to 200 give many tails and row padding; heights stay small.
    auto image = std::make_unique<OwnedImage>(1 + below(200), 1 + below(6), bits);
    // Every byte is random, row padding included.
    for (size_t i = 0; i < size_t{(*image)->bytesPerRow} * (*image)->bitmapInfo->biHeight; ++i) {
      (*image)->buffer[i] = static_cast<uint8_t>(below(256));
    }
    return image;
  };
  // A random area; at one bit, half of them start on a byte boundary.
  auto randomArea = [&](ImageDescriptor& image) {
    // The area's end is drawn from what is left after its start, so it always lies inside the
    // image and is never empty.
    const uint32_t w = image.bitmapInfo->biWidth, h = image.bitmapInfo->biHeight;
    uint32_t x0 = below(w);
    if (image.bitmapInfo->biBitCount == 1 && below(2) == 0) {
      // Rounding the start down to a multiple of 8 puts it on a byte boundary.
      x0 -= x0 % 8;
    }
    const uint32_t y0 = below(h);
    SetImageArea(&image, x0, y0, x0 + below(w - x0), y0 + below(h - y0));
  };
  for (RowCode code : {RowCode::kPlain, RowCode::kSsse3, RowCode::kAvx2}) {
    if (!detail::UseRowCode(code)) {
      ASSERT_NE(code, RowCode::kPlain) << "the plain build always runs";
      continue;
    }
    for (int round = 0; round < 600; ++round) {
      // Rounds cycle through the six operations in turn.
      const Operation& op = operations[round % std::size(operations)];
      // Every third round draws any threshold; the others use the edge list.
      const int t =
          round % 3 == 0 ? static_cast<int>(below(256)) : thresholds[below(std::size(thresholds))];
      auto sourceImage = randomImage(op.sourceBits);
      ImageDescriptor& source = sourceImage->d;
      if (op.sourceBits == 24) {  // pixels right at the threshold: black, and one more: white
        // All three channels at t give a sum of exactly 3t, which stays black; one more in blue
        // gives 3t+1, white. At 255 the extra is left out, since blue would spill into green.
        SetPixel(source, below(source.bitmapInfo->biWidth), 0, t * 0x010101u);
        SetPixel(source, below(source.bitmapInfo->biWidth), 0, t * 0x010101u + (t < 255));
      }
      randomArea(source);
      // 0 is another image, 1 the same area in place, 2 another area of the same image; grey
      // changes depth, so it only gets 0.
      const uint32_t placement = op.sameImageAllowed ? below(3) : 0;  // elsewhere, in place, moved
      std::unique_ptr<OwnedImage> destinationImage;
      // A copy of the source descriptor, so placement 2 can move the area while sharing the
      // pixels.
      ImageDescriptor destination = source;
      if (placement == 0) {
        destinationImage = randomImage(op.destinationBits);
        destination = destinationImage->d;
      }
      if (placement != 1) {
        randomArea(destination);
      }
      // The whole image the results land in, read back after the run.
      const ImageDescriptor& destinationWhole = placement == 0 ? destinationImage->d : source;
      // The source is snapshotted before the run, so in-place and overlapping runs are judged
      // against the old pixels.
      const auto sourceBefore = Pixels(source);
      auto expected = Pixels(destinationWhole);
      const uint32_t sourceWidth = source.bitmapInfo->biWidth;
      const uint32_t destinationWidth = destination.bitmapInfo->biWidth;
      // The operation covers the smaller width and height of the two areas, from each area's
      // top-left corner.
      const uint32_t columns =
          std::min(source.endX - source.startX, destination.endX - destination.startX) + 1;
      const uint32_t rows =
          std::min(source.endY - source.startY, destination.endY - destination.startY) + 1;
      for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < columns; ++x) {
          expected[(destination.startY + y) * destinationWidth + destination.startX + x] =
              op.expect(t, sourceBefore[(source.startY + y) * sourceWidth + source.startX + x]);
        }
      }
      // After this call the source pixels may already be overwritten; only the snapshots are used
      // from here on.
      ASSERT_EQ(op.run(t, &source, &destination), IMG_OK) << op.name;
      const auto got = Pixels(destinationWhole);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], expected[i])
            << op.name << " with build " << static_cast<int>(code) << ", threshold " << t
            << ", placement " << placement << ": pixel " << i % destinationWidth << ","
            << i / destinationWidth << " of a " << destinationWidth << "-wide image, source area "
            << source.startX << ".." << source.endX << " x " << source.startY << ".." << source.endY
            << ", destination area " << destination.startX << ".." << destination.endX << " x "
            << destination.startY << ".." << destination.endY;
      }
    }
  }
  // Restores the build that was active before the test.
  detail::UseRowCode(previous);
}

// Each index becomes its table colour; a count of zero is refused, and so is a 24-bit source.
TEST(ExpandToRgb, ReplacesIndicesByTheirColours) {
  OwnedImage source(4, 2, 8);
  MakeColourTable(source);
  OwnedImage destination(4, 2, 24);
  ASSERT_EQ(ExpandToRgb(source.get(), destination.get()), IMG_OK);
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      EXPECT_EQ(Pixel(destination.d, x, y), Colour(source.d, x, y));
    }
  }
  source->colorCount = 0;
  EXPECT_EQ(ExpandToRgb(source.get(), destination.get()), IMG_E_RANGE);
  EXPECT_EQ(ExpandToRgb(destination.get(), destination.get()), IMG_E_BPP);
}

// A 24-bit image with many distinct colours.
void FillGradient(OwnedImage& image) {
  for (int32_t y = 0; y < image->bitmapInfo->biHeight; ++y) {
    for (int32_t x = 0; x < image->bitmapInfo->biWidth; ++x) {
      SetPixel(image.d, x, y, ((x * 4) << 16) | ((y * 4) << 8) | ((x * y) & 0xFF));
    }
  }
}

// Sum of squared differences of the three channels; at most 3 * 255 * 255 = 195075, which fits an
// int.
int DistanceSquared(uint32_t a, uint32_t b) {
  int d = 0;
  for (int shift : {0, 8, 16}) {
    int c = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    d += c * c;
  }
  return d;
}

// Three colours fit in 256, so every mode, 0 to 3, must keep them exactly with a count of 3.
TEST(ReduceColors, KeepsFewColoursExactly) {
  OwnedImage source(5, 3, 24);
  const uint32_t colours[] = {0x102030, 0xFFFFFF, 0x000000};
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 5; ++x) {
      SetPixel(source.d, x, y, colours[(x + y) % 3]);
    }
  }
  for (int mode = 0; mode < 4; ++mode) {
    OwnedImage destination(5, 3, 8);
    ASSERT_EQ(ReduceColors(256, source.get(), destination.get(), mode), IMG_OK);
    EXPECT_EQ(destination->colorCount, 3);
    EXPECT_EQ(destination->imageFlags & kImageFlagGrey, 0u);
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t x = 0; x < 5; ++x) {
        ASSERT_EQ(Colour(destination.d, x, y), Pixel(source.d, x, y)) << "mode " << mode;
      }
    }
  }
}

// Ties are allowed: each sampled pixel's entry must be no farther from its colour than any other
// entry.
TEST(ReduceColors, MapsManyColoursToTheNearestPaletteEntry) {
  OwnedImage source(64, 64, 24);
  FillGradient(source);
  for (int colors : {2, 16, 256}) {
    OwnedImage destination(64, 64, 8);
    ASSERT_EQ(ReduceColors(colors, source.get(), destination.get(), kReduceNearest), IMG_OK);
    ASSERT_GE(destination->colorCount, 2);
    ASSERT_LE(destination->colorCount, colors);
    for (uint32_t y = 0; y < 64; y += 3) {
      for (uint32_t x = 0; x < 64; x += 3) {
        uint32_t want = Pixel(source.d, x, y);
        int got = DistanceSquared(want, Colour(destination.d, x, y));
        for (int i = 0; i < destination->colorCount; ++i) {
          const uint8_t* e = destination->palette + 4 * i;
          uint32_t entry = (uint32_t{e[2]} << 16) | (uint32_t{e[1]} << 8) | e[0];
          ASSERT_LE(got, DistanceSquared(want, entry)) << colors << " colours at " << x << "," << y;
        }
      }
    }
  }
}

// Pixels grey by column, 0 to 252 in steps of 4, cut to two colours.
TEST(ReduceColors, DitheringKeepsTheAverageTone) {
  // A horizontal grey ramp cut to two colours: dithered columns keep their mean grey.
  OwnedImage source(64, 32, 24);
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      uint32_t v = x * 4;
      SetPixel(source.d, x, y, v * 0x010101);
    }
  }
  auto columnError = [&](int mode) {
    OwnedImage destination(64, 32, 8);
    EXPECT_EQ(ReduceColors(2, source.get(), destination.get(), mode), IMG_OK);
    long total = 0;
    // Eight columns at each edge are left out, leaving 48 measured columns.
    for (uint32_t x = 8; x < 56; ++x) {
      long sum = 0;
      for (uint32_t y = 0; y < 32; ++y) {
        sum += Colour(destination.d, x, y) & 0xFF;
      }
      // Whole-number mean of a column's blue, all three channels being equal in a grey, against
      // the grey it started as.
      total += std::labs(sum / 32 - static_cast<long>(x * 4));
    }
    return total / 48;
  };
  for (int mode : {kReduceTreeDither, kReduceNearestDither}) {
    EXPECT_LT(columnError(mode), 12) << mode;
  }
  // Nearest mapping with no dithering puts a column wholly on one colour, so its error must be
  // large.
  EXPECT_GT(columnError(kReduceNearest), 25);
}

// Refused are an 8-bit source, a 24-bit destination, a destination without a table, colour counts
// of 1 and 257, and modes -1 and 4.
TEST(ReduceColors, ChecksItsArguments) {
  OwnedImage rgb(4, 4, 24), index(4, 4, 8), grey(4, 4, 8);
  ImageDescriptor noTable = index.d;
  noTable.palette = nullptr;
  struct {
    int colors;
    ImageDescriptor* source;
    ImageDescriptor* destination;
    int mode;
    int expect;
  } cases[] = {
      {256, grey.get(), index.get(), 2, IMG_E_BPP},   {256, rgb.get(), rgb.get(), 2, IMG_E_BPP},
      {256, rgb.get(), &noTable, 2, IMG_E_RANGE},     {1, rgb.get(), index.get(), 2, IMG_E_VALUE},
      {257, rgb.get(), index.get(), 2, IMG_E_VALUE},  {256, rgb.get(), index.get(), 4, IMG_E_VALUE},
      {256, rgb.get(), index.get(), -1, IMG_E_VALUE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReduceColors(c.colors, c.source, c.destination, c.mode), c.expect)
        << c.colors << " " << c.mode;
  }
}

// Four reductions with different widths, colour counts and modes are first done one after another
// for reference.
TEST(ReduceColors, ConcurrentReductionsMatchSequentialOnes) {
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<OwnedImage>> sources;
  std::vector<std::vector<uint32_t>> expected;
  for (int t = 0; t < kThreads; ++t) {
    sources.push_back(std::make_unique<OwnedImage>(48 + 8 * t, 40, 24));
    FillGradient(*sources.back());
    OwnedImage destination(48 + 8 * t, 40, 8);
    ASSERT_EQ(ReduceColors(16 + 40 * t, sources.back()->get(), destination.get(), t % 4), IMG_OK);
    expected.push_back(Pixels(destination.d));
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own slot of mismatches and reads only its own source, so the
    // threads share no written state.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        OwnedImage destination(48 + 8 * t, 40, 8);
        if (ReduceColors(16 + 40 * t, sources[t]->get(), destination.get(), t % 4) != IMG_OK ||
            Pixels(destination.d) != expected[t]) {
          ++mismatches[t];
        }
      }
    });
  }
  // All threads are joined before mismatches is read.
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace vlm::imaging
