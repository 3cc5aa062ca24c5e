#include "scan/blank_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "tests/scan/scan_test_support.h"

namespace vlm {
namespace {

using imaging::ImageDescriptor;
using testing::PaintBlack;
using testing::WhitePage;

// Letter at 100 dpi: the probe is 93 x 121 pixels, one probe pixel for about 9 page pixels.
constexpr uint32_t kWidth = 850, kHeight = 1100;
constexpr uint32_t kProbeStep = 10;

struct Page {
  ImageDescriptor image;
  Page(uint32_t width, uint32_t height, int bits) : image(WhitePage(width, height, bits)) {}
  ~Page() { imaging::FreeImage(&image); }
};

class BlankPageTest : public ::testing::TestWithParam<int> {
 protected:
  testing::ScratchLog log;
};

TEST_P(BlankPageTest, JudgesPagesByLinesWithTwoLightAndTwoDarkPixels) {
  const int bits = GetParam();
  struct Case {
    const char* what;
    void (*paint)(ImageDescriptor*);
    int blank;
  };
  const Case cases[] = {
      {"all white", [](ImageDescriptor*) {}, 1},
      {"all black", [](ImageDescriptor* p) { PaintBlack(p, 0, 0, kWidth, kHeight); }, 1},
      // Smaller than one probe step: at most one probe pixel.
      {"one small mark", [](ImageDescriptor* p) { PaintBlack(p, 400, 500, 404, 504); }, 1},
      {"one line of text", [](ImageDescriptor* p) { PaintBlack(p, 200, 500, 650, 520); }, 0},
      {"content off-centre, near the bottom right",
       [](ImageDescriptor* p) { PaintBlack(p, 700, 1000, 820, 1060); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Page page(kWidth, kHeight, bits);
    ASSERT_NE(page.image.buffer, nullptr);
    c.paint(&page.image);
    EXPECT_EQ(IsBlankPage(&page.image), c.blank);
    // The test only answers.
    EXPECT_EQ(page.image.endX, kWidth - 1);
    EXPECT_EQ(page.image.endY, kHeight - 1);
  }
}

TEST_P(BlankPageTest, AutocropFindsTheContentWithinAProbeStep) {
  const int bits = GetParam();
  Page page(kWidth, kHeight, bits);
  PaintBlack(&page.image, 200, 500, 650, 520);
  ASSERT_EQ(AutoCropPage(&page.image), 0);
  // The top and left edges sit one probe line before the content, bottom and right on it.
  EXPECT_LE(page.image.startY, 500u);
  EXPECT_GE(page.image.startY, 500u - 2 * kProbeStep);
  EXPECT_GE(page.image.endY + kProbeStep, 519u);
  EXPECT_LE(page.image.endY, 519u + kProbeStep);
  EXPECT_LE(page.image.startX, 200u);
  EXPECT_GE(page.image.startX, 200u - 2 * kProbeStep);
  EXPECT_GE(page.image.endX + kProbeStep, 649u);
  EXPECT_LE(page.image.endX, 649u + kProbeStep);

  Page empty(kWidth, kHeight, bits);
  ASSERT_EQ(AutoCropPage(&empty.image), 0);
  EXPECT_EQ(empty.image.startX, 0u);
  EXPECT_EQ(empty.image.startY, 0u);
  EXPECT_EQ(empty.image.endX, kWidth - 1);
  EXPECT_EQ(empty.image.endY, kHeight - 1);
}

INSTANTIATE_TEST_SUITE_P(Depths, BlankPageTest, ::testing::Values(1, 8, 24));

struct Colour {
  int red, green, blue;
};

// A page as a scanner delivers it: paper of one colour with noise of +-noise on every sample,
// and, when asked, five lines of text in ink: glyphs 9 x 13 pixels of 2-pixel strokes (12 pt
// type at 100 dpi), a stem each and bars and a second stem at random.
void PaintPaper(ImageDescriptor* page, Colour paper, int noise, const Colour* ink) {
  const uint32_t width = uint32_t(page->bitmapInfo->biWidth);
  const uint32_t height = uint32_t(page->bitmapInfo->biHeight);
  const int bits = page->bitmapInfo->biBitCount;
  std::mt19937 random(7);
  std::vector<uint8_t> inked(size_t(width) * height, 0);
  if (ink) {
    auto stroke = [&](uint32_t left, uint32_t top, uint32_t w, uint32_t h) {
      for (uint32_t y = top; y < top + h; ++y) {
        for (uint32_t x = left; x < left + w; ++x) {
          inked[size_t(y) * width + x] = 1;
        }
      }
    };
    for (uint32_t line = 0; line < 5; ++line) {
      const uint32_t top = 150 + 40 * line;
      for (uint32_t left = 100; left + 9 < 700; left += 13) {
        stroke(left, top, 2, 13);
        if (random() % 2) {
          stroke(left + 7, top, 2, 13);
        }
        stroke(left, top + 12 * (random() % 3) / 2, 9, 2);
      }
    }
  }
  auto sample = [&](int base) {
    const int v = base + int(random() % uint32_t(2 * noise + 1)) - noise;
    return uint8_t(std::clamp(v, 0, 255));
  };
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = page->buffer + size_t(height - 1 - y) * page->bytesPerRow;
    for (uint32_t x = 0; x < width; ++x) {
      const Colour c = inked[size_t(y) * width + x] ? *ink : paper;
      if (bits == 8) {
        row[x] = sample(c.red);
      } else {  // stored blue, green, red
        row[3 * x] = sample(c.blue);
        row[3 * x + 1] = sample(c.green);
        row[3 * x + 2] = sample(c.red);
      }
    }
  }
}

TEST(BlankPage, TextIsFoundOnAnyPaperAndBlankPaperOfAnyColourIsBlank) {
  testing::ScratchLog log;
  const Colour black{25, 25, 30}, navy{30, 30, 80};
  struct Case {
    const char* what;
    int bits;
    Colour paper;
    int noise;
    const Colour* ink;
    int blank;
  } cases[] = {
      {"white paper with scanner noise", 8, {245, 245, 245}, 10, nullptr, 1},
      {"text on white paper", 8, {245, 245, 245}, 10, &black, 0},
      {"text on grey paper", 8, {150, 150, 150}, 6, &black, 0},
      {"blank grey paper", 8, {150, 150, 150}, 6, nullptr, 1},
      {"text on dark recycled paper", 8, {110, 110, 110}, 8, &black, 0},
      {"blank paper just below white", 8, {200, 200, 200}, 12, nullptr, 1},
      {"white colour scan with noise", 24, {240, 242, 238}, 10, nullptr, 1},
      {"text on white colour scan", 24, {240, 242, 238}, 10, &black, 0},
      {"text on light blue paper", 24, {130, 170, 215}, 6, &navy, 0},
      {"blank light blue paper", 24, {130, 170, 215}, 6, nullptr, 1},
      {"text on pink paper", 24, {225, 150, 140}, 6, &black, 0},
      {"blank pink paper", 24, {225, 150, 140}, 6, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Page page(kWidth, kHeight, c.bits);
    PaintPaper(&page.image, c.paper, c.noise, c.ink);
    EXPECT_EQ(IsBlankPage(&page.image), c.blank);
  }
}

bool Contains(const std::vector<std::string>& entries, const std::string& text) {
  return std::find(entries.begin(), entries.end(), text) != entries.end();
}

TEST(BlankPage, WorkedExampleOfALetterPageAt300Dpi) {
  testing::ScratchLog log;
  Page page(2550, 3300, 1);
  // One line of text in the middle; the probe is 76 x 99 pixels.
  PaintBlack(&page.image, 300, 1650, 2200, 1700);
  EXPECT_EQ(IsBlankPage(&page.image), 0);
  ASSERT_EQ(AutoCropPage(&page.image), 0);
  // The probe samples page row 1650 + about 17 as its row 50 and no other row of the text, so
  // the top lands one probe row above it, (50 - 1) x 3299 / 98, and the bottom on it,
  // 50 x 3299 / 98. One probe row of text makes no content column: left and right stay.
  EXPECT_EQ(page.image.startY, 1649u);
  EXPECT_EQ(page.image.endY, 1683u);
  EXPECT_EQ(page.image.startX, 0u);
  EXPECT_EQ(page.image.endX, 2549u);

  auto entries = log.Entries();
  for (const char* line :
       {"IsBlank start", "Allocate for copy done", "Copy made", "Small image made - 1",
        "Autocrop start", "Small image made", "New image area set. Autocrop completed"}) {
    EXPECT_TRUE(Contains(entries, line)) << line;
  }
  EXPECT_TRUE(Contains(entries, "New image area: 0, 1649, 2549, 1683"));
  EXPECT_FALSE(Contains(entries, "Kodalith made"));  // no threshold for line art
}

TEST(BlankPage, GreyPagesAreThresholdedAndLoggedInOrder) {
  testing::ScratchLog log;
  Page page(kWidth, kHeight, 8);
  ASSERT_EQ(IsBlankPage(&page.image), 1);
  EXPECT_EQ(log.Entries(),
            (std::vector<std::string>{"IsBlank start", "Allocate for copy done", "Copy made",
                                      "Small image made - 2", "Kodalith made"}));
}

TEST(BlankPage, AreasTooWideOrTooNarrowForAProbeFailAndLeaveThePageAlone) {
  testing::ScratchLog log;
  struct Case {
    uint32_t width, height;
  };
  for (Case c : {Case{10002, 8}, Case{1, 50}}) {
    SCOPED_TRACE(c.width);
    Page page(c.width, c.height, 1);
    PaintBlack(&page.image, 0, 0, c.width / 2, c.height);
    EXPECT_EQ(IsBlankPage(&page.image), imaging::IMG_E_RANGE);
    EXPECT_EQ(AutoCropPage(&page.image), imaging::IMG_E_RANGE);
    EXPECT_EQ(page.image.startX, 0u);
    EXPECT_EQ(page.image.endX, c.width - 1);
    EXPECT_EQ(page.image.endY, c.height - 1);
  }
}

// The paper's level is the median grey of the shrunk copy, found by sorting; marks are what
// lies a quarter below it, except on white paper (from 208 up: the fixed 192) and on pages too
// dark to be paper (below 64: also 192).
int ReferenceThreshold(const ImageDescriptor& shrunk) {
  std::vector<int> greys;
  const int bits = shrunk.bitmapInfo->biBitCount;
  for (uint32_t y = 0; y < uint32_t(shrunk.bitmapInfo->biHeight); ++y) {
    const uint8_t* row = shrunk.buffer + size_t(y) * shrunk.bytesPerRow;
    for (uint32_t x = 0; x < uint32_t(shrunk.bitmapInfo->biWidth); ++x) {
      greys.push_back(bits == 24 ? (row[3 * x] + row[3 * x + 1] + row[3 * x + 2]) / 3 : row[x]);
    }
  }
  std::sort(greys.begin(), greys.end());
  const int paper = greys[(greys.size() + 1) / 2 - 1];
  return paper >= 208 || paper < 64 ? 192 : paper * 3 / 4;
}

// The page judged the long way, step by step as the judgements are defined: a copy of the
// working area, grey values of a grey page, the copy shrunk, grey and colour thresholded, and the
// four scans read pixel by pixel. The probe made from the page's rows has to agree exactly.
int ReferenceProbe(ImageDescriptor* page, ImageDescriptor* probe) {
  const int bits = page->bitmapInfo->biBitCount;
  ImageDescriptor copy{};
  int r = imaging::AllocImage(&copy, page->endX - page->startX + 1, page->endY - page->startY + 1,
                              bits);
  if (r == 0) {
    r = imaging::CopyImage(page, &copy);
  }
  if (r == 0 && bits == 8) {
    r = imaging::ConvertToGrey(&copy, &copy);
  }
  if (r == 0) {
    uint32_t factor = copy.endX == 0 ? 0 : 10000u / copy.endX;
    r = imaging::AllocImage(probe, uint32_t(double(factor) * (copy.endX + 1) / 100.0),
                            uint32_t(double(factor) * (copy.endY + 1) / 100.0), bits);
  }
  if (r == 0) {
    r = imaging::ResizeImage(&copy, probe);
  }
  if (r == 0 && bits != 1) {
    r = imaging::ThresholdImage(ReferenceThreshold(*probe), probe, probe);
  }
  imaging::FreeImage(&copy);
  return r;
}

// A content line has at least two light and two dark pixels among the positions from..to.
bool ReferenceContent(ImageDescriptor* probe, bool row, int64_t line, int64_t from, int64_t to) {
  int light = 0, dark = 0;
  const int64_t step = to >= from ? 1 : -1;
  for (int64_t q = from;; q += step) {
    bool isLight = (row ? imaging::GetPixelValue(probe, uint32_t(q), uint32_t(line))
                        : imaging::GetPixelValue(probe, uint32_t(line), uint32_t(q))) > 0;
    (isLight ? light : dark)++;
    if (q == to) {
      return light >= 2 && dark >= 2;
    }
  }
}

std::optional<int64_t> ReferenceScan(ImageDescriptor* probe, bool rows, int64_t from, int64_t to,
                                     int64_t positionsFrom, int64_t positionsTo) {
  const int64_t step = to >= from ? 1 : -1;
  if ((to - from) * step < 0 || (positionsTo - positionsFrom) * step < 0) {
    return std::nullopt;
  }
  for (int64_t l = from;; l += step) {
    if (ReferenceContent(probe, rows, l, positionsFrom, positionsTo)) {
      return l;
    }
    if (l == to) {
      return std::nullopt;
    }
  }
}

TEST(BlankPage, ProbeFromThePageRowsAgreesWithTheStepByStepJudgement) {
  std::mt19937 random(2024);
  auto below = [&](uint32_t n) { return uint32_t(random() % n); };
  int judged = 0;
  for (int round = 0; round < 90; ++round) {
    const int bits = round % 3 == 0 ? 1 : round % 3 == 1 ? 8 : 24;
    const uint32_t width = 40 + below(700), height = 40 + below(900);
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << width << " x " << height
                                      << " at " << bits << " bits");
    Page page(width, height, bits);
    ImageDescriptor* image = &page.image;
    // Paper near the threshold with specks, or clean paper; marks of every size.
    const bool clean = round % 5 == 4;
    for (uint32_t y = 0; y < height && !clean; ++y) {
      uint8_t* row = image->buffer + size_t(height - 1 - y) * image->bytesPerRow;
      for (uint32_t b = 0; b < image->bytesPerRow; ++b) {
        row[b] = bits == 1 ? uint8_t(0xFF ^ (below(40) == 0 ? 1u << below(8) : 0u))
                           : uint8_t(180 + below(60));
      }
    }
    for (int marks = int(below(4)); marks > 0; --marks) {
      uint32_t left = below(width), top = below(height);
      testing::PaintBlack(image, left, top, std::min(width, left + 1 + below(width / 2)),
                          std::min(height, top + 1 + below(height / 3)));
    }
    if (bits == 8 && round % 2 == 0) {
      // A colour table, sometimes a short one: grey values come from the table.
      image->imageFlags = 0;
      image->colorCount = int32_t(round % 4 == 0 ? 256 : 1 + below(255));
      for (int i = 0; i < 256 * 4; ++i) {
        image->palette[i] = uint8_t(random());
      }
    }
    if (round % 4 != 3) {
      // A working area inside the page, as autocrop leaves it.
      uint32_t left = below(width / 3), top = below(height / 3);
      imaging::SetImageArea(image, left, top, left + 1 + below(width - left - 1),
                            top + 1 + below(height - top - 1));
    }

    ImageDescriptor expected{}, probe{};
    int expectedResult = ReferenceProbe(image, &expected);
    ASSERT_EQ(MakeProbeImage(image, &probe), expectedResult);
    if (expectedResult != 0) {
      continue;
    }
    ASSERT_EQ(std::memcmp(probe.bitmapInfo, expected.bitmapInfo, 40), 0);
    EXPECT_EQ(probe.colorCount, expected.colorCount);
    EXPECT_EQ(probe.imageFlags, expected.imageFlags);
    if (bits != 24) {
      EXPECT_EQ(std::memcmp(probe.palette, expected.palette, 4 * size_t(probe.colorCount)), 0);
    }
    EXPECT_EQ(std::memcmp(probe.buffer, expected.buffer,
                          size_t(probe.bytesPerRow) * probe.bitmapInfo->biHeight),
              0);
    imaging::FreeImage(&probe);

    // The judgements: blank or not, and the cropped area, from the probe read pixel by pixel.
    const int64_t X = expected.endX, Y = expected.endY;
    auto top = ReferenceScan(&expected, true, 0, Y - 1, 0, X - 1);
    auto bottom = ReferenceScan(&expected, true, Y, 1, X, 1);
    auto left = ReferenceScan(&expected, false, 0, X - 1, 0, Y - 1);
    auto right = ReferenceScan(&expected, false, X, 1, Y, 1);
    imaging::FreeImage(&expected);
    EXPECT_EQ(IsBlankPage(image), top || bottom || left || right ? 0 : 1);
    const uint32_t H = image->endY, W = image->endX;
    ASSERT_EQ(AutoCropPage(image), 0);
    EXPECT_EQ(image->startY, top && *top > 0 ? uint32_t(*top - 1) * H / uint32_t(Y) : 0);
    EXPECT_EQ(image->endY, bottom ? uint32_t(*bottom) * H / uint32_t(Y) : H);
    EXPECT_EQ(image->startX, left && *left > 0 ? uint32_t(*left - 1) * W / uint32_t(X) : 0);
    EXPECT_EQ(image->endX, right ? uint32_t(*right) * W / uint32_t(X) : W);
    ++judged;
  }
  EXPECT_GT(judged, 80);
}

}  // namespace
}  // namespace vlm
