/*
 * Tests JoinLzwStrips and PageFromPixels against real encoders and readers. MakeLzwFile has tiffcp
 * write a three-strip LZW TIFF, then reads back each strip's offset and byte count. The
 * JoinLzwStrips test first shows the strips join with their exact decoded sizes, so each later
 * refusal comes only from one altered input. The PageFromPixels tests check which colour space
 * each bit depth and palette leads to. They also write flate pages through PdfWriter, check the
 * file with qpdf, and compare pdftoppm's drawing with the source pixels.
 */
#include "platform/pdf/page_image.h"

#include <gtest/gtest.h>

#include "tests/platform/pdf/pdf_test_support.h"

namespace vlm::pdf {
namespace {

using namespace testing;

// The strips of a real LZW file, with the decoded size each must have.
struct LzwFile {
  std::vector<uint8_t> bytes;
  TiffFacts facts;
  std::vector<uint64_t> stripBytes;
};

// The strip table must hold exactly three strips, or the sizes below no longer describe the file.
LzwFile MakeLzwFile(const TempFolder& folder) {
  LzwFile f;
  // Noise fills the code table, so the strips also hold table resets and 12-bit codes.
  f.bytes = ReadBytes(MakeTiff(folder, "n.tif", NoisyPixels(300, 40, 3, 11), "-c lzw -r 16"));
  std::string error;
  EXPECT_TRUE(ReadTiffFacts(f.bytes, f.facts, error)) << error;
  // A row is 300 pixels times 3 bytes, so 900 bytes; tiffcp's "-r 16" splits the 40 rows into
  // strips of 16, 16 and 8.
  f.stripBytes = {16 * 900, 16 * 900, 8 * 900};
  EXPECT_EQ(f.facts.stripOffsets.size(), 3u);
  return f;
}

TEST(JoinLzwStrips, RefusesStripsThatWouldShiftTheRows) {
  TempFolder folder;
  const LzwFile f = MakeLzwFile(folder);
  std::vector<uint8_t> joined;
  ASSERT_TRUE(
      JoinLzwStrips(f.bytes, f.facts.stripOffsets, f.facts.stripByteCounts, f.stripBytes, joined));

  // Each strip in turn gets an expected size one byte short or one byte long, a byte count that is
  // half its real count, and a byte count the size of the whole file; every one of these must be
  // refused.
  for (size_t strip = 0; strip < 3; ++strip) {
    SCOPED_TRACE(strip);
    for (int64_t delta : {-1, 1}) {
      std::vector<uint64_t> sizes = f.stripBytes;
      sizes[strip] += delta;
      EXPECT_FALSE(
          JoinLzwStrips(f.bytes, f.facts.stripOffsets, f.facts.stripByteCounts, sizes, joined));
    }
    std::vector<uint64_t> counts = f.facts.stripByteCounts;
    counts[strip] /= 2;  // cut short: no end code
    EXPECT_FALSE(JoinLzwStrips(f.bytes, f.facts.stripOffsets, counts, f.stripBytes, joined));
    counts = f.facts.stripByteCounts;
    counts[strip] = f.bytes.size();  // beyond the file
    EXPECT_FALSE(JoinLzwStrips(f.bytes, f.facts.stripOffsets, counts, f.stripBytes, joined));
  }
  // Overwriting the first two bytes of the second strip's data, with the strip table unchanged,
  // must also be refused.
  std::vector<uint8_t> oldStyle = f.bytes;
  oldStyle[f.facts.stripOffsets[1]] = 0x00;
  oldStyle[f.facts.stripOffsets[1] + 1] = 0x01;
  EXPECT_FALSE(
      JoinLzwStrips(oldStyle, f.facts.stripOffsets, f.facts.stripByteCounts, f.stripBytes, joined));
}

TEST(PageFromPixels, ChoosesTheColourSpaceFromThePalette) {
  // A full grey ramp: 256 entries with equal red, green and blue, from 0 to 255.
  const std::vector<uint8_t> ramp = [] {
    std::vector<uint8_t> p;
    for (int i = 0; i < 256; ++i) {
      p.insert(p.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
    }
    return p;
  }();
  // The bit depth and palette (red, green, blue per entry) go in; the colour space, the invert
  // flag and the kept palette are expected to come out. A black-then-white 1-bit palette stays
  // grey, white-then-black becomes grey inverted, and a grey ramp with only its first three
  // entries still counts as grey. The 8-bit palette {0, 9} is not a ramp and stays indexed.
  const struct {
    int bits;
    std::vector<uint8_t> palette;
    ColorSpace expected;
    bool invert;
  } cases[] = {
      {1, {}, ColorSpace::Gray, false},
      {1, {0, 0, 0, 255, 255, 255}, ColorSpace::Gray, false},
      {1, {255, 255, 255, 0, 0, 0}, ColorSpace::Gray, true},
      {1, {255, 0, 0, 0, 0, 255}, ColorSpace::Indexed, false},
      {8, ramp, ColorSpace::Gray, false},
      {8, {0, 0, 0, 1, 1, 1, 2, 2, 2}, ColorSpace::Gray, false},
      {8, {0, 0, 0, 9, 9, 9}, ColorSpace::Indexed, false},
      {24, {}, ColorSpace::Rgb, false},
  };
  for (const auto& c : cases) {
    PixelRows rows;
    rows.width = 5;
    rows.height = 2;
    rows.bitsPerPixel = c.bits;
    rows.palette = c.palette;
    // Every row byte is set to 1, whatever the depth; only the colour space choice matters here,
    // not the pixels.
    rows.row = [&](uint32_t, uint8_t* out) { std::fill_n(out, RowBytes(5, c.bits), 1); };
    PageImage page;
    std::string error;
    ASSERT_TRUE(PageFromPixels(rows, kFlateLevel, page, error)) << error;
    EXPECT_EQ(page.colorSpace, c.expected) << c.bits << " bits, " << c.palette.size() / 3;
    EXPECT_EQ(page.invert, c.invert);
    // The palette is carried into the page only when the image stays indexed; grey and RGB pages
    // get none.
    EXPECT_EQ(page.palette, c.expected == ColorSpace::Indexed ? c.palette : std::vector<uint8_t>{});
  }
  // A 1-bit image can address only two entries, so a nine-byte (three-entry) palette must make
  // PageFromPixels fail.
  PixelRows tooMany;
  tooMany.width = tooMany.height = 1;
  tooMany.bitsPerPixel = 1;
  tooMany.palette = std::vector<uint8_t>(9, 0);
  tooMany.row = [](uint32_t, uint8_t* out) { *out = 0; };
  PageImage page;
  std::string error;
  EXPECT_FALSE(PageFromPixels(tooMany, kFlateLevel, page, error));
}

TEST(PageFromPixels, FlatePagesDrawAsTheirPixels) {
  TempFolder folder;
  const Pixels rgb = NoisyPixels(70, 30, 3, 21);
  const Pixels indexes = NoisyPixels(41, 17, 1, 22);
  const Pixels bilevel = BilevelPixels(45, 19, 23);
  // i * 31 + 7 wraps modulo 256, so entry 0 is (7, 38, 69); entries are not grey, and the page
  // stays indexed.
  std::vector<uint8_t> palette(256 * 3);
  for (size_t i = 0; i < palette.size(); ++i) {
    palette[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  // The expected drawing of the indexed page: each index replaced by its three palette bytes.
  Pixels expectedIndexed{indexes.width, indexes.height, 3, {}};
  for (uint8_t i : indexes.samples) {
    expectedIndexed.samples.insert(expectedIndexed.samples.end(), palette.begin() + i * 3,
                                   palette.begin() + i * 3 + 3);
  }
  // The row callback keeps a reference to `p`, so the Pixels passed in must outlive the returned
  // rows; here they live for the whole test.
  const auto rowsOf = [](const Pixels& p, int bits) {
    PixelRows rows;
    rows.width = p.width;
    rows.height = p.height;
    rows.bitsPerPixel = bits;
    // 96 dpi matches the resolution Render uses below, so each image pixel becomes one device
    // pixel.
    rows.xResolution = rows.yResolution = 96;
    rows.row = [&p, bits](uint32_t y, uint8_t* out) {
      if (bits != 1) {
        std::copy_n(p.samples.begin() + size_t{y} * p.width * p.channels,
                    size_t{p.width} * p.channels, out);
        return;
      }
      // 1 bits are black here: the palette below is white, black.
      std::fill_n(out, RowBytes(p.width, 1), 0);
      for (uint32_t x = 0; x < p.width; ++x) {
        if (p.samples[size_t{y} * p.width + x] == 0) {
          out[x / 8] |= 0x80 >> (x % 8);
        }
      }
    };
    return rows;
  };
  PixelRows colour = rowsOf(rgb, 24);
  PixelRows indexed = rowsOf(indexes, 8);
  indexed.palette = palette;
  PixelRows whiteBlack = rowsOf(bilevel, 1);
  whiteBlack.palette = {255, 255, 255, 0, 0, 0};

  std::string bytes;
  // The sink collects the whole PDF in memory and always reports success.
  PdfWriter writer([&](const void* data, size_t size) {
    bytes.append(static_cast<const char*>(data), size);
    return true;
  });
  for (const PixelRows* rows : {&colour, &indexed, &whiteBlack}) {
    PageImage page;
    std::string error;
    ASSERT_TRUE(PageFromPixels(*rows, kFlateLevel, page, error)) << error;
    ASSERT_TRUE(writer.AddPage(page));
  }
  ASSERT_TRUE(writer.Finish(DocumentInfo{}));
  const std::string pdf = folder.File("flate.pdf");
  WriteBytes(pdf, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  // qpdf must find no error or warning before the drawings are compared.
  EXPECT_EQ(QpdfProblems(pdf), "");
  // Page order follows the AddPage order: colour, indexed, then the white-black bilevel page.
  EXPECT_TRUE(Render(pdf, 1, 96, 3).samples == rgb.samples);
  EXPECT_TRUE(Render(pdf, 2, 96, 3).samples == expectedIndexed.samples);
  // A mono drawing yields 0 for black and 1 for white, the same convention as BilevelPixels, so
  // the samples compare directly.
  EXPECT_TRUE(Render(pdf, 3, 96, 1, true).samples == bilevel.samples);
  const std::vector<ListedImage> listed = ListImages(pdf);
  // pdfimages lists one image per page; the second must stay indexed and the third must stay at
  // one bit per component.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].color, "index");
  EXPECT_EQ(listed[2].bitsPerComponent, 1);
}

}  // namespace
}  // namespace vlm::pdf
