/*
 * Checks the PDF writer's string, date and number formatting, and the documents it writes. Each
 * writer test gathers the document through a byte sink into memory, saves it to a temporary
 * folder, checks it with qpdf and reads it back through the test helpers. GreyPage supplies the
 * small 8-bit page that each writer test adds. The writer tests cover image sharing between
 * identical pages, refusal of unusable pages and empty documents, stopping after a refused write,
 * and point decimals under a comma-decimal locale.
 */
#include "platform/pdf/pdf_writer.h"

#include <gtest/gtest.h>

#include "platform/pdf/page_image.h"
#include "tests/platform/pdf/pdf_test_support.h"
#include "tests/support/comma_locale.h"

namespace vlm::pdf {
namespace {

using testing::PdfInfoField;
using testing::QpdfProblems;
using testing::TempFolder;

// Printable ASCII stays a literal string with its parentheses and backslashes escaped. Anything
// else becomes UTF-16BE hex after the FEFF mark, and each bad byte turns into FFFD, so the two
// bytes of a cut-short or overlong sequence give two FFFD.
TEST(PdfStrings, TextStringsAreLiteralForPlainAsciiAndUtf16Otherwise) {
  const struct {
    std::string utf8;
    std::string expected;
  } cases[] = {
      {"Vellomar - x", "(Vellomar - x)"},
      {"a(b)c\\d", "(a\\(b\\)c\\\\d)"},
      {"", "()"},
      {"\xC3\xA9t\xC3\xA9", "<FEFF00E9007400E9>"},              // été
      {"\xF0\x9F\x93\x84", "<FEFFD83DDCC4>"},                   // a surrogate pair
      {"a\xFFz", "<FEFF0061FFFD007A>"},                         // not UTF-8
      {"\xE2\x82", "<FEFFFFFDFFFD>"},                           // cut short
      {"\xC0\xAF", "<FEFFFFFDFFFD>"},                           // overlong
      {"tab\there", "<FEFF00740061006200090068006500720065>"},  // control character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PdfTextString(c.utf8), c.expected) << c.utf8;
  }
}

TEST(PdfStrings, DatesCarryTheirOffset) {
  const std::time_t instant = 1781186400;  // 2026-06-11 14:00:00 UTC
  EXPECT_EQ(PdfDate(instant, 0), "D:20260611140000Z");
  // The offset is in minutes east of UTC: 120 moves 14:00 to 16:00 and prints +02'00'; -330 gives
  // 08:30 and -05'30'.
  EXPECT_EQ(PdfDate(instant, 120), "D:20260611160000+02'00'");
  EXPECT_EQ(PdfDate(instant, -330), "D:20260611083000-05'30'");
  // Fourteen hours west lands exactly on midnight of the same day.
  EXPECT_EQ(PdfDate(instant, -14 * 60), "D:20260611000000-14'00'");
}

TEST(PdfStrings, NumbersHaveNoExponentOrTrailingZeros) {
  EXPECT_EQ(PdfNumber(595.2), "595.2");
  EXPECT_EQ(PdfNumber(841.92), "841.92");
  // 2480 pixels at 300 dpi are 2480 * 72 / 300 = 595.2 points; the expected text shows the
  // floating result is rounded rather than printed in full.
  EXPECT_EQ(PdfNumber(2480 * 72.0 / 300), "595.2");
  EXPECT_EQ(PdfNumber(1.0 / 3), "0.3333");
  EXPECT_EQ(PdfNumber(612), "612");
  // At most four decimals are kept (1/3 gives 0.3333), so 1e-7 rounds to 0 instead of taking an
  // exponent form.
  EXPECT_EQ(PdfNumber(1e-7), "0");
  EXPECT_EQ(PdfNumber(14400000), "14400000");
}

PageImage GreyPage() {
  PixelRows rows;
  rows.width = 3;
  rows.height = 2;
  rows.bitsPerPixel = 8;
  // Row y, column x holds y*100 + x*20: 0, 20, 40 on row 0 and 100, 120, 140 on row 1.
  rows.row = [](uint32_t y, uint8_t* out) {
    for (int x = 0; x < 3; ++x) {
      out[x] = static_cast<uint8_t>(y * 100 + x * 20);
    }
  };
  PageImage page;
  std::string error;
  EXPECT_TRUE(PageFromPixels(rows, kFlateLevel, page, error)) << error;
  return page;
}

TEST(PdfWriter, WritesADocumentThatReadersAcceptWithItsInformation) {
  TempFolder folder;
  const std::string path = folder.File("doc.pdf");
  std::string bytes;
  // The sink appends every chunk to one string and never refuses, so the string holds exactly the
  // document.
  PdfWriter writer([&](const void* data, size_t size) {
    bytes.append(static_cast<const char*>(data), size);
    return true;
  });
  ASSERT_TRUE(writer.AddPage(GreyPage()));
  ASSERT_TRUE(writer.AddPage(GreyPage()));
  DocumentInfo info;
  info.creator = "Vellomar - https://vellomar.example";
  info.producer = info.creator;
  info.title =
      "Produced by Gr\xC3\xBC\xC3\x9F"
      "e (a) \\ b";
  info.hasCreationDate = true;
  info.creationDate = 1781186400;
  // 90 minutes east of UTC: 14:00 UTC reads back as 15:30 with +01:30.
  info.utcOffsetMinutes = 90;
  ASSERT_TRUE(writer.Finish(info));
  testing::WriteBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));

  EXPECT_EQ(QpdfProblems(path), "");
  EXPECT_EQ(PdfInfoField(path, "Pages"), "2");
  EXPECT_EQ(PdfInfoField(path, "Creator"), info.creator);
  EXPECT_EQ(PdfInfoField(path, "Producer"), info.producer);
  EXPECT_EQ(PdfInfoField(path, "Title"), info.title);
  EXPECT_EQ(PdfInfoField(path, "CreationDate"), "2026-06-11T15:30:00+01:30");
}

// Without a way to read back what it wrote, the writer compares images with copies it keeps.
TEST(PdfWriter, StoresAnImageOnceWhenItCannotReadItsOutputBack) {
  TempFolder folder;
  const std::string path = folder.File("doc.pdf");
  std::string bytes;
  PdfWriter writer([&](const void* data, size_t size) {
    bytes.append(static_cast<const char*>(data), size);
    return true;
  });
  PageImage other = GreyPage();
  other.data.back() ^= 1;  // one byte apart
  // The first and third pages are built separately but hold equal data, so the writer must find
  // them equal by content.
  for (const PageImage& page : {GreyPage(), other, GreyPage()}) {
    ASSERT_TRUE(writer.AddPage(page));
  }
  ASSERT_TRUE(writer.Finish(DocumentInfo{}));
  testing::WriteBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(QpdfProblems(path), "");
  const auto images = testing::ListImages(path);
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].object, images[2].object);
  EXPECT_NE(images[0].object, images[1].object);
}

TEST(PdfWriter, StopsAtTheFirstRefusedWriteAndSaysWhy) {
  // The sink refuses the first write that would push the running total past the limit; each limit
  // cuts the document at a different point, a limit of 0 at the very first write.
  for (size_t limit : {0, 5, 300, 900}) {
    size_t taken = 0;
    int calls = 0;
    PdfWriter writer([&](const void*, size_t size) {
      ++calls;
      if (taken + size > limit) {
        return false;
      }
      taken += size;
      return true;
    });
    bool ok = writer.AddPage(GreyPage()) && writer.AddPage(GreyPage());
    ok = ok && writer.Finish(DocumentInfo{});
    EXPECT_FALSE(ok) << limit;
    EXPECT_FALSE(writer.error().empty());
    // After the failure neither call may reach the sink again: the count of sink calls must stay
    // where it stopped.
    const int callsAtFailure = calls;
    EXPECT_FALSE(writer.AddPage(GreyPage()));
    EXPECT_FALSE(writer.Finish(DocumentInfo{}));
    EXPECT_EQ(calls, callsAtFailure) << "nothing is written after a failure";
  }
}

TEST(PdfWriter, RefusesUnusablePagesAndEmptyDocuments) {
  const auto sink = [](const void*, size_t) { return true; };
  PageImage noPixels = GreyPage();
  noPixels.width = 0;
  PageImage noResolution = GreyPage();
  noResolution.xResolution = 0;
  PageImage badPalette = GreyPage();
  badPalette.colorSpace = ColorSpace::Indexed;
  badPalette.palette = {1, 2};
  for (const PageImage& page : {noPixels, noResolution, badPalette}) {
    // A fresh writer per page, since a writer that has failed refuses everything after.
    PdfWriter writer(sink);
    EXPECT_FALSE(writer.AddPage(page));
    EXPECT_FALSE(writer.error().empty());
  }
  PdfWriter empty(sink);
  EXPECT_FALSE(empty.Finish(DocumentInfo{}));
  EXPECT_EQ(empty.error(), "The PDF document has no pages");
}

// Qt sets the process locale from the environment; a comma-decimal one must not reach the file.
TEST(PdfWriter, WritesPointDecimalsUnderACommaDecimalLocale) {
  const auto locale = vlm::testing::PrepareCommaLocale(VLM_BINARY_DIR "/test-locales");
  if (locale.unavailable) {
    GTEST_SKIP() << "no comma-decimal locale can be made: " << locale.error;
  }
  ASSERT_TRUE(locale.error.empty()) << locale.error;
  TempFolder folder;
  const std::string path = folder.File("comma.pdf");
  std::string bytes;
  {
    // The locale holds only inside this block; the bytes are checked after it ends.
    vlm::testing::ScopedCommaLocale comma(locale.path);
    ASSERT_TRUE(comma.ok()) << "de_DE.UTF-8 does not load from " << locale.path;
    EXPECT_EQ(PdfNumber(595.2), "595.2");
    EXPECT_EQ(PdfNumber(-0.25), "-0.25");
    // 3 x 2 pixels at 7 dpi: 30.857142... x 20.571428... points.
    PageImage page = GreyPage();
    page.xResolution = page.yResolution = 7;
    PdfWriter writer([&](const void* data, size_t size) {
      bytes.append(static_cast<const char*>(data), size);
      return true;
    });
    ASSERT_TRUE(writer.AddPage(page));
    ASSERT_TRUE(writer.Finish(DocumentInfo{}));
  }
  // Both the page size and the image's placing matrix carry the 7-dpi size in points, written with
  // a point and four decimals.
  EXPECT_NE(bytes.find("/MediaBox [0 0 30.8571 20.5714]"), std::string::npos)
      << bytes.substr(0, 400);
  EXPECT_NE(bytes.find("q 30.8571 0 0 20.5714 0 0 cm /Im0 Do Q"), std::string::npos);
  testing::WriteBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(QpdfProblems(path), "");
}

}  // namespace
}  // namespace vlm::pdf
