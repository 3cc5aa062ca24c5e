/*
 * Checks Image2Pdf by building real image files, queueing them as pages and inspecting the
 * resulting PDF with outside tools: ListImages shows how each image is stored, PdfPageSize gives
 * page sizes, Render gives pixels and QpdfProblems reports structural faults. Pages are queued
 * with AddImage, optionally followed by SetDPI or SetResolution for the page just added. MakePDF
 * writes the queued pages and empties the queue whether it succeeds or fails. A page is its pixel
 * count times 72 over its resolution; the resolution comes from the file unless the caller gives
 * one, with 300 as the fallback. The last tests also use the I2PDF_ calls and TIFFs saved through
 * the imaging library.
 */
#include "platform/pdf/image2pdf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include "imaging/imaging.h"
#include "platform/pdf/page_image.h"
#include "tests/platform/pdf/pdf_test_support.h"

namespace vlm::pdf {
namespace {

using namespace testing;

// A colour map that is neither grey nor in index order.
std::vector<uint8_t> ShuffledPalette() {
  // Red steps by 7, green falls from 255 and blue steps by 13 from 5, all modulo 256. Index 1
  // gives 7, 254, 18, so a reader that treats indexes as grey, or ignores the map, renders wrong
  // pixels.
  std::vector<uint8_t> palette(256 * 3);
  for (int i = 0; i < 256; ++i) {
    palette[i * 3] = static_cast<uint8_t>(i * 7);
    palette[i * 3 + 1] = static_cast<uint8_t>(255 - i);
    palette[i * 3 + 2] = static_cast<uint8_t>(i * 13 + 5);
  }
  return palette;
}

// Expands each index into the three bytes of its palette entry, giving the RGB a correct render of
// a colour-mapped page must return. With ShuffledPalette, index 2 becomes 14, 253, 31.
Pixels ThroughPalette(const Pixels& indexes, const std::vector<uint8_t>& palette) {
  Pixels rgb{indexes.width, indexes.height, 3, {}};
  for (uint8_t i : indexes.samples) {
    rgb.samples.insert(rgb.samples.end(), palette.begin() + i * 3, palette.begin() + i * 3 + 3);
  }
  return rgb;
}

// One queued file and what the PDF must show for it: encoding, color and bitsPerComponent as
// listed, and the dpi that fixes its page size. For lossless pages, expected holds the pixels a
// render at that dpi must match exactly; renderChannels and mono choose how the page is rendered
// for the comparison.
struct PageCase {
  std::string name;
  std::string path;
  std::string encoding;  // as pdfimages lists it
  std::string color;
  int bitsPerComponent;
  double dpi;
  Pixels expected;  // rendered at dpi; empty for lossy pages
  int renderChannels = 1;
  bool mono = false;
};

TEST(Image2Pdf, EmbedsEachKindOfPageSoThatReadersShowItsPixelsAtItsSize) {
  TempFolder folder;
  const Pixels rgb = NoisyPixels(200, 150, 3, 1);
  const Pixels grey = NoisyPixels(123, 45, 1, 2);
  const Pixels indexes = NoisyPixels(50, 40, 1, 3);
  const Pixels text = BilevelPixels(301, 97, 4);
  const Pixels text2 = BilevelPixels(77, 51, 5);
  const std::vector<uint8_t> palette = ShuffledPalette();
  // The 59 dots per cm of the progressive JPEG are 59 × 2.54 = 149.86 dpi. The grey LZW page has
  // no resolution, so it must come out at the 300 dpi fallback.
  const std::vector<PageCase> cases = {
      {"colour JPEG",
       MakeJpeg(folder, "c.jpg", NoisyPixels(40, 30, 3, 6), 1, 150, 150),
       "jpeg",
       "rgb",
       8,
       150,
       {}},
      {"grey progressive JPEG in dots per cm",
       MakeJpeg(folder, "g.jpg", NoisyPixels(33, 20, 1, 7), 2, 59, 59, "-progressive"),
       "jpeg",
       "gray",
       8,
       59 * 2.54,
       {}},
      {"Group 4, white is zero", MakeTiff(folder, "g4w.tif", text, "-c g4 -r 1000", 0, 288),
       "ccitt", "gray", 1, 288, text, 1, true},
      {"Group 4, black is zero", MakeTiff(folder, "g4b.tif", text, "-c g4 -r 1000", 1, 96), "ccitt",
       "gray", 1, 96, text, 1, true},
      {"LZW colour in many strips, big-endian",
       MakeTiff(folder, "rgb.tif", rgb, "-c lzw -r 7 -B", 1, 144), "image", "rgb", 8, 144, rgb, 3},
      {"LZW grey without resolution", MakeTiff(folder, "grey.tif", grey, "-c lzw -r 3", 1, 0),
       "image", "gray", 8, 300, grey},
      {"LZW colour map", MakeTiff(folder, "map.tif", indexes, "-c lzw", 3, 72, palette), "image",
       "index", 8, 72, ThroughPalette(indexes, palette), 3},
      // Black-and-white page files are LZW: coded again as Group 4.
      {"LZW bilevel, white is zero", MakeTiff(folder, "b0.tif", text2, "-c lzw -r 5", 0, 144),
       "ccitt", "gray", 1, 144, text2, 1, true},
      {"LZW bilevel, black is zero", MakeTiff(folder, "b1.tif", text2, "-c lzw", 1, 144), "ccitt",
       "gray", 1, 144, text2, 1, true},
      {"Group 4 in many strips", MakeTiff(folder, "g4s.tif", text, "-c g4 -r 10", 0, 72), "ccitt",
       "gray", 1, 72, text, 1, true},
      {"Group 4, least significant bit first",
       MakeTiff(folder, "g4f.tif", text, "-c g4 -r 1000 -f lsb2msb", 1, 72), "ccitt", "gray", 1, 72,
       text, 1, true},
      // Other codings are decoded and Flate-compressed.
      {"uncompressed colour map", MakeTiff(folder, "mapraw.tif", indexes, "", 3, 96, palette),
       "image", "index", 8, 96, ThroughPalette(indexes, palette), 3},
      {"PackBits colour", MakeTiff(folder, "pb.tif", rgb, "-c packbits -r 9", 1, 96), "image",
       "rgb", 8, 96, rgb, 3},
      {"LZW grey with a predictor", MakeTiff(folder, "pred.tif", grey, "-c lzw:2", 1, 96), "image",
       "gray", 8, 96, grey},
  };
  Image2Pdf pdf;
  for (const PageCase& c : cases) {
    // SetDPI(0) right after each AddImage keeps the file's own resolution for that page.
    ASSERT_EQ(pdf.AddImage(c.path.c_str()), 0) << c.name << ": " << pdf.lastError();
    ASSERT_EQ(pdf.SetDPI(0), 0);
  }
  const std::string out = folder.File("all.pdf");
  // The buffer starts non-empty, so the check below proves that MakePDF clears it on success.
  char error[256] = "untouched";
  ASSERT_EQ(pdf.MakePDF(out.c_str(), 0, error, sizeof error), 0) << error;
  EXPECT_STREQ(error, "");
  EXPECT_EQ(pdf.queuedPages(), 0u);

  EXPECT_EQ(QpdfProblems(out), "");
  const std::vector<ListedImage> listed = ListImages(out);
  ASSERT_EQ(listed.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const PageCase& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed[i].page, static_cast<int>(i + 1));
    EXPECT_EQ(listed[i].encoding, c.encoding);
    EXPECT_EQ(listed[i].color, c.color);
    EXPECT_EQ(listed[i].bitsPerComponent, c.bitsPerComponent);
    const PageSize size = PdfPageSize(out, static_cast<int>(i + 1));
    // Page width in points is image pixels × 72 / dpi, so the 200-pixel LZW colour page at 144 dpi
    // must be 100 points wide.
    EXPECT_NEAR(size.width, listed[i].width * 72.0 / c.dpi, 0.01);
    EXPECT_NEAR(size.height, listed[i].height * 72.0 / c.dpi, 0.01);
    if (!c.expected.samples.empty()) {
      const Pixels rendered = Render(out, static_cast<int>(i + 1), c.dpi, c.renderChannels, c.mono);
      EXPECT_EQ(rendered.width, c.expected.width);
      EXPECT_EQ(rendered.height, c.expected.height);
      EXPECT_EQ(rendered.samples.size(), c.expected.samples.size());
      size_t differ = 0;
      size_t first = 0;
      for (size_t k = 0; k < std::min(rendered.samples.size(), c.expected.samples.size()); ++k) {
        // differ++ == 0 is true only at the first mismatch, so first keeps that index while differ
        // counts every mismatch.
        if (rendered.samples[k] != c.expected.samples[k] && differ++ == 0) {
          first = k;
        }
      }
      EXPECT_EQ(differ, 0u) << "first at sample " << first << ": " << int(rendered.samples[first])
                            << " for " << int(c.expected.samples[first]);
    }
  }
}

TEST(Image2Pdf, AnA4ScanIsAnA4PageAtAnyResolutionTheCallerGives) {
  // Page files record 300 dpi whatever was scanned; the caller passes the real resolution.
  TempFolder folder;
  // Each row is an A4 sheet scanned at that resolution. For example, 1240 / 150 × 25.4 ≈ 209.97 mm
  // and 1754 / 150 × 25.4 ≈ 297.01 mm, both within the 0.2 mm allowed.
  const struct {
    int dpi;
    uint32_t width, height;
  } scans[] = {{150, 1240, 1754}, {200, 1654, 2339}, {300, 2480, 3508}, {600, 4960, 7016}};
  Image2Pdf pdf;
  for (const auto& scan : scans) {
    Pixels white{scan.width, scan.height, 1,
                 std::vector<uint8_t>(size_t{scan.width} * scan.height, 1)};
    // Every page file claims 300 dpi, so only the SetDPI call after it can make the page A4.
    const std::string page =
        MakeTiff(folder, std::to_string(scan.dpi) + ".tif", white, "-c g4 -r 100000", 0, 300);
    ASSERT_EQ(pdf.AddImage(page.c_str()), 0) << pdf.lastError();
    ASSERT_EQ(pdf.SetDPI(scan.dpi), 0);
  }
  const std::string out = folder.File("a4.pdf");
  char error[256];
  ASSERT_EQ(pdf.MakePDF(out.c_str(), 0, error, sizeof error), 0) << error;
  EXPECT_EQ(QpdfProblems(out), "");
  for (int page = 1; page <= 4; ++page) {
    const PageSize size = PdfPageSize(out, page);
    // Points to millimetres: divide by 72 to get inches, then multiply by 25.4.
    EXPECT_NEAR(size.width / 72 * 25.4, 210, 0.2) << scans[page - 1].dpi;
    EXPECT_NEAR(size.height / 72 * 25.4, 297, 0.2) << scans[page - 1].dpi;
  }
}

TEST(Image2Pdf, ResolutionComesFromTheFileUnlessTheCallerGivesOne) {
  TempFolder folder;
  const Pixels p = NoisyPixels(60, 90, 3, 8);
  const Pixels g = NoisyPixels(60, 90, 1, 9);
  // A caller value of 0 keeps the file's resolution. 118 dots per cm is 299.72 dpi, a JFIF with
  // only an aspect ratio and a TIFF without resolution both fall back to 300, and a caller's 75
  // overrides the file's 300.
  const struct {
    std::string name;
    std::string path;
    double callerX, callerY;  // 0: SetDPI(0)
    double expectedX, expectedY;
  } cases[] = {
      {"JFIF dots per inch", MakeJpeg(folder, "a.jpg", p, 1, 120, 240), 0, 0, 120, 240},
      {"JFIF dots per cm", MakeJpeg(folder, "b.jpg", p, 2, 118, 118), 0, 0, 299.72, 299.72},
      {"JFIF aspect ratio only", MakeJpeg(folder, "c.jpg", p, 0, 1, 1), 0, 0, 300, 300},
      {"TIFF dots per inch", MakeTiff(folder, "d.tif", g, "-c lzw", 1, 72), 0, 0, 72, 72},
      {"TIFF without resolution", MakeTiff(folder, "e.tif", g, "-c lzw", 1, 0), 0, 0, 300, 300},
      {"caller's resolution", MakeTiff(folder, "f.tif", g, "-c lzw", 1, 300), 75, 75, 75, 75},
      {"caller's per axis", MakeJpeg(folder, "g.jpg", p, 1, 300, 300), 100, 200, 100, 200},
  };
  Image2Pdf pdf;
  for (const auto& c : cases) {
    ASSERT_EQ(pdf.AddImage(c.path.c_str()), 0) << c.name << ": " << pdf.lastError();
    // Equal caller values go through SetDPI and unequal ones through SetResolution, so both calls
    // are exercised.
    if (c.callerX == 0) {
      ASSERT_EQ(pdf.SetDPI(0), 0);
    } else if (c.callerX == c.callerY) {
      ASSERT_EQ(pdf.SetDPI(static_cast<int>(c.callerX)), 0);
    } else {
      ASSERT_EQ(pdf.SetResolution(c.callerX, c.callerY), 0);
    }
  }
  const std::string out = folder.File("r.pdf");
  char error[256];
  ASSERT_EQ(pdf.MakePDF(out.c_str(), 0, error, sizeof error), 0) << error;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const PageSize size = PdfPageSize(out, static_cast<int>(i + 1));
    // For the first row, 60 pixels at 120 dpi must be 36 points wide and 90 pixels at 240 dpi must
    // be 27 points high.
    EXPECT_NEAR(size.width, 60 * 72 / cases[i].expectedX, 0.01) << cases[i].name;
    EXPECT_NEAR(size.height, 90 * 72 / cases[i].expectedY, 0.01) << cases[i].name;
  }
}

TEST(Image2Pdf, EachDocumentHoldsThePagesQueuedSinceThePreviousOne) {
  TempFolder folder;
  const std::string a = MakeJpeg(folder, "a.jpg", NoisyPixels(10, 10, 1, 1), 1, 72, 72);
  const std::string b = MakeJpeg(folder, "b.jpg", NoisyPixels(20, 10, 1, 2), 1, 72, 72);
  const std::string c = MakeJpeg(folder, "c.jpg", NoisyPixels(30, 10, 1, 3), 1, 72, 72);
  Image2Pdf pdf;
  char error[256];
  ASSERT_EQ(pdf.AddImage(a.c_str()), 0);
  ASSERT_EQ(pdf.AddImage(b.c_str()), 0);
  ASSERT_EQ(pdf.MakePDF(folder.File("1.pdf").c_str(), 0, error, sizeof error), 0) << error;
  ASSERT_EQ(pdf.AddImage(c.c_str()), 0);
  ASSERT_EQ(pdf.MakePDF(folder.File("2.pdf").c_str(), 0, error, sizeof error), 0) << error;

  const auto widths = [](const std::string& path) {
    std::vector<uint32_t> w;
    for (const ListedImage& image : ListImages(path)) {
      w.push_back(image.width);
    }
    return w;
  };
  // Widths tell the pages apart: the first document holds only the 10- and 20-pixel images and the
  // second only the 30-pixel one, so nothing stays queued after MakePDF.
  EXPECT_EQ(widths(folder.File("1.pdf")), (std::vector<uint32_t>{10, 20}));
  EXPECT_EQ(widths(folder.File("2.pdf")), (std::vector<uint32_t>{30}));
}

// Pages with the same image (the same file, or another file with the same pixels and coding)
// show one stored image; a page that differs in its pixels or in how they are described gets
// its own. The document stays whole for qpdf and the pages keep their own sizes.
TEST(Image2Pdf, IdenticalImagesAreStoredOnce) {
  TempFolder folder;
  const Pixels text = BilevelPixels(64, 40, 5);
  const std::string a = MakeTiff(folder, "a.tif", text, "-c g4", 1, 300);
  const std::string copy = MakeTiff(folder, "copy.tif", text, "-c g4", 1, 150);
  const std::string other =
      MakeTiff(folder, "other.tif", BilevelPixels(64, 40, 6), "-c g4", 1, 300);
  // The same coded rows under the other photometric are drawn inverted: another image.
  const std::string inverted = MakeTiff(folder, "inverted.tif", text, "-c g4", 0, 300);
  const std::string jpeg = MakeJpeg(folder, "a.jpg", NoisyPixels(30, 20, 3, 1), 1, 72, 72);
  Image2Pdf pdf;
  // The queue order is a, other, a, copy, jpeg, inverted, jpeg, a. Pages 1, 3, 4 and 8 must
  // therefore share one object and pages 5 and 7 another, leaving four stored images.
  for (const std::string& page : {a, other, a, copy, jpeg, inverted, jpeg, a}) {
    ASSERT_EQ(pdf.AddImage(page.c_str()), 0) << page;
  }
  const std::string out = folder.File("out.pdf");
  char error[256];
  ASSERT_EQ(pdf.MakePDF(out.c_str(), 0, error, sizeof error), 0) << error;
  EXPECT_EQ(QpdfProblems(out), "");
  const std::vector<ListedImage> images = ListImages(out);
  ASSERT_EQ(images.size(), 8u);
  std::vector<int> objects;
  for (const ListedImage& image : images) {
    objects.push_back(image.object);
  }
  const int first = objects[0];
  EXPECT_EQ(objects[2], first);
  EXPECT_EQ(objects[3], first);
  EXPECT_EQ(objects[7], first);
  EXPECT_EQ(objects[6], objects[4]);
  EXPECT_EQ(std::set<int>(objects.begin(), objects.end()).size(), 4u);  // a, other, jpeg, inverted
  // copy shares a's image but was written at 150 dpi, so its page is 64 × 72 / 150 = 30.72 points
  // wide, against 15.36 for page 1.
  EXPECT_NEAR(PdfPageSize(out, 4).width, 64 * 72 / 150.0, 0.01);
  EXPECT_NEAR(PdfPageSize(out, 1).width, 64 * 72 / 300.0, 0.01);
  const Pixels page8 = Render(out, 8, 300, 1, true);
  const Pixels page1 = Render(out, 1, 300, 1, true);
  // Page 8 reuses page 1's object and must render identically.
  EXPECT_EQ(page8.samples, page1.samples);
}

TEST(Image2Pdf, AFailedDocumentLeavesNoFileEmptiesTheQueueAndSaysWhy) {
  TempFolder folder;
  const std::string good = MakeJpeg(folder, "good.jpg", NoisyPixels(10, 10, 3, 1), 1, 72, 72);
  const std::string gone = MakeJpeg(folder, "gone.jpg", NoisyPixels(10, 10, 3, 2), 1, 72, 72);
  const std::string out = folder.File("out.pdf");
  // An existing output that every failed attempt below must leave unchanged.
  WriteBytes(out, {'o', 'l', 'd'});

  Image2Pdf pdf;
  ASSERT_EQ(pdf.AddImage(good.c_str()), 0);
  ASSERT_EQ(pdf.AddImage(gone.c_str()), 0);
  // The file vanishes after queueing, so AddImage succeeds and only MakePDF fails, when it reads
  // page 2.
  std::filesystem::remove(gone);
  char error[256];
  // Return code 3 means a page could not be read; the text names the page number and its file.
  EXPECT_EQ(pdf.MakePDF(out.c_str(), 0, error, sizeof error), 3);
  EXPECT_NE(std::string(error).find("page 2"), std::string::npos) << error;
  EXPECT_NE(std::string(error).find(gone), std::string::npos) << error;
  EXPECT_EQ(ReadBytes(out), (std::vector<uint8_t>{'o', 'l', 'd'}));
  std::vector<std::string> names = folder.Names();
  std::sort(names.begin(), names.end());
  // Only the files present before the attempt remain: gone.jpg was removed, and no temporary or
  // partial output is left beside out.pdf.
  EXPECT_EQ(names, (std::vector<std::string>{"good.jpg", "out.pdf"})) << "no partial file left";

  EXPECT_EQ(pdf.queuedPages(), 0u);
  // The failed document emptied the queue too, so a second MakePDF with nothing queued also
  // returns 3 and says there are no pages.
  EXPECT_EQ(pdf.MakePDF(out.c_str(), 0, error, sizeof error), 3) << "the queue was emptied";
  EXPECT_NE(std::string(error).find("No pages"), std::string::npos) << error;

  // The output cannot be created: a code of its own, so the caller can say the file may be in use.
  ASSERT_EQ(pdf.AddImage(good.c_str()), 0);
  const std::string nowhere = folder.File("missing/out.pdf");
  // The missing folder makes the output impossible to create: code 2, the path in the text, and
  // the queued page discarded as after any other failure.
  EXPECT_EQ(pdf.MakePDF(nowhere.c_str(), 0, error, sizeof error), 2);
  EXPECT_NE(std::string(error).find(nowhere), std::string::npos) << error;
  EXPECT_EQ(pdf.queuedPages(), 0u);

  // A page the TIFF reader cannot read to its end: the reader's code is in the text.
  std::vector<uint8_t> damaged =
      ReadBytes(MakeTiff(folder, "short.tif", NoisyPixels(64, 64, 1, 5), "", 1, 300));
  // 64 × 10 bytes is ten rows of 64 one-byte pixels. Cutting them leaves the headers whole, so
  // AddImage still accepts the file and the failure only appears in MakePDF.
  damaged.resize(damaged.size() - 64 * 10);  // the strip comes last
  WriteBytes(folder.File("short.tif"), damaged);
  ASSERT_EQ(pdf.AddImage(good.c_str()), 0);
  ASSERT_EQ(pdf.AddImage(folder.File("short.tif").c_str()), 0) << pdf.lastError();
  EXPECT_EQ(pdf.MakePDF(out.c_str(), 0, error, sizeof error), 3);
  EXPECT_NE(std::string(error).find("page 2"), std::string::npos) << error;
  // The TIFF reader's numeric code must appear in brackets in the text.
  EXPECT_NE(std::string(error).find("(-62)"), std::string::npos) << error;
  EXPECT_EQ(ReadBytes(out), (std::vector<uint8_t>{'o', 'l', 'd'}));
  std::filesystem::remove(folder.File("short.tif"));

  // After all that a document is still made, replacing the old file.
  ASSERT_EQ(pdf.AddImage(good.c_str()), 0);
  EXPECT_EQ(pdf.MakePDF(out.c_str(), 0, error, sizeof error), 0) << error;
  EXPECT_EQ(QpdfProblems(out), "");

  // A null output path is refused with code 1.
  EXPECT_EQ(pdf.MakePDF(nullptr, 0, error, sizeof error), 1);
}

TEST(Image2Pdf, ErrorTextIsCutToTheCallersBufferOnACharacterBoundary) {
  TempFolder folder;
  // The name holds four two-byte UTF-8 sequences, so the error text, which quotes the path,
  // contains multi-byte characters.
  const std::string gone = folder.File("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.jpg");
  const std::vector<uint8_t> jpeg =
      ReadBytes(MakeJpeg(folder, "x.jpg", NoisyPixels(8, 8, 1, 1), 1, 72, 72));
  // A queued page that is gone by the time the document is made gives the same text each time.
  const auto fail = [&](char* buffer, int size) {
    WriteBytes(gone, jpeg);
    Image2Pdf pdf;
    EXPECT_EQ(pdf.AddImage(gone.c_str()), 0);
    std::filesystem::remove(gone);
    EXPECT_EQ(pdf.MakePDF(folder.File("o.pdf").c_str(), 0, buffer, size), 3);
  };
  char full[512];
  fail(full, sizeof full);
  const std::string text = full;
  ASSERT_NE(text.find("\xC3\xA9"), std::string::npos);
  // Tries every size from 1 up to one past the full text. Each buffer is one byte longer than
  // declared and filled with '#', so any write past size shows as a changed last byte.
  for (int size = 1; size <= static_cast<int>(text.size()) + 1; ++size) {
    std::vector<char> buffer(size + 1, '#');
    fail(buffer.data(), size);
    ASSERT_EQ(buffer[size], '#') << "wrote past the buffer at size " << size;
    const std::string cut = buffer.data();
    // The cut text must leave room for the terminator and be a prefix of the full text.
    EXPECT_LT(cut.size(), static_cast<size_t>(size));
    EXPECT_EQ(text.compare(0, cut.size(), cut), 0);
    // Never ends inside a character, and drops no more than the character that did not fit.
    EXPECT_NE(static_cast<uint8_t>(text[cut.size()]) & 0xC0, 0x80) << size;
    // At most the terminator and one incomplete two-byte character may be missing. With size 10
    // and a character in bytes 8 and 9, only 9 bytes fit, so the character is dropped and 8 + 2 ≥
    // 9 holds.
    EXPECT_GE(cut.size() + 2, std::min<size_t>(size - 1, text.size())) << size;
  }
}

TEST(Image2Pdf, RefusesFilesItCannotEmbedAndResolutionsWithoutAPage) {
  TempFolder folder;
  std::vector<uint8_t> jpeg =
      ReadBytes(MakeJpeg(folder, "j.jpg", NoisyPixels(8, 8, 3, 1), 1, 72, 72));
  // Rewrites the first FF C0 marker, the baseline frame header, to FF C3 so that the file claims
  // lossless JPEG, which AddImage must refuse. The search starts at 2, after the start-of-image
  // marker.
  std::vector<uint8_t> lossless = jpeg;
  for (size_t i = 2; i + 1 < lossless.size(); ++i) {
    if (lossless[i] == 0xFF && lossless[i + 1] == 0xC0) {
      lossless[i + 1] = 0xC3;
      break;
    }
  }
  WriteBytes(folder.File("lossless.jpg"), lossless);
  WriteBytes(folder.File("short.jpg"), std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 20));
  WriteBytes(folder.File("text.jpg"), {'h', 'e', 'l', 'l', 'o'});
  std::vector<uint8_t> tiff =
      ReadBytes(MakeTiff(folder, "t.tif", NoisyPixels(8, 8, 1, 1), "-c lzw"));
  tiff[4] = 0xF0;  // first directory beyond the end
  WriteBytes(folder.File("badifd.tif"), tiff);
  std::filesystem::create_directory(folder.File("folder.jpg"));

  const struct {
    std::string name;
    int expected;
  } cases[] = {{"missing.jpg", 1}, {"folder.jpg", 1},   {"text.jpg", 2},
               {"short.jpg", 2},   {"lossless.jpg", 2}, {"badifd.tif", 2}};
  Image2Pdf pdf;
  for (const auto& c : cases) {
    EXPECT_EQ(pdf.AddImage(folder.File(c.name).c_str()), c.expected) << c.name;
    EXPECT_FALSE(pdf.lastError().empty());
  }
  EXPECT_EQ(pdf.queuedPages(), 0u);
  EXPECT_EQ(pdf.AddImage(nullptr), 1);
  // SetDPI applies to the last queued page, so with nothing queued even 0 is refused.
  EXPECT_NE(pdf.SetDPI(0), 0) << "no page to give it to";
  ASSERT_EQ(pdf.AddImage(folder.File("j.jpg").c_str()), 0);
  // Negative, above kMaxDpi, zero or NaN on either axis are all rejected.
  EXPECT_NE(pdf.SetDPI(-1), 0);
  EXPECT_NE(pdf.SetDPI(kMaxDpi + 1), 0);
  EXPECT_NE(pdf.SetResolution(0, 300), 0);
  EXPECT_NE(pdf.SetResolution(NAN, 300), 0);
  EXPECT_EQ(pdf.SetDPI(300), 0);

  // Headers far into the file are still found: two comments of 40000 bytes before the frame.
  std::vector<uint8_t> late(jpeg.begin(), jpeg.begin() + 2);
  for (int i = 0; i < 2; ++i) {
    // Each FF FE comment segment's length counts its own two length bytes, hence 40000 − 2 payload
    // bytes; the frame header ends up past byte 80000.
    late.insert(late.end(), {0xFF, 0xFE, 40000 >> 8, 40000 & 0xFF});
    late.insert(late.end(), 40000 - 2, 'x');
  }
  late.insert(late.end(), jpeg.begin() + 2, jpeg.end());
  WriteBytes(folder.File("late.jpg"), late);
  EXPECT_EQ(pdf.AddImage(folder.File("late.jpg").c_str()), 0) << pdf.lastError();
  char error[256];
  EXPECT_EQ(pdf.MakePDF(folder.File("late.pdf").c_str(), 0, error, sizeof error), 0) << error;
  // Two images, j.jpg and late.jpg, because the refused files never entered the queue.
  EXPECT_EQ(ListImages(folder.File("late.pdf")).size(), 2u);
}

// The I2PDF_ free functions work on a queue of their own instead of an Image2Pdf object, and they
// also set the document information fields.
TEST(Image2Pdf, TheProcessQueueWritesTheDocumentInformation) {
  TempFolder folder;
  const std::string page = MakeJpeg(folder, "p.jpg", NoisyPixels(16, 16, 3, 1), 1, 96, 96);
  const std::string creator = "Vellomar - https://www.vellomar.example";
  ASSERT_EQ(I2PDF_AddImage(page.c_str()), 0);
  ASSERT_EQ(I2PDF_SetDPI(0), 0);
  I2PDF_SetCreator(creator.c_str());
  I2PDF_SetProducer(creator.c_str());
  I2PDF_SetTitle(("Produced by " + creator).c_str());
  I2PDF_SetCreationDate();
  const std::time_t before = std::time(nullptr);
  const std::string out = folder.File("doc.pdf");
  char error[256];
  ASSERT_EQ(I2PDF_MakePDF(out.c_str(), 0, error, sizeof error), 0) << error;
  EXPECT_EQ(QpdfProblems(out), "");
  EXPECT_EQ(PdfInfoField(out, "Creator"), creator);
  EXPECT_EQ(PdfInfoField(out, "Producer"), creator);
  EXPECT_EQ(PdfInfoField(out, "Title"), "Produced by " + creator);
  // The date is local time with its offset: the same instant as now, give or take a minute.
  const std::string date = PdfInfoField(out, "CreationDate");
  std::tm tm{};
  int offsetHours = 0, offsetMinutes = 0;
  char sign = 'Z';
  // At least six fields must match. A trailing Z leaves the offset fields unread, so sign stays
  // 'Z' and no offset is applied.
  ASSERT_GE(
      std::sscanf(date.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &sign, &offsetHours, &offsetMinutes),
      6)
      << date;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, so instant is the local wall time taken as if it were UTC
  // until the offset is removed.
  std::time_t instant = timegm(&tm);
  const int offset = (offsetHours * 60 + offsetMinutes) * 60;
  // A plus offset means local time is ahead of UTC, so it is subtracted: 12:00:00+02:00 becomes
  // 10:00 UTC.
  instant += sign == '-' ? offset : sign == '+' ? -offset : 0;
  EXPECT_LE(std::abs(instant - before), 60) << date;
}

}  // namespace
}  // namespace vlm::pdf

namespace vlm::pdf {
namespace {

using namespace testing;

// An image as the scan pipeline holds it, filled from top-down pixels (1 byte a pixel for 1 and
// 8 bits, RGB for 24), with the colour table given as red, green, blue entries.
struct HeldImage {
  imaging::ImageDescriptor image{};
  // Rows are stored bottom-up: top row y goes to buffer row height − 1 − y, and each row is
  // bytesPerRow long.
  HeldImage(const Pixels& p, int bits, const std::vector<uint8_t>& palette) {
    EXPECT_EQ(imaging::AllocImage(&image, p.width, p.height, bits), 0);
    for (uint32_t y = 0; y < p.height; ++y) {
      uint8_t* row = image.buffer + size_t{p.height - 1 - y} * image.bytesPerRow;
      for (uint32_t x = 0; x < p.width; ++x) {
        const uint8_t* s = &p.samples[(size_t{y} * p.width + x) * p.channels];
        // 1-bit rows pack eight pixels per byte, most significant bit first, and set the bit for
        // any nonzero sample. 24-bit pixels are written blue, green, red.
        if (bits == 1) {
          row[x / 8] = static_cast<uint8_t>(row[x / 8] | (s[0] ? 0x80 >> (x % 8) : 0));
        } else if (bits == 8) {
          row[x] = s[0];
        } else {
          row[x * 3] = s[2];
          row[x * 3 + 1] = s[1];
          row[x * 3 + 2] = s[0];
        }
      }
    }
    // Palette entries are four bytes each, in blue, green, red order; the fourth byte keeps
    // whatever AllocImage gave it.
    for (size_t i = 0; i < palette.size() / 3; ++i) {
      image.palette[i * 4] = palette[i * 3 + 2];
      image.palette[i * 4 + 1] = palette[i * 3 + 1];
      image.palette[i * 4 + 2] = palette[i * 3];
    }
    // colorCount and imageFlags change only when a table is given; grey and colour images keep the
    // values AllocImage set.
    if (!palette.empty()) {
      image.colorCount = static_cast<int32_t>(palette.size() / 3);
      image.imageFlags = 0;
    }
  }
  ~HeldImage() { imaging::FreeImage(&image); }
};

TEST(Image2Pdf, PageFilesOfTheScanPipelineComeOutAsScanned) {
  // The pipeline writes every page as LZW at a nominal 300 dpi.
  TempFolder folder;
  const Pixels text = BilevelPixels(203, 61, 31);
  Pixels inverted = text;  // the same page held with a white, black colour table
  // Flipping every sample between 0 and 1 while swapping the two table entries leaves the drawn
  // page the same as text, which is what the second case expects.
  for (uint8_t& s : inverted.samples) {
    s = 1 - s;
  }
  const Pixels grey = NoisyPixels(97, 33, 1, 32);
  const Pixels colour = NoisyPixels(1000, 40, 3, 33);  // rows longer than one 16 KB strip
  std::vector<uint8_t> palette(256 * 3);
  // Entry byte i is i × 91 + 3 modulo 256. mapped is grey pushed through this table, the RGB a
  // render of the colour-table page must show.
  for (size_t i = 0; i < palette.size(); ++i) {
    palette[i] = static_cast<uint8_t>(i * 91 + 3);
  }
  Pixels mapped{grey.width, grey.height, 3, {}};
  for (uint8_t i : grey.samples) {
    mapped.samples.insert(mapped.samples.end(), palette.begin() + i * 3,
                          palette.begin() + i * 3 + 3);
  }
  const struct {
    std::string name;
    Pixels held;
    int bits;
    std::vector<uint8_t> palette;
    std::string encoding;
    Pixels expected;
    int channels;
  } cases[] = {
      {"black and white", text, 1, {0, 0, 0, 255, 255, 255}, "ccitt", text, 1},
      {"black and white, white first", inverted, 1, {255, 255, 255, 0, 0, 0}, "ccitt", text, 1},
      {"grey", grey, 8, {}, "image", grey, 1},
      {"colour table", grey, 8, palette, "image", mapped, 3},
      {"colour", colour, 24, {}, "image", colour, 3},
  };
  Image2Pdf pdf;
  for (const auto& c : cases) {
    // Each case is saved as LZW, the way the pipeline writes pages, then queued with the real scan
    // resolution of 96 dpi.
    HeldImage held(c.held, c.bits, c.palette);
    const std::string path = folder.File(c.name + ".tif");
    ASSERT_EQ(imaging::SaveTiff(path.c_str(), &held.image, imaging::kTiffLzw), 0) << c.name;
    ASSERT_EQ(pdf.AddImage(path.c_str()), 0) << c.name << ": " << pdf.lastError();
    ASSERT_EQ(pdf.SetDPI(96), 0);  // the real scan resolution
  }
  const std::string out = folder.File("scan.pdf");
  char error[256];
  ASSERT_EQ(pdf.MakePDF(out.c_str(), 0, error, sizeof error), 0) << error;
  EXPECT_EQ(QpdfProblems(out), "");
  const std::vector<ListedImage> listed = ListImages(out);
  ASSERT_EQ(listed.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed[i].encoding, c.encoding);
    const PageSize size = PdfPageSize(out, static_cast<int>(i + 1));
    // At 96 dpi the 203-pixel page must be 203 × 72 / 96 = 152.25 points wide.
    EXPECT_NEAR(size.width, c.held.width * 72.0 / 96, 0.01);
    // Bilevel pages are rendered in mono; the colour-table case is rendered with three channels so
    // that the mapped colours can be compared.
    const Pixels rendered = Render(out, static_cast<int>(i + 1), 96, c.channels, c.bits == 1);
    EXPECT_TRUE(rendered.samples == c.expected.samples) << "pixels differ";
  }
}

}  // namespace
}  // namespace vlm::pdf
