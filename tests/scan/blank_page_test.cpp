#include "scan/blank_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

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
  char area[80];
  std::snprintf(area, sizeof area, "New image area: %u, %u, %u, %u", page.image.startX,
                page.image.startY, page.image.endX, page.image.endY);
  EXPECT_TRUE(Contains(entries, area)) << area;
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

}  // namespace
}  // namespace vlm
