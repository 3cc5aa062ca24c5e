// TIFF writer and reader, checked against libtiff as the independent reader and writer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/lzw.h"
#include "imaging/packbits.h"
#include "tests/imaging/imaging_test_support.h"
#include "tests/imaging/tiff_test_support.h"
#include "tests/support/command.h"

namespace vlm::imaging {
namespace {

namespace fs = std::filesystem;
using testing::FillScanLikePage;
using testing::LibtiffPage;
using testing::OwnedImage;

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // A fresh file each time: rewriting a truncated one makes some file systems flush to disk.
  std::filesystem::remove(path);
  // Opened after the removal, so it creates a new file holding exactly the given bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Little-endian 16-bit value at byte at; operator[] does not check bounds, so the caller must know
// that at + 1 lies inside b.
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
// Two little-endian halves, low half first: bytes 08 00 00 00 read as 8.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return Le16(b, at) | static_cast<uint32_t>(Le16(b, at + 2)) << 16;
}

// The value of a one-value entry of the first IFD.
uint32_t FirstIfdValue(const std::vector<uint8_t>& b, uint16_t tag) {
  // Assumes the first IFD at offset 8, where SaveTiff puts it, and reads the entry count there;
  // entry i starts at 10 + 12 × i with tag, type, count and a four-byte value field.
  for (uint16_t i = 0; i < Le16(b, 8); ++i) {
    const size_t e = 8 + 2 + 12u * i;
    if (Le16(b, e) == tag) {
      // A SHORT value (type 3) sits in the first two bytes of the value field; any other type is
      // read as 32 bits. A tag that is not present gives 0.
      return Le16(b, e + 2) == 3 ? Le16(b, e + 8) : Le32(b, e + 8);
    }
  }
  return 0;
}

uint8_t* RowOf(const ImageDescriptor& image, uint32_t y) {
  return image.buffer + testing::RowOffset(image, y);
}

// What a pixel looks like, independent of how it is coded: black or white for 1 bit, the
// index for 8 bits, the raw value for 16 bits, 0xRRGGBB for 24 bits.
uint32_t Visible(const ImageDescriptor& image, uint32_t x, uint32_t y) {
  const uint8_t* row = RowOf(image, y);
  switch (image.bitmapInfo->biBitCount) {
    case 1: {
      // Bits are most significant first; the index then goes through the colour table, so black
      // compares as black whichever index holds it.
      const uint32_t index = (row[x / 8] >> (7 - x % 8)) & 1;
      const uint8_t* entry = image.palette + 4 * index;
      // Any non-zero channel makes the entry count as white.
      return (entry[0] | entry[1] | entry[2]) != 0;  // 1 = white
    }
    case 16:
      // Two bytes per pixel, low byte first.
      return row[2 * x] | uint32_t{row[2 * x + 1]} << 8;
    default:
      // 8 bits give the stored index, 24 bits the colour from testing::Pixel.
      return testing::Pixel(image, x, y);
  }
}

uint32_t VisibleInLibtiff(const LibtiffPage& page, uint32_t x, uint32_t y) {
  const std::vector<uint8_t>& row = page.rows[y];
  // Depth is bits per sample times samples, so 8 × 3 = 24 falls to the default RGB case.
  switch (page.bitsPerSample * page.samples) {
    case 1: {
      const uint32_t bit = (row[x / 8] >> (7 - x % 8)) & 1;
      // Under min-is-white a set bit is black, so it is flipped to give 1 for white, as Visible
      // does.
      return page.photometric == PHOTOMETRIC_MINISWHITE ? bit ^ 1 : bit;
    }
    case 8:
      // The stored byte, compared with the index Visible gives for 8 bits.
      return row[x];
    case 16:
      return row[2 * x] | uint32_t{row[2 * x + 1]} << 8;
    default:
      // Samples in red, green, blue order, packed as 0xRRGGBB.
      return uint32_t{row[3 * x]} << 16 | uint32_t{row[3 * x + 1]} << 8 | row[3 * x + 2];
  }
}

// libtiff decodes the file's page to exactly the working area of the image, with no message.
void ExpectLibtiffReads(const std::string& path, int page, const ImageDescriptor& image) {
  LibtiffPage read;
  std::string error;
  ASSERT_TRUE(testing::ReadWithLibtiff(path, page, read, error)) << error;
  // The streamed message is built only on failure, so front() is read only when a warning exists.
  EXPECT_TRUE(read.warnings.empty()) << read.warnings.front();
  const uint32_t width = image.endX - image.startX + 1;
  const uint32_t height = image.endY - image.startY + 1;
  ASSERT_EQ(read.width, width);
  ASSERT_EQ(read.height, height);
  // Gives up after five differing pixels, so a broken page does not flood the output.
  int mismatches = 0;
  for (uint32_t y = 0; y < height && mismatches < 5; ++y) {
    for (uint32_t x = 0; x < width && mismatches < 5; ++x) {
      // The image is read from its working area's corner, libtiff's page from 0,0.
      const uint32_t want = Visible(image, image.startX + x, image.startY + y);
      const uint32_t got = VisibleInLibtiff(read, x, y);
      if (want != got) {
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << got << " instead of " << want;
        ++mismatches;
      }
    }
  }
  // Only 8-bit images whose table is not a grey ramp get a colour map: 768 values, 256 each of
  // red, green and blue, each 8-bit channel scaled by 256, so 0xFF becomes 0xFF00. The image
  // stores its entries blue, green, red, hence bytes 2, 1 and 0.
  if (image.bitmapInfo->biBitCount == 8 && !IsGreyPalette(&image)) {
    ASSERT_EQ(read.colorMap.size(), 768u);
    for (int i = 0; i < image.colorCount; ++i) {
      const uint8_t* entry = image.palette + 4 * i;
      EXPECT_EQ(read.colorMap[i], entry[2] * 256);
      EXPECT_EQ(read.colorMap[256 + i], entry[1] * 256);
      EXPECT_EQ(read.colorMap[512 + i], entry[0] * 256);
    }
  }
}

// The loaded image shows the same pixels as the source's working area.
void ExpectSamePixels(const ImageDescriptor& source, const ImageDescriptor& loaded) {
  // The loaded image's working area sets the size; each side is read from its own area start.
  const uint32_t width = loaded.endX - loaded.startX + 1;
  const uint32_t height = loaded.endY - loaded.startY + 1;
  int mismatches = 0;
  for (uint32_t y = 0; y < height && mismatches < 5; ++y) {
    for (uint32_t x = 0; x < width && mismatches < 5; ++x) {
      const uint32_t want = Visible(source, source.startX + x, source.startY + y);
      const uint32_t got = Visible(loaded, loaded.startX + x, loaded.startY + y);
      if (want != got) {
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << got << " instead of " << want;
        ++mismatches;
      }
    }
  }
}

// Gives each test its own folder under /tmp and points TMPDIR at it for the test's duration;
// TearDown puts TMPDIR back as it was, or removes it if it was not set, and deletes the folder
// with all it holds.
class TiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vlm-tiff-test-XXXXXX";
    // mkdtemp replaces the six X's in place and creates the folder, or returns null on failure.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* previous = std::getenv("TMPDIR");
    previousTmpdir_ = previous ? previous : "";
    hadTmpdir_ = previous != nullptr;
    // Anything that honours TMPDIR during the test now writes into the folder that TearDown
    // removes.
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmpdir_) {
      setenv("TMPDIR", previousTmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs a command line, with paths relative to the test folder; true on exit status 0.
  bool Run(const std::string& command) const {
    // The command runs from the test folder, so bare names like plain.tif land there; its error
    // output is discarded.
    const std::string line = "cd '" + dir_ + "' && " + command + " 2>/dev/null";
    return std::system(line.c_str()) == 0;
  }

  std::string dir_;
  std::string previousTmpdir_;
  bool hadTmpdir_ = false;
};

// ---- Round trips through libtiff ------------------------------------------------------------

struct RoundTripCase {
  int bits;
  int compression;
  uint32_t width, height;
  uint32_t startX, startY;  // working area: from here to two pixels short of the far edges
  bool palette;             // 8 bits: a colour table that is not a grey ramp
  bool whiteFirst;          // 1 bit: colour table (white, black)
};

// Parameterised over RoundTripCase rows, with the folder handling of TiffTest.
class TiffRoundTrip : public TiffTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Saves the working area, checks that libtiff reads it, then loads the file into an image of
// exactly the area's size and checks the pixels and the table.
TEST_P(TiffRoundTrip, LibtiffAndLoadTiffSeeTheSamePixels) {
  const RoundTripCase& c = GetParam();
  OwnedImage image(c.width, c.height, c.bits);
  FillScanLikePage(image.d, 7);
  if (c.palette) {
    for (int i = 0; i < 256; ++i) {
      testing::SetPaletteEntry(image.d, i, static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                               static_cast<uint8_t>(i * 7));
    }
    // Cleared flags, in step with a table that is no grey ramp; the loaded image must then carry
    // no grey flag either.
    image->imageFlags = 0;
  }
  if (c.whiteFirst) {
    // Index 0 white and index 1 black: the file must still show black where the source shows
    // black.
    testing::SetPaletteEntry(image.d, 0, 255, 255, 255);
    testing::SetPaletteEntry(image.d, 1, 0, 0, 0);
  }
  // The area ends two pixels short of the far edges: for 1203 by 250 starting at 5,1 it runs to
  // 1200 and 247.
  SetImageArea(image.get(), c.startX, c.startY, c.width - 3, c.height - 3);
  const std::string path = Path("page.tif");
  ASSERT_EQ(SaveTiff(path.c_str(), image.get(), c.compression), IMG_OK);
  ExpectLibtiffReads(path, 0, image.d);

  // The area's size: 1203 - 2 - 5 = 1196 by 250 - 2 - 1 = 247 for the first case, and the loaded
  // image is made exactly that big.
  const uint32_t width = c.width - 2 - c.startX;
  const uint32_t height = c.height - 2 - c.startY;
  OwnedImage loaded(width, height, c.bits);
  ASSERT_EQ(LoadTiff(path.c_str(), loaded.get()), IMG_OK);
  ExpectSamePixels(image.d, loaded.d);
  if (c.bits <= 8) {
    // For depths up to 8, LoadTiff must report a grey table and the grey flag exactly when the
    // source had no colour table.
    EXPECT_EQ(IsGreyPalette(loaded.get()), c.palette ? 0 : 1);
    EXPECT_EQ(loaded->imageFlags & kImageFlagGrey, c.palette ? 0u : 1u);
  }
  // A colour table must come back whole: 256 entries of four bytes, byte for byte.
  if (c.palette) {
    EXPECT_EQ(std::vector<uint8_t>(loaded->palette, loaded->palette + 1024),
              std::vector<uint8_t>(image->palette, image->palette + 1024));
  }
}

// Sizes give several strips per page, and 1-bit areas start off a byte boundary.
INSTANTIATE_TEST_SUITE_P(
    Codecs, TiffRoundTrip,
    ::testing::Values(RoundTripCase{1, kTiffNone, 1203, 250, 5, 1, false, false},
                      RoundTripCase{1, kTiffLzw, 1203, 250, 5, 1, false, false},
                      RoundTripCase{1, kTiffPackBits, 1203, 250, 5, 1, false, false},
                      RoundTripCase{1, kTiffCcittHuffman, 1203, 250, 5, 1, false, false},
                      RoundTripCase{1, kTiffGroup4, 1203, 250, 5, 1, false, false},
                      RoundTripCase{1, kTiffGroup3, 1203, 250, 5, 1, false, false},
                      RoundTripCase{1, kTiffGroup4 | kTiffLsbFirst, 1203, 250, 3, 0, false, false},
                      RoundTripCase{1, kTiffLzw | kTiffLsbFirst, 1203, 250, 3, 0, false, false},
                      RoundTripCase{1, kTiffGroup3 | kTiffLsbFirst, 803, 90, 0, 0, false, false},
                      RoundTripCase{1, kTiffNone | kTiffLsbFirst, 803, 90, 7, 0, false, true},
                      RoundTripCase{1, kTiffGroup4 | kTiffOneStrip, 1203, 250, 1, 2, false, true},
                      RoundTripCase{1, kTiffCcittHuffman, 803, 90, 2, 0, false, true},
                      RoundTripCase{8, kTiffNone, 301, 120, 4, 3, false, false},
                      RoundTripCase{8, kTiffLzw, 301, 120, 4, 3, false, false},
                      RoundTripCase{8, kTiffPackBits, 301, 120, 4, 3, false, false},
                      RoundTripCase{8, kTiffLzw | kTiffOneStrip, 301, 120, 0, 0, true, false},
                      RoundTripCase{8, kTiffPackBits, 301, 120, 0, 0, true, false},
                      RoundTripCase{16, kTiffNone, 150, 100, 2, 2, false, false},
                      RoundTripCase{24, kTiffNone, 150, 100, 1, 4, false, false},
                      RoundTripCase{24, kTiffLzw, 150, 100, 1, 4, false, false},
                      RoundTripCase{24, kTiffLzw | kTiffOneStrip, 150, 100, 0, 0, false, false}));

// Runs longer than the largest make-up code, and rows that start black or end black.
TEST_F(TiffTest, FaxCodecsCodeLongRunsAndRowEdges) {
  OwnedImage image(6000, 12, 1);
  for (uint32_t y = 0; y < 12; ++y) {
    for (uint32_t x = 0; x < 6000; ++x) {
      // Three row kinds in turn: black over the first 2700 pixels; white to 3099 and black from
      // 3100 to the end; single black pixels every 97 columns plus the last one. The 2700- and
      // 2900-pixel black runs exceed the 2560 of the largest fax make-up code.
      const bool black = (y % 3 == 0 && x < 2700) || (y % 3 == 1 && x >= 3100) ||
                         (y % 3 == 2 && (x % 97 == 0 || x == 5999));
      // 0 for black, 1 for white.
      testing::SetPixel(image.d, x, y, black ? 0 : 1);
    }
  }
  for (int compression : {kTiffCcittHuffman, kTiffGroup3, kTiffGroup4, kTiffPackBits}) {
    SCOPED_TRACE(compression);
    // Each codec overwrites the same file.
    const std::string path = Path("long.tif");
    ASSERT_EQ(SaveTiff(path.c_str(), image.get(), compression), IMG_OK);
    ExpectLibtiffReads(path, 0, image.d);
    OwnedImage loaded(6000, 12, 1);
    ASSERT_EQ(LoadTiff(path.c_str(), loaded.get()), IMG_OK);
    ExpectSamePixels(image.d, loaded.d);
  }
}

// ---- The layout of the page -------------------------------------------------------------------

TEST_F(TiffTest, A4BlackAndWhitePackBitsPageHas68StripsOf52RowsAndTheFixedIfdBlock) {
  // 2480 by 3508 pixels; at 52 rows a strip that makes (3508 + 51) / 52 = 68 strips, the last
  // holding 3508 - 67 × 52 = 24 rows.
  OwnedImage image(2480, 3508, 1);
  FillScanLikePage(image.d, 3);
  const std::string path = Path("a4.tif");
  ASSERT_EQ(SaveTiff(path.c_str(), image.get(), kTiffPackBits), IMG_OK);
  const std::vector<uint8_t> b = ReadBytes(path);
  ASSERT_GT(b.size(), 8u + 270u);
  // Little-endian header: II, the value 42, and the first IFD at offset 8.
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), std::string("II*\0", 4));
  EXPECT_EQ(Le32(b, 4), 8u);
  const uint16_t count = Le16(b, 8);
  // 17 entries, tags in ascending order.
  const std::vector<uint16_t> tags = {254, 255, 256, 257, 258, 259, 262, 266, 269,
                                      270, 273, 277, 278, 279, 282, 283, 296};
  ASSERT_EQ(count, tags.size());
  // Indexed by tag number; 400 slots cover the highest tag, 296.
  std::vector<uint32_t> value(400);
  for (uint16_t i = 0; i < count; ++i) {
    const size_t e = 8 + 2 + 12u * i;
    EXPECT_EQ(Le16(b, e), tags[i]);
    // A SHORT with count 1 holds its value inline in the first two bytes of the value field; every
    // other entry is read as 32 bits, a value or an offset.
    value[tags[i]] = Le16(b, e + 2) == 3 && Le32(b, e + 4) == 1 ? Le16(b, e + 8) : Le32(b, e + 8);
  }
  // Next-IFD offset 0 and the rest of the 270-byte entry area zero.
  for (size_t at = 8 + 2 + 12u * count; at < 8 + 270; ++at) {
    // The fixed block spans offsets 8 to 278: 2 bytes of count, 17 × 12 = 204 of entries and 4 of
    // next-IFD offset use 210 of its 270 bytes, and the other 60 must be zero.
    ASSERT_EQ(b[at], 0) << at;
  }
  EXPECT_EQ(value[254], 0u);
  EXPECT_EQ(value[255], 1u);
  // 32773 is the TIFF code for PackBits; photometric 1 is min-is-black, and fill order 1 is most
  // significant bit first.
  EXPECT_EQ(value[259], 32773u);
  EXPECT_EQ(value[262], 1u);
  EXPECT_EQ(value[266], 1u);
  EXPECT_EQ(value[278], 52u);
  // Out-of-line values at 270 in the block: names, the strip arrays, the resolutions.
  const size_t block = 8;
  // Out-of-line data starts right after the 270-byte block, at 278: two 16-byte zero-padded
  // strings, then the strip offsets at 310.
  EXPECT_EQ(value[269], block + 270);
  EXPECT_EQ(std::string(b.begin() + block + 270, b.begin() + block + 286),
            std::string("Ombrel\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(value[270], block + 286);
  EXPECT_EQ(std::string(b.begin() + block + 286, b.begin() + block + 302),
            std::string("Falvenor Sys\0\0\0\0", 16));
  EXPECT_EQ(value[273], block + 302);
  // 68 four-byte offsets take 272 bytes, so the byte counts start at 310 + 272 = 582 and the two
  // resolution rationals sit at 854 and 862.
  EXPECT_EQ(value[279], block + 302 + 4 * 68);
  EXPECT_EQ(value[282], block + 302 + 8 * 68);
  // 300 over 1 per unit; unit 2 is the inch.
  EXPECT_EQ(Le32(b, value[282]), 300u);
  EXPECT_EQ(Le32(b, value[282] + 4), 1u);
  EXPECT_EQ(value[283], block + 302 + 8 * 68 + 8);
  EXPECT_EQ(value[296], 2u);
  // The strips follow the block back to back.
  const uint32_t firstStrip = static_cast<uint32_t>(block + 302 + 8 * 68 + 16);
  EXPECT_EQ(Le32(b, value[273]), firstStrip);
  uint32_t expected = firstStrip;
  // Each offset must equal the previous one plus its byte count, and the last strip must end at
  // the file's end, leaving neither gap nor trailing byte.
  for (int s = 0; s < 68; ++s) {
    EXPECT_EQ(Le32(b, value[273] + 4 * s), expected);
    expected += Le32(b, value[279] + 4 * s);
  }
  EXPECT_EQ(expected, b.size());

  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  // libtiff must count the same 68 strips.
  EXPECT_EQ(TIFFNumberOfStrips(tif), 68u);
  TIFFClose(tif);
  ExpectLibtiffReads(path, 0, image.d);
}

// A Group 4 page is one strip, its coded data no bigger than libtiff's own one-strip coding of
// it (tiffcp re-codes our file): separate strips would each restart against a white line.
TEST_F(TiffTest, Group4PageIsOneStripNoBiggerThanLibtiffs) {
  struct Case {
    const char* name;
    bool blank;
  };
  for (const Case c : {Case{"text", false}, Case{"blank", true}}) {
    SCOPED_TRACE(c.name);
    OwnedImage image(2480, 3508, 1);
    if (c.blank) {
      // The blank page is all 0xFF bytes, apart from one byte with four clear bits in row 1000.
      std::memset(image.d.buffer, 0xFF, size_t{image.d.bytesPerRow} * 3508);
      image.d.buffer[size_t{image.d.bytesPerRow} * 1000 + 100] = 0x0F;  // a speck of dust
    } else {
      FillScanLikePage(image.d, 4);
    }
    const std::string ours = Path(std::string(c.name) + ".tif");
    const std::string theirs = Path(std::string(c.name) + "-libtiff.tif");
    ASSERT_EQ(SaveTiff(ours.c_str(), image.get(), kTiffGroup4), IMG_OK);
    TIFF* tif = TIFFOpen(ours.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint32_t rows = 0;
    // Rows per strip as libtiff reads them; one strip covering all 3508 rows is expected.
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    EXPECT_EQ(TIFFNumberOfStrips(tif), 1u);
    EXPECT_EQ(rows, 3508u);
    uint64_t ourBytes = 0;
    // Sums every strip, so that a file with more than one still gives a fair total.
    for (uint32_t strip = 0; strip < TIFFNumberOfStrips(tif); ++strip) {
      ourBytes += TIFFGetStrileByteCount(tif, strip);
    }
    TIFFClose(tif);
    // tiffcp re-codes our file as Group 4 with 3508 rows a strip, libtiff's own coding to compare
    // with.
    const auto copy = vlm::testing::Run("tiffcp -c g4 -r 3508 " + vlm::testing::Quote(ours) + " " +
                                        vlm::testing::Quote(theirs));
    ASSERT_EQ(copy.exitCode, 0) << copy.output;
    // tiffcmp must find both files equal, so the size comparison is between codings of the same
    // pixels.
    const auto compare = vlm::testing::Run("tiffcmp " + vlm::testing::Quote(ours) + " " +
                                           vlm::testing::Quote(theirs));
    EXPECT_EQ(compare.exitCode, 0) << compare.output;
    tif = TIFFOpen(theirs.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // Our single strip may be no larger than libtiff's.
    EXPECT_LE(ourBytes, TIFFGetStrileByteCount(tif, 0));
    TIFFClose(tif);
    ExpectLibtiffReads(ours, 0, image.d);
  }
}

TEST_F(TiffTest, ColourPageHas54RowsAStripInRedGreenBlueOrder) {
  // 120 rows at 54 a strip make three strips: 54, 54 and 12 rows.
  OwnedImage image(100, 120, 24);
  testing::SetPixel(image.d, 0, 0, 0x112233);  // red 0x11, green 0x22, blue 0x33
  const std::string path = Path("colour.tif");
  ASSERT_EQ(SaveTiff(path.c_str(), image.get(), kTiffNone), IMG_OK);
  const std::vector<uint8_t> b = ReadBytes(path);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  uint32_t rows = 0;
  uint16_t planar = 0;
  uint16_t* bits = nullptr;
  TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows);
  TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  EXPECT_EQ(rows, 54u);
  EXPECT_EQ(TIFFNumberOfStrips(tif), 3u);
  EXPECT_EQ(planar, 1);
  uint64_t* offsets = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets));
  // The offset of the first strip, where pixel 0,0 must be stored.
  const uint64_t first = offsets[0];
  TIFFClose(tif);
  // BitsPerSample 8,8,8 is the first out-of-line value.
  EXPECT_EQ(Le16(b, 8 + 270), 8);
  // Offsets 278 and 282 hold the first and third of the three SHORT values.
  EXPECT_EQ(Le16(b, 8 + 274), 8);
  // The first three bytes of the first strip are the red, green and blue of the top-left pixel.
  EXPECT_EQ(b[first], 0x11);
  EXPECT_EQ(b[first + 1], 0x22);
  EXPECT_EQ(b[first + 2], 0x33);
}

TEST_F(TiffTest, WhiteFirstPaletteKeepsBlackBlack) {
  OwnedImage image(16, 2, 1);
  testing::SetPaletteEntry(image.d, 0, 255, 255, 255);
  testing::SetPaletteEntry(image.d, 1, 0, 0, 0);
  // All indices 0, white under this table.
  std::memset(image->buffer, 0, image->bytesPerRow * 2);  // all white
  testing::SetPixel(image.d, 0, 0, 1);                    // one black pixel
  const std::string path = Path("white-first.tif");
  ASSERT_EQ(SaveTiff(path.c_str(), image.get(), kTiffNone), IMG_OK);
  LibtiffPage read;
  std::string error;
  ASSERT_TRUE(testing::ReadWithLibtiff(path, 0, read, error)) << error;
  // Photometric is min-is-black even though index 0 is white, so the stored bits are the inverse
  // of the indices.
  EXPECT_EQ(read.photometric, PHOTOMETRIC_MINISBLACK);
  // 0x7F: the first bit 0 for the black pixel and the other seven 1 for white.
  EXPECT_EQ(read.rows[0][0], 0x7F);  // black stored as 0, the rest white
  EXPECT_EQ(read.rows[1][0], 0xFF);
}

// ---- Compression parameter --------------------------------------------------------------------

TEST_F(TiffTest, CompressionsThatDoNotFitTheImageAreRefusedWithoutAFile) {
  struct Case {
    int bits;
    int compression;
  };
  for (Case c :
       {Case{8, kTiffGroup4}, Case{24, kTiffGroup4}, Case{24, kTiffPackBits}, Case{16, kTiffLzw},
        Case{1, kTiffJpeg}, Case{16, kTiffJpegOld}, Case{8, -1}, Case{8, 8}, Case{8, 0x1F}}) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits, compression " << c.compression);
    OwnedImage image(20, 20, c.bits);
    const std::string path = Path("refused.tif");
    EXPECT_EQ(SaveTiff(path.c_str(), image.get(), c.compression), IMG_E_COMPRESSION);
    // Both entry points must refuse before creating the file.
    EXPECT_EQ(SaveTiffPage(path.c_str(), image.get(), c.compression, 0), IMG_E_COMPRESSION);
    EXPECT_FALSE(fs::exists(path));
  }
}

// ---- JPEG pages ---------------------------------------------------------------------------------

// Smooth content, so that the lossy codec stays within a small distance of the source.
uint32_t SmoothColour(uint32_t x, uint32_t y) {
  // Each channel changes slowly with x and y: at 30,10 red is 30 / 3 = 10, green 10 × 2 = 20 and
  // blue 40 / 4 = 10, giving 0x0A140A.
  return ((x / 3) & 0xFF) << 16 | ((y * 2) & 0xFF) << 8 | (((x + y) / 4) & 0xFF);
}

bool Near(uint32_t a, uint32_t b, int tolerance) {
  // Compares the three low bytes of two 0xRRGGBB values; each may differ by at most tolerance
  // either way, so 0x1C2030 is near 0x102030 at 12 but not at 11.
  for (int shift = 0; shift < 24; shift += 8) {
    const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d > tolerance || d < -tolerance) {
      return false;
    }
  }
  return true;
}

TEST_F(TiffTest, JpegPagesAreReadByLibtiffAndLoadTiffCloseToTheSource) {
  struct Case {
    int bits;
    bool palette;
    int compression;
  };
  for (Case c : {Case{24, false, kTiffJpeg}, Case{8, false, kTiffJpeg}, Case{8, true, kTiffJpeg},
                 Case{24, false, kTiffJpegOld}, Case{8, false, kTiffJpegOld}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.bits << " bits, palette " << c.palette << ", compression " << c.compression);
    const uint32_t width = 600;
    const uint32_t height = 70;
    OwnedImage image(width, height, c.bits);
    if (c.palette) {
      for (int i = 0; i < 256; ++i) {
        testing::SetPaletteEntry(image.d, i, static_cast<uint8_t>(i), 128,
                                 static_cast<uint8_t>(255 - i));
      }
      // Cleared flags, as with the other colour tables in this file.
      image->imageFlags = 0;
    }
    // The colour every pixel should show.
    std::vector<uint32_t> want(width * height);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t colour = SmoothColour(x, y);
        const uint32_t grey = ((x + y) / 3) & 0xFF;
        // The colour index steps once every four columns and wraps after column 1023.
        const uint32_t index = (x / 4) & 0xFF;
        if (c.bits == 24) {
          testing::SetPixel(image.d, x, y, colour);
          want[y * width + x] = colour;
        } else if (c.palette) {
          testing::SetPixel(image.d, x, y, index);
          // Index i shows red i, green 128 and blue 255 - i, the order of the SetPaletteEntry
          // arguments above.
          want[y * width + x] = index << 16 | 128 << 8 | (255 - index);
        } else {
          testing::SetPixel(image.d, x, y, grey);
          want[y * width + x] = grey << 16 | grey << 8 | grey;
        }
      }
    }
    const std::string path = Path("jpeg.tif");
    ASSERT_EQ(SaveTiff(path.c_str(), image.get(), c.compression), IMG_OK);

    LibtiffPage fields;
    std::vector<uint32_t> raster;
    std::string error;
    ASSERT_TRUE(testing::ReadRgbaWithLibtiff(path, fields, raster, error)) << error;
    // A palette page counts as colour: it is expected as YCbCr like a 24-bit page, and is loaded
    // as 24 bits.
    const bool colour = c.bits == 24 || c.palette;
    EXPECT_EQ(fields.photometric, colour ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_MINISBLACK);
    if (c.compression == kTiffJpegOld) {
      // libtiff warns about every old-style JPEG page, whatever its content.
      ASSERT_EQ(fields.warnings.size(), 1u);
      EXPECT_NE(fields.warnings[0].find("old-style JPEG"), std::string::npos) << fields.warnings[0];
    } else {
      EXPECT_TRUE(fields.warnings.empty()) << fields.warnings.front();
    }
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint32_t rowsPerStrip = 0;
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    if (c.compression == kTiffJpeg) {
      // New-style JPEG strips must hold whole rows of JPEG blocks: 16 rows for colour, whose
      // chroma is halved both ways, 8 for grey; the 70 rows are expected to take more than one
      // strip.
      EXPECT_EQ(rowsPerStrip % (colour ? 16 : 8), 0u) << rowsPerStrip;
      EXPECT_GT(TIFFNumberOfStrips(tif), 1u);
      uint32_t tablesSize = 0;
      void* tables = nullptr;
      // Shared tables live in JPEGTables, which must hold more than 4 bytes.
      EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tablesSize, &tables));
      EXPECT_GT(tablesSize, 4u);
      if (colour) {
        uint16_t h = 0;
        uint16_t v = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
        EXPECT_EQ(h, 2);
        EXPECT_EQ(v, 2);
      }
    } else {
      // Old-style pages are one strip whose interchange offset, tag 513, equals the strip offset,
      // tag 273.
      EXPECT_EQ(TIFFNumberOfStrips(tif), 1u);
      EXPECT_EQ(FirstIfdValue(ReadBytes(path), 513), FirstIfdValue(ReadBytes(path), 273));
    }
    TIFFClose(tif);

    OwnedImage loaded(width, height, colour ? 24 : 8);
    ASSERT_EQ(LoadTiff(path.c_str(), loaded.get()), IMG_OK);
    int far = 0;
    for (uint32_t y = 0; y < height && far < 5; ++y) {
      for (uint32_t x = 0; x < width && far < 5; ++x) {
        const uint32_t rgba = raster[y * width + x];
        const uint32_t libtiff = TIFFGetR(rgba) << 16 | TIFFGetG(rgba) << 8 | TIFFGetB(rgba);
        uint32_t ours = testing::Pixel(loaded.d, x, y);
        if (!colour) {
          // A grey value is spread over the three channels, to compare with RGB.
          ours = ours << 16 | ours << 8 | ours;
        }
        const uint32_t expected = want[y * width + x];
        // Both libtiff's reading and ours must stay within 12 per channel of the source.
        if (!Near(libtiff, expected, 12) || !Near(ours, expected, 12)) {
          ADD_FAILURE() << x << "," << y << ": libtiff " << std::hex << libtiff << ", ours " << ours
                        << ", source " << expected;
          ++far;
        }
      }
    }
  }
}

TEST_F(TiffTest, LoadTiffReadsJpegPagesThatLibtiffWrote) {
  OwnedImage image(333, 90, 24);
  for (uint32_t y = 0; y < 90; ++y) {
    for (uint32_t x = 0; x < 333; ++x) {
      testing::SetPixel(image.d, x, y, SmoothColour(x, y));
    }
  }
  ASSERT_EQ(SaveTiff(Path("plain.tif").c_str(), image.get(), kTiffNone), IMG_OK);
  // tiffcp re-codes the plain file as JPEG at quality 75 with 16 rows a strip.
  ASSERT_TRUE(Run("tiffcp -c jpeg:75 -r 16 plain.tif made.tif"));
  OwnedImage loaded(333, 90, 24);
  ASSERT_EQ(LoadTiff(Path("made.tif").c_str(), loaded.get()), IMG_OK);
  for (uint32_t y = 0; y < 90; ++y) {
    for (uint32_t x = 0; x < 333; ++x) {
      // Every pixel must be within 12 per channel of the source colour.
      ASSERT_TRUE(Near(testing::Pixel(loaded.d, x, y), SmoothColour(x, y), 12))
          << x << "," << y << ": " << std::hex << testing::Pixel(loaded.d, x, y) << " for "
          << SmoothColour(x, y);
    }
  }
}

// ---- Multi-page files -------------------------------------------------------------------------

TEST_F(TiffTest, AppendedPagesCarryTheTotalInEveryPage) {
  const std::string path = Path("doc.tif");
  OwnedImage first(300, 200, 8);
  FillScanLikePage(first.d, 1);
  OwnedImage second(211, 90, 24);
  FillScanLikePage(second.d, 2);
  OwnedImage third(1001, 300, 1);
  FillScanLikePage(third.d, 3);

  ASSERT_EQ(SaveTiffPage(path.c_str(), first.get(), kTiffLzw, 0), IMG_OK);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  // 9 is a sentinel, so a field libtiff does not fill stays visibly wrong.
  uint32_t newSubfile = 9;
  uint16_t page = 9;
  uint16_t total = 9;
  TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &newSubfile);
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_PAGENUMBER, &page, &total));
  // New subfile type 2 marks a page of a multi-page file; this is page 0 of a total of 1 so far.
  EXPECT_EQ(newSubfile, 2u);
  EXPECT_EQ(page, 0);
  EXPECT_EQ(total, 1);
  TIFFClose(tif);
  EXPECT_EQ(FirstIfdValue(ReadBytes(path), 255), 3u);  // SubfileType, which libtiff skips

  ASSERT_EQ(SaveTiffPage(path.c_str(), second.get(), kTiffLzw, 1), IMG_OK);
  ASSERT_EQ(SaveTiffPage(path.c_str(), third.get(), kTiffGroup4, 2), IMG_OK);
  // Page arguments 0, 1 and 2 make three pages.
  EXPECT_EQ(CountTiffPages(path.c_str()), 3);

  tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(TIFFNumberOfDirectories(tif), 3);
  // After the appends every page, the first two included, must state a total of 3, so an append
  // also updates the earlier IFDs.
  for (uint16_t d = 0; d < 3; ++d) {
    ASSERT_TRUE(TIFFSetDirectory(tif, d));
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_PAGENUMBER, &page, &total));
    EXPECT_EQ(page, d);
    EXPECT_EQ(total, 3) << "page " << d;
  }
  TIFFClose(tif);
  ExpectLibtiffReads(path, 0, first.d);
  ExpectLibtiffReads(path, 1, second.d);
  ExpectLibtiffReads(path, 2, third.d);

  OwnedImage loaded(211, 90, 24);
  ASSERT_EQ(LoadTiffPage(path.c_str(), loaded.get(), 1), IMG_OK);
  ExpectSamePixels(second.d, loaded.d);
  // Pages count from 0, so page 3 of a three-page file does not exist.
  EXPECT_EQ(LoadTiffPage(path.c_str(), loaded.get(), 3), IMG_E_PAGE_NOT_FOUND);
}

TEST_F(TiffTest, AppendingToWhatIsNotALittleEndianTiffLeavesItUntouched) {
  OwnedImage image(40, 30, 8);
  FillScanLikePage(image.d, 5);
  const std::string text = Path("notes.tif");
  WriteBytes(text, {'h', 'e', 'l', 'l', 'o', ' ', 't', 'i', 'f', 'f', '\n'});
  // Text under a .tif name is refused and left byte for byte as it was.
  EXPECT_EQ(SaveTiffPage(text.c_str(), image.get(), kTiffLzw, 1), IMG_E_NOT_TIFF);
  EXPECT_EQ(ReadBytes(text),
            std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o', ' ', 't', 'i', 'f', 'f', '\n'}));

  const std::string little = Path("little.tif");
  ASSERT_EQ(SaveTiff(little.c_str(), image.get(), kTiffNone), IMG_OK);
  // tiffcp -B writes a big-endian copy, which an append must refuse without changing it.
  ASSERT_TRUE(Run("tiffcp -B little.tif big.tif"));
  const std::vector<uint8_t> before = ReadBytes(Path("big.tif"));
  EXPECT_EQ(SaveTiffPage(Path("big.tif").c_str(), image.get(), kTiffLzw, 1), IMG_E_TIFF_BIG_ENDIAN);
  EXPECT_EQ(ReadBytes(Path("big.tif")), before);

  // An IFD chain that loops back on itself is not a file to extend either.
  std::vector<uint8_t> looped = ReadBytes(little);
  const uint16_t count = Le16(looped, 8);
  // A single page's next-IFD offset is 0; setting its low byte makes it 8, the first IFD again.
  looped[8 + 2 + 12 * count] = 8;  // next IFD = the first one again
  WriteBytes(Path("loop.tif"), looped);
  EXPECT_EQ(SaveTiffPage(Path("loop.tif").c_str(), image.get(), kTiffLzw, 1), IMG_E_NOT_TIFF);
  EXPECT_EQ(ReadBytes(Path("loop.tif")), looped);
}

// A fax page may claim rows of 2^27 pixels with a few bytes of data: the decoder's memory must
// follow the data, not the claim. The child runs under an address-space limit far below what
// per-pixel tables for such a row would take (sanitizers reserve too much for such a limit).
TEST_F(TiffTest, FaxPagesOfHugeWidthAndLittleDataNeedLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space limit does not fit the sanitizer's reservations";
#else
  OwnedImage image(64, 1, 1);
  FillScanLikePage(image.d, 2);
  for (int compression : {kTiffGroup4, kTiffGroup3, kTiffCcittHuffman}) {
    SCOPED_TRACE(compression);
    const std::string path = Path("wide.tif");
    ASSERT_EQ(SaveTiff(path.c_str(), image.get(), compression), IMG_OK);
    std::vector<uint8_t> wide = ReadBytes(path);
    for (uint16_t i = 0; i < Le16(wide, 8); ++i) {
      const size_t e = 8 + 2 + 12u * i;
      if (Le16(wide, e) == 256) {
        // The width entry becomes a LONG whose value bytes 00 00 00 08 read little-endian as
        // 0x08000000.
        wide[e + 2] = 4;  // LONG
        wide[e + 8] = 0;
        wide[e + 9] = 0;
        wide[e + 10] = 0;
        wide[e + 11] = 8;  // 134217728
      }
    }
    WriteBytes(path, wide);
    // The load runs in a forked child, so the address-space limit and any crash stay out of the
    // test process.
    const pid_t child = fork();
    if (child == 0) {
      // 256 << 20 bytes is a 256 MiB soft and hard limit on the child's address space.
      rlimit rl{rlim_t{256} << 20, rlim_t{256} << 20};
      setrlimit(RLIMIT_AS, &rl);
      try {
        // Any result of 0 or below, success or refusal, passes; _exit ends the child without
        // running the parent's cleanup.
        _exit(LoadTiff(path.c_str(), image.get()) <= 0 ? 0 : 1);
      } catch (...) {
        _exit(2);  // out of memory
      }
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal, one that caught an exception or one with a positive result fails
    // here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
#endif
}

// Runs SaveTiff or SaveTiffPage in a child process whose file-size limit stops the write
// part-way; returns the result the call gave.
int SaveUnderFileSizeLimit(const std::string& path, ImageDescriptor* image, bool append,
                           rlim_t limit) {
  const pid_t child = fork();
  if (child == 0) {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    const int result = append ? SaveTiffPage(path.c_str(), image, kTiffNone, 1)
                              : SaveTiff(path.c_str(), image, kTiffNone);
    // Error results are negative, so the exit status carries their negation and the parent negates
    // it back; only results from 0 to -255 survive the trip.
    _exit(-result);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // 1000 marks a child that did not exit normally.
  return WIFEXITED(status) ? -WEXITSTATUS(status) : 1000;
}

TEST_F(TiffTest, FailedWritesDeleteANewFileAndRestoreAnAppendedOne) {
  OwnedImage image(400, 300, 8);
  FillScanLikePage(image.d, 9);
  const std::string fresh = Path("fresh.tif");
  // 20000 bytes stop a 400 × 300 8-bit page, 120000 bytes of uncompressed pixels, part-way; the
  // new file must then be gone.
  EXPECT_EQ(SaveUnderFileSizeLimit(fresh, image.get(), false, 20000), IMG_E_WRITE);
  EXPECT_FALSE(fs::exists(fresh));

  const std::string doc = Path("doc.tif");
  ASSERT_EQ(SaveTiffPage(doc.c_str(), image.get(), kTiffLzw, 0), IMG_OK);
  const std::vector<uint8_t> before = ReadBytes(doc);
  // The append may grow the file by 30000 bytes, less than the uncompressed page; afterwards the
  // file must hold exactly its old bytes and still read as one valid page.
  EXPECT_EQ(SaveUnderFileSizeLimit(doc, image.get(), true, before.size() + 30000), IMG_E_WRITE);
  EXPECT_EQ(ReadBytes(doc), before);
  ExpectLibtiffReads(doc, 0, image.d);
  EXPECT_EQ(CountTiffPages(doc.c_str()), 1);
}

// ---- Reading what libtiff wrote ----------------------------------------------------------------

struct LibtiffFileCase {
  int bits;
  const char* options;  // tiffcp options
};

class TiffReadsLibtiff : public TiffTest, public ::testing::WithParamInterface<LibtiffFileCase> {};

TEST_P(TiffReadsLibtiff, ToTheSamePixels) {
  const LibtiffFileCase& c = GetParam();
  OwnedImage image(517, 133, c.bits);
  FillScanLikePage(image.d, 11);
  ASSERT_EQ(SaveTiff(Path("plain.tif").c_str(), image.get(), kTiffNone), IMG_OK);
  // The tiffcp options vary compression, byte order (-B), rows a strip (-r), fill order (-f
  // lsb2msb) and predictor (lzw:2), so LoadTiff meets files it did not write.
  ASSERT_TRUE(Run(std::string("tiffcp ") + c.options + " plain.tif made.tif"));
  OwnedImage loaded(517, 133, c.bits);
  ASSERT_EQ(LoadTiff(Path("made.tif").c_str(), loaded.get()), IMG_OK);
  ExpectSamePixels(image.d, loaded.d);
}

INSTANTIATE_TEST_SUITE_P(
    TiffcpFiles, TiffReadsLibtiff,
    ::testing::Values(LibtiffFileCase{1, "-c none -B -r 7"}, LibtiffFileCase{1, "-c lzw -r 16"},
                      LibtiffFileCase{1, "-c packbits -f lsb2msb -B"},
                      LibtiffFileCase{1, "-c g3 -r 20"}, LibtiffFileCase{1, "-c g3:2d:fill"},
                      LibtiffFileCase{1, "-c g3:2d -f lsb2msb -B"},
                      LibtiffFileCase{1, "-c g4 -r 33"}, LibtiffFileCase{1, "-c g4 -f lsb2msb -B"},
                      LibtiffFileCase{8, "-c lzw -B"}, LibtiffFileCase{8, "-c lzw:2 -r 5"},
                      LibtiffFileCase{8, "-c packbits"}, LibtiffFileCase{16, "-c none -B"},
                      LibtiffFileCase{24, "-c lzw:2 -B"}, LibtiffFileCase{24, "-c none -r 1"}));

// Modified Huffman pages, which tiffcp cannot make: libtiff writes them straight from rows,
// in both polarities, and LoadTiff must show what libtiff itself reads back.
TEST_F(TiffTest, LoadTiffReadsModifiedHuffmanPagesThatLibtiffWrote) {
  OwnedImage image(517, 133, 1);
  FillScanLikePage(image.d, 13);
  std::vector<std::vector<uint8_t>> rows;
  for (uint32_t y = 0; y < 133; ++y) {
    const uint8_t* row = RowOf(image.d, y);
    // Each row copied as (517 + 7) / 8 = 65 bytes, without padding.
    rows.emplace_back(row, row + (517 + 7) / 8);
  }
  // Files in both polarities hold the same bytes and so show opposite pixels; LoadTiff must follow
  // libtiff in each.
  for (int photometric : {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK}) {
    SCOPED_TRACE(photometric);
    const std::string path = Path("mh.tif");
    ASSERT_TRUE(
        testing::WriteWithLibtiff(path, 517, 133, 1, 1, photometric, COMPRESSION_CCITTRLE, rows));
    LibtiffPage read;
    std::string error;
    ASSERT_TRUE(testing::ReadWithLibtiff(path, 0, read, error)) << error;
    OwnedImage loaded(517, 133, 1);
    ASSERT_EQ(LoadTiff(path.c_str(), loaded.get()), IMG_OK);
    int mismatches = 0;
    for (uint32_t y = 0; y < 133 && mismatches < 5; ++y) {
      for (uint32_t x = 0; x < 517 && mismatches < 5; ++x) {
        // Compared with what libtiff reads, not with the source.
        if (Visible(loaded.d, x, y) != VisibleInLibtiff(read, x, y)) {
          ADD_FAILURE() << "pixel " << x << "," << y;
          ++mismatches;
        }
      }
    }
  }
}

TEST_F(TiffTest, LoadingIntoASmallerAreaReadsTheTopLeftPart) {
  struct Case {
    int bits;
    int compression;
    uint32_t startX;  // 1 bit: off and on a byte boundary
  };
  for (Case c : {Case{24, kTiffLzw, 10}, Case{1, kTiffGroup4, 10}, Case{1, kTiffLzw, 16}}) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits from column " << c.startX);
    OwnedImage image(300, 200, c.bits);
    FillScanLikePage(image.d, 4);
    const std::string path = Path("big.tif");
    ASSERT_EQ(SaveTiff(path.c_str(), image.get(), c.compression), IMG_OK);

    OwnedImage small(130, 80, c.bits);
    // Bytes outside the area are filled with 0xAB, to see that the load leaves them alone.
    std::memset(small->buffer, 0xAB, small->bytesPerRow * 80);
    // A 100 by 50 area from startX,20; the file is 300 by 200, so only its top-left 100 by 50
    // pixels are read.
    SetImageArea(small.get(), c.startX, 20, c.startX + 99, 69);  // 100 x 50
    ASSERT_EQ(LoadTiff(path.c_str(), small.get()), IMG_OK);
    for (uint32_t y = 0; y < 80; ++y) {
      for (uint32_t x = 0; x < 130; ++x) {
        const bool inside = x >= c.startX && x < c.startX + 100 && y >= 20 && y < 70;
        if (inside) {
          // Inside, loaded pixel x,y must show source pixel x - startX, y - 20.
          ASSERT_EQ(Visible(small.d, x, y), Visible(image.d, x - c.startX, y - 20))
              << x << "," << y;
        } else if (c.bits == 24) {
          // Outside, each 24-bit pixel keeps its three bytes of 0xAB.
          ASSERT_EQ(testing::Pixel(small.d, x, y), 0xABABABu) << x << "," << y;
        } else {
          // 0xAB = 10101011: the pattern's bits outside the area stay as they were.
          const uint32_t bit = (0xAB >> (7 - x % 8)) & 1;
          // With startX 10 the area's first byte also holds columns 8 and 9, whose pattern bits
          // must survive.
          ASSERT_EQ(testing::Pixel(small.d, x, y), bit) << x << "," << y;
        }
      }
    }
  }
}

TEST_F(TiffTest, ReaderRefusesWhatItCannotRead) {
  OwnedImage grey(50, 40, 8);
  OwnedImage colour(50, 40, 24);
  EXPECT_EQ(LoadTiff(Path("missing.tif").c_str(), grey.get()), IMG_E_OPEN_READ);
  // The value 43 where 42 belongs: not a classic TIFF.
  WriteBytes(Path("text.tif"), {'I', 'I', 43, 0, 8, 0, 0, 0});
  EXPECT_EQ(LoadTiff(Path("text.tif").c_str(), grey.get()), IMG_E_NOT_TIFF);
  // A first IFD at offset 200 in an 8-byte file.
  WriteBytes(Path("noifd.tif"), {'I', 'I', 42, 0, 200, 0, 0, 0});
  EXPECT_EQ(LoadTiff(Path("noifd.tif").c_str(), grey.get()), IMG_E_NOT_TIFF);

  ASSERT_EQ(SaveTiff(Path("grey.tif").c_str(), grey.get(), kTiffLzw), IMG_OK);
  // An 8-bit file loaded into a 24-bit image is refused on depth.
  EXPECT_EQ(LoadTiff(Path("grey.tif").c_str(), colour.get()), IMG_E_BPP);
  ASSERT_TRUE(Run("tiffcp -c zip grey.tif zip.tif"));
  // Deflate made by tiffcp, and below that a tiled layout, are both refused with
  // IMG_E_COMPRESSION.
  EXPECT_EQ(LoadTiff(Path("zip.tif").c_str(), grey.get()), IMG_E_COMPRESSION);
  ASSERT_TRUE(Run("tiffcp -t -w 16 -l 16 grey.tif tiled.tif"));
  EXPECT_EQ(LoadTiff(Path("tiled.tif").c_str(), grey.get()), IMG_E_COMPRESSION);

  // A page claiming 100000 x 100000 pixels is refused before anything is allocated.
  std::vector<uint8_t> huge = ReadBytes(Path("grey.tif"));
  for (uint16_t i = 0; i < Le16(huge, 8); ++i) {
    const size_t e = 8 + 2 + 12u * i;
    if (Le16(huge, e) == 256 || Le16(huge, e) == 257) {
      // Patched into the value fields of both the width and height entries.
      huge[e + 8] = 0xA0;
      huge[e + 9] = 0x86;
      huge[e + 10] = 0x01;  // 100000
    }
  }
  WriteBytes(Path("huge.tif"), huge);
  // Refused with IMG_E_TOO_LARGE.
  EXPECT_EQ(LoadTiff(Path("huge.tif").c_str(), grey.get()), IMG_E_TOO_LARGE);
}

// Every cut of a file gives an error or the rows before the cut, never anything else.
TEST_F(TiffTest, TruncatedFilesGiveAnErrorOrTheRowsBeforeTheCut) {
  OwnedImage image(203, 61, 1);
  FillScanLikePage(image.d, 13);
  OwnedImage colour(41, 23, 24);
  FillScanLikePage(colour.d, 14);
  struct Case {
    ImageDescriptor* image;
    int compression;
  };
  for (Case c : {Case{image.get(), kTiffGroup4}, Case{image.get(), kTiffGroup3},
                 Case{image.get(), kTiffCcittHuffman}, Case{image.get(), kTiffPackBits},
                 Case{colour.get(), kTiffLzw}, Case{colour.get(), kTiffNone}}) {
    SCOPED_TRACE(c.compression);
    const std::string path = Path("whole.tif");
    ASSERT_EQ(SaveTiff(path.c_str(), c.image, c.compression), IMG_OK);
    const std::vector<uint8_t> whole = ReadBytes(path);
    // A single strip's offset is stored inline, so the first IFD value of tag 273 is where pixel
    // data begins.
    const uint32_t firstStrip = FirstIfdValue(whole, 273);  // one strip: the offset is inline
    ASSERT_LT(firstStrip, whole.size());
    const int bits = c.image->bitmapInfo->biBitCount;
    // Every length from 0 to one byte short of the whole file.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      WriteBytes(Path("cut.tif"), std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
      OwnedImage loaded(c.image->bitmapInfo->biWidth, c.image->bitmapInfo->biHeight, bits);
      const int result = LoadTiff(Path("cut.tif").c_str(), loaded.get());
      // Cut before the pixel data: the header, IFD or its values are incomplete, and the load must
      // give a negative result.
      if (cut < firstStrip) {
        ASSERT_LT(result, 0) << "cut at " << cut;
      } else {
        // Cut inside the data: IMG_OK with the full pixels or IMG_E_READ; any other result fails.
        ASSERT_TRUE(result == IMG_OK || result == IMG_E_READ) << "cut at " << cut << ": " << result;
        if (result == IMG_OK) {
          ExpectSamePixels(*c.image, loaded.d);
        }
      }
    }
  }
}

// ---- Pages as other writers store them (tests/data/imaging/tiff, made by make-fixtures) -------

std::string Fixture(const std::string& name) {
  // VLM_TEST_DATA_DIR is a macro naming the test data folder.
  return std::string(VLM_TEST_DATA_DIR) + "/imaging/tiff/" + name;
}

// The colour a loaded pixel shows, 0xRRGGBB: through the colour table for 1 and 8 bits, the
// high byte as a grey for 16 bits (as libtiff's RGBA interface shows 16-bit greys).
uint32_t ShownColour(const ImageDescriptor& image, uint32_t x, uint32_t y) {
  const uint8_t* row = RowOf(image, y);
  switch (image.bitmapInfo->biBitCount) {
    case 1:
    case 8: {
      const uint32_t index =
          image.bitmapInfo->biBitCount == 1 ? (row[x / 8] >> (7 - x % 8)) & 1 : row[x];
      const uint8_t* entry = image.palette + 4 * index;
      // Table entries store blue, green and red in bytes 0, 1 and 2.
      return uint32_t{entry[2]} << 16 | uint32_t{entry[1]} << 8 | entry[0];
    }
    case 16:
      // The high byte, second in little-endian order, repeated in all three channels: 0x12 becomes
      // 0x121212.
      return uint32_t{row[2 * x + 1]} * 0x010101;
    default:
      return testing::Pixel(image, x, y);
  }
}

// Like Near, but with an unsigned tolerance and the channel difference taken with std::abs.
bool ChannelsNear(uint32_t a, uint32_t b, uint32_t tolerance) {
  for (int shift : {0, 8, 16}) {
    const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (static_cast<uint32_t>(std::abs(d)) > tolerance) {
      return false;
    }
  }
  return true;
}

// Every page shows what libtiff's RGBA interface, turned to top-left, shows. libtiff only
// mirrors the transposing orientations 5 to 8, so those pages are compared with the picture
// their fixture was built from, stored upright in orientation_1 of the same kind. Each page is
// read whole, and into a smaller area off the image's corner, which takes the top-left part.
TEST(TiffFixtures, PagesShowWhatLibtiffShows) {
  struct Case {
    const char* file;
    int bits;
    const char* shownBy;  // the upright picture; null: libtiff's reading of the file itself
    uint32_t tolerance;   // per colour channel
  };
  const Case cases[] = {
      {"orientation_1_rgb.tif", 24, nullptr, 0},
      {"orientation_2_rgb.tif", 24, nullptr, 0},
      {"orientation_3_rgb.tif", 24, nullptr, 0},
      {"orientation_4_rgb.tif", 24, nullptr, 0},
      {"orientation_5_rgb.tif", 24, "orientation_1_rgb.tif", 0},
      {"orientation_6_rgb.tif", 24, "orientation_1_rgb.tif", 0},
      {"orientation_7_rgb.tif", 24, "orientation_1_rgb.tif", 0},
      {"orientation_8_rgb.tif", 24, "orientation_1_rgb.tif", 0},
      {"orientation_6_bilevel.tif", 1, "orientation_1_bilevel.tif", 0},
      {"orientation_8_bilevel.tif", 1, "orientation_1_bilevel.tif", 0},
      {"orientation_5_grey.tif", 8, "orientation_1_grey.tif", 0},
      {"orientation_7_grey16.tif", 16, "orientation_1_grey16.tif", 0},
      {"white_is_zero_16.tif", 16, nullptr, 0},
      // Photometric decides what the JPEG components are, whatever the components are named.
      {"jpeg_rgb_numbered_ids.tif", 24, nullptr, 2},
      {"jpeg_ycbcr_rgb_ids.tif", 24, nullptr, 2},
      {"sample_format_uint8.tif", 8, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LibtiffPage fields;
    std::vector<uint32_t> raster;
    std::string error;
    // The reference raster comes from the upright fixture when shownBy is set, else from the file
    // itself.
    ASSERT_TRUE(testing::ReadRgbaWithLibtiff(Fixture(c.shownBy ? c.shownBy : c.file), fields,
                                             raster, error))
        << error;
    const uint32_t width = fields.width;
    const uint32_t height = fields.height;
    ASSERT_GT(width, 3u);
    ASSERT_GT(height, 3u);
    for (bool whole : {true, false}) {
      SCOPED_TRACE(whole ? "whole page" : "smaller area");
      OwnedImage loaded(width, height, c.bits);
      // The smaller area starts at 1,2 and runs to the far edges, one column and two rows short of
      // the page; the load must fill it with the page's top-left part.
      const uint32_t left = whole ? 0 : 1;
      const uint32_t top = whole ? 0 : 2;
      SetImageArea(loaded.get(), left, top, width - 1, height - 1);
      ASSERT_EQ(LoadTiff(Fixture(c.file).c_str(), loaded.get()), IMG_OK);
      int far = 0;
      // x and y count from the area's start; the raster is indexed with the page's own width.
      for (uint32_t y = 0; y + top < height && far < 5; ++y) {
        for (uint32_t x = 0; x + left < width && far < 5; ++x) {
          const uint32_t rgba = raster[y * width + x];
          const uint32_t want = TIFFGetR(rgba) << 16 | TIFFGetG(rgba) << 8 | TIFFGetB(rgba);
          const uint32_t got = ShownColour(loaded.d, x + left, y + top);
          if (!ChannelsNear(got, want, c.tolerance)) {
            ADD_FAILURE() << x << "," << y << ": " << std::hex << got << " instead of " << want;
            ++far;
          }
        }
      }
    }
  }
}

// Signed, floating-point and undefined samples are refused before a pixel is touched.
TEST(TiffFixtures, SamplesOtherThanUnsignedIntegersAreRefused) {
  struct Case {
    const char* file;
    int bits;  // the depth the file's rows would fill
  };
  for (Case c : {Case{"sample_format_int8.tif", 8}, Case{"sample_format_int16.tif", 16},
                 Case{"sample_format_int_rgb.tif", 24}, Case{"sample_format_void8.tif", 8},
                 Case{"sample_format_float32.tif", 8}, Case{"sample_format_float32.tif", 24}}) {
    SCOPED_TRACE(c.file);
    OwnedImage image(16, 16, c.bits);
    const size_t bytes = size_t{image->bytesPerRow} * 16;
    // Filled with 0x5A, to show whether any byte gets written.
    std::memset(image->buffer, 0x5A, bytes);
    EXPECT_EQ(LoadTiff(Fixture(c.file).c_str(), image.get()), IMG_E_COMPRESSION);
    // All bytes still 0x5A: the refusal came before any pixel was touched.
    EXPECT_EQ(std::count(image->buffer, image->buffer + bytes, 0x5A),
              static_cast<std::ptrdiff_t>(bytes));
  }
}

// ---- Codec units --------------------------------------------------------------------------------

TEST(TiffCodecs, LzwAndPackBitsRestoreTheirInput) {
  std::mt19937 random(5);
  // Empty, a single byte and a long run; noise and runs around the 128-byte packet limits follow.
  std::vector<std::vector<uint8_t>> inputs = {{}, {42}, std::vector<uint8_t>(100000, 7)};
  std::vector<uint8_t> noise(200000);
  for (auto& b : noise) {
    b = static_cast<uint8_t>(random() % 256);
  }
  inputs.push_back(noise);  // many table restarts
  std::vector<uint8_t> runs;
  for (int length : {1, 2, 3, 127, 128, 129, 130, 255, 256, 257, 1}) {
    // A run of each length, then a byte one higher to end it.
    runs.insert(runs.end(), length, static_cast<uint8_t>(length));
    runs.push_back(static_cast<uint8_t>(length + 1));
  }
  inputs.push_back(runs);
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.size());
    std::vector<uint8_t> coded;
    LzwEncode(input.data(), input.size(), coded);
    // 16 bytes more room than needed, filled with 0xEE; produced must still match the input size.
    std::vector<uint8_t> decoded(input.size() + 16, 0xEE);
    const LzwDecodeResult lzw =
        LzwDecode(coded.data(), coded.size(), decoded.data(), decoded.size());
    EXPECT_FALSE(lzw.corrupt);
    ASSERT_EQ(lzw.produced, input.size());
    EXPECT_TRUE(std::equal(input.begin(), input.end(), decoded.begin()));

    coded.clear();
    PackBitsEncodeRow(input.data(), input.size(), coded);
    // PackBits may grow data by at most one header byte per 128 literal bytes: 200000 noise bytes
    // may take up to 201563.
    EXPECT_LE(coded.size(), input.size() + (input.size() + 127) / 128);
    std::fill(decoded.begin(), decoded.end(), 0xEE);
    const PackBitsDecodeResult packed =
        PackBitsDecode(coded.data(), coded.size(), decoded.data(), decoded.size());
    ASSERT_EQ(packed.produced, input.size());
    EXPECT_TRUE(std::equal(input.begin(), input.end(), decoded.begin()));
  }
}

// The textbook LZW coder: the longest string in the table, codes most significant bit first,
// the width growing one code early, a Clear code when the table holds 4094 codes.
std::vector<uint8_t> PlainLzw(const std::vector<uint8_t>& input) {
  std::vector<uint8_t> out;
  uint64_t bits = 0;
  int count = 0;
  int width = 9;
  auto put = [&](uint32_t code) {
    // Codes are appended below the pending bits; with fewer than 8 left over and at most 12 added,
    // 64 bits never overflow.
    bits = bits << width | code;
    count += width;
    while (count >= 8) {
      count -= 8;
      // Emits the top byte of the pending bits, most significant first.
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  };
  std::map<std::pair<uint32_t, uint8_t>, uint32_t> table;
  uint32_t next = 258;
  auto grow = [&] {
    ++next;
    // When the table reaches 4094 codes, a Clear code goes out at the current width, and the
    // table, the next code and the width start again.
    if (next == 4094) {
      put(256);
      table.clear();
      next = 258;
      width = 9;
    } else if (next == 1u << width) {
      ++width;
    }
  };
  // Every stream starts with Clear, 256.
  put(256);
  // -1 means no prefix yet: the first byte starts one.
  int64_t prefix = -1;
  for (uint8_t byte : input) {
    if (prefix < 0) {
      prefix = byte;
      continue;
    }
    auto found = table.find({static_cast<uint32_t>(prefix), byte});
    if (found != table.end()) {
      prefix = found->second;
      continue;
    }
    put(static_cast<uint32_t>(prefix));
    // The new string is the prefix code plus this byte, under the next free code.
    table[{static_cast<uint32_t>(prefix), byte}] = next;
    grow();
    prefix = byte;
  }
  if (prefix >= 0) {
    put(static_cast<uint32_t>(prefix));
    // The last prefix also claims a code slot, so the end code goes out at the width that slot
    // implies.
    grow();
  }
  // End of information, 257.
  put(257);
  if (count > 0) {
    // A last partial byte is padded with zero bits on the right.
    out.push_back(static_cast<uint8_t>(bits << (8 - count)));
  }
  return out;
}

// The encoders' short cuts (runs, hashing, coding in pieces or in pairs) must not change a
// single code:
// any other string choice still decodes but makes the files larger.
TEST(TiffCodecs, LzwCodesTheSameStreamAsTheTextbookCoder) {
  std::mt19937 random(11);
  std::vector<std::vector<uint8_t>> inputs;
  for (int bits : {1, 8, 24}) {
    OwnedImage page(700, 60, bits);
    FillScanLikePage(page.d, 5);
    // Each page's whole buffer, biSizeImage bytes, as one input.
    inputs.emplace_back(page->buffer, page->buffer + page->bitmapInfo->biSizeImage);
  }
  std::vector<uint8_t> runs;
  for (int length : {1, 2, 8, 9, 255, 256, 257, 700, 3000, 5}) {
    for (uint8_t value : {0x00, 0xFF, 0x80}) {
      runs.insert(runs.end(), length, value);
      // A random byte ends each run.
      runs.push_back(static_cast<uint8_t>(random()));
    }
  }
  inputs.push_back(runs);
  std::vector<uint8_t> sparse(60000);
  for (auto& b : sparse) {
    // About one byte in nine is a small value from 0 to 3, the rest 0xFF.
    b = random() % 9 == 0 ? static_cast<uint8_t>(random() % 4) : 0xFF;
  }
  inputs.push_back(sparse);
  for (size_t n = 0; n < inputs.size(); ++n) {
    const std::vector<uint8_t>& input = inputs[n];
    const std::vector<uint8_t> expected = PlainLzw(input);
    // The same input fed in pieces of 1, 7, 310 or 4097 bytes, or whole, must give exactly
    // PlainLzw's bytes.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{310}, size_t{4097}, input.size()}) {
      SCOPED_TRACE(::testing::Message() << "input " << n << ", pieces of " << piece);
      std::vector<uint8_t> coded;
      LzwEncoder encoder(coded);
      encoder.Begin();
      for (size_t at = 0; at < input.size(); at += piece) {
        encoder.Write(input.data() + at, std::min(piece, input.size() - at));
      }
      encoder.Finish();
      ASSERT_EQ(coded, expected);
    }
  }
  // The coder of two streams at once, with streams of every length beside each other (one
  // ending long before the other, empty ones, single bytes), appending to what the outputs hold.
  inputs.push_back({});
  inputs.push_back({42});
  inputs.push_back({42, 42});
  for (size_t n = 0; n < inputs.size(); ++n) {
    for (size_t m = 0; m < inputs.size(); ++m) {
      SCOPED_TRACE(::testing::Message() << "pair of inputs " << n << " and " << m);
      // first already holds 1, 2, 3, so the coder must append after them.
      std::vector<uint8_t> first = {1, 2, 3};
      std::vector<uint8_t> second;
      LzwEncodePair(inputs[n].data(), inputs[n].size(), first, inputs[m].data(), inputs[m].size(),
                    second);
      std::vector<uint8_t> expected = {1, 2, 3};
      const std::vector<uint8_t> plain = PlainLzw(inputs[n]);
      expected.insert(expected.end(), plain.begin(), plain.end());
      ASSERT_EQ(first, expected);
      ASSERT_EQ(second, PlainLzw(inputs[m]));
    }
  }
  // Streams whose last code falls on each side of the first widening of the codes.
  std::vector<uint8_t> noise(800);
  for (auto& b : noise) {
    b = static_cast<uint8_t>(random());
  }
  for (size_t length = 240; length < 300; ++length) {
    SCOPED_TRACE(::testing::Message() << length << " bytes of noise");
    // a and b are consecutive slices of the same noise, each of the given length.
    const std::vector<uint8_t> a(noise.begin(), noise.begin() + length);
    const std::vector<uint8_t> b(noise.begin() + length, noise.begin() + 2 * length);
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    LzwEncodePair(a.data(), a.size(), first, b.data(), b.size(), second);
    ASSERT_EQ(first, PlainLzw(a));
    ASSERT_EQ(second, PlainLzw(b));
  }
}

// PackBits packets as the writer chooses them, byte by byte: a run of three or more repeats
// (at most 128) is a run packet, a pair only where no literal stretch is open, everything else
// goes into literal packets of at most 128 bytes.
std::vector<uint8_t> PlainPackBits(const std::vector<uint8_t>& row) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> literal;
  auto flush = [&] {
    // Literal stretches longer than 128 are split; each packet header is its length minus 1, 0 to
    // 127.
    for (size_t at = 0; at < literal.size(); at += 128) {
      const size_t n = std::min<size_t>(128, literal.size() - at);
      out.push_back(static_cast<uint8_t>(n - 1));
      out.insert(out.end(), literal.begin() + at, literal.begin() + at + n);
    }
    literal.clear();
  };
  size_t i = 0;
  while (i < row.size()) {
    size_t run = 1;
    // Counts the repeats of row[i], at most 128.
    while (i + run < row.size() && run < 128 && row[i + run] == row[i]) {
      ++run;
    }
    // A pair opens a run packet only when no literal stretch is open; otherwise it joins the
    // stretch.
    if (run >= 3 || (run == 2 && literal.empty())) {
      flush();
      // The header 257 - run, read as a signed byte, is 1 - run: 254 for a run of 3, 129 for a run
      // of 128.
      out.push_back(static_cast<uint8_t>(257 - run));
      out.push_back(row[i]);
    } else {
      literal.insert(literal.end(), row.begin() + i, row.begin() + i + run);
    }
    i += run;
  }
  flush();
  return out;
}

// The writer skips along literal stretches and runs a word at a time; the packets must stay
// those of the byte-by-byte choice for every row length and mix of runs.
TEST(TiffCodecs, PackBitsChoosesThePacketsOfTheByteByByteCoder) {
  std::mt19937 random(3);
  for (size_t size :
       {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 127, 128, 129, 130, 255, 256, 257, 310, 1000}) {
    for (int mix = 0; mix < 6; ++mix) {
      SCOPED_TRACE(::testing::Message() << size << " bytes, mix " << mix);
      // From noise (every byte new) to long runs broken now and then.
      std::vector<uint8_t> row(size);
      uint8_t value = 0;
      for (auto& b : row) {
        // A new value is drawn with chance (64 >> mix) / 64, every byte for mix 0 and one in 32
        // for mix 5; odd mixes draw only from 0 to 2, so neighbouring runs often share a value.
        if (random() % 64 < (64u >> mix)) {
          value = static_cast<uint8_t>(mix % 2 == 0 ? random() : random() % 3);
        }
        b = value;
      }
      // coded starts with 9, so the encoder must append after it.
      std::vector<uint8_t> coded = {9};
      PackBitsEncodeRow(row.data(), row.size(), coded);
      std::vector<uint8_t> expected = {9};
      const std::vector<uint8_t> plain = PlainPackBits(row);
      expected.insert(expected.end(), plain.begin(), plain.end());
      ASSERT_EQ(coded, expected);
    }
  }
}

TEST(TiffCodecs, DecodersNeverWriteBeyondTheirOutput) {
  std::vector<uint8_t> input(5000, 1);
  std::vector<uint8_t> coded;
  LzwEncode(input.data(), input.size(), coded);
  std::vector<uint8_t> out(1000 + 16, 0xEE);
  // 5000 bytes are coded but there are only 1000 bytes of room: exactly 1000 must be produced, and
  // the byte just past them must keep its 0xEE.
  EXPECT_EQ(LzwDecode(coded.data(), coded.size(), out.data(), 1000).produced, 1000u);
  EXPECT_EQ(out[1000], 0xEE);
  coded.clear();
  PackBitsEncodeRow(input.data(), input.size(), coded);
  EXPECT_EQ(PackBitsDecode(coded.data(), coded.size(), out.data(), 1000).produced, 1000u);
  EXPECT_EQ(out[1000], 0xEE);
}

}  // namespace
}  // namespace vlm::imaging
