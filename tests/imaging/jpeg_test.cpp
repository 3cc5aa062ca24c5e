// The JPEG writer and reader, checked against libjpeg-turbo's cjpeg and djpeg.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "tests/imaging/imaging_test_support.h"
#include "tests/imaging/jpeg_support.h"

namespace vlm::imaging {
namespace {

using testing::FileExists;
using testing::GetRaster;
using testing::MakePicture;
using testing::OwnedImage;
using testing::PutRaster;
using testing::Raster;
using testing::ReadFile;
using testing::ReadPnm;
using testing::Segments;
using testing::TempDir;

// An image holding the picture in its whole area: 8-bit grey ramp or 24-bit.
void Fill(OwnedImage& image, const Raster& picture) {
  PutRaster(picture, image.d);
}

// Result of one djpeg run: `ok` is true only when djpeg exited with 0 and its output could be read
// back as a PNM file; `errors` keeps djpeg's stderr either way, so a failed assertion can print
// it.
struct DecodedByDjpeg {
  bool ok = false;
  std::string errors;
  Raster raster;
};

// Decodes with the reference djpeg into the fixed name "djpeg.pnm" in the folder, so each call
// overwrites the previous output; the raster is read into the result before returning, so earlier
// results stay valid. The channel count comes from the file djpeg wrote, not from the caller.
DecodedByDjpeg Djpeg(const TempDir& dir, const std::string& jpegPath) {
  DecodedByDjpeg out;
  const std::string pnm = dir.Path("djpeg.pnm");
  const testing::CommandResult r = testing::Run("djpeg -outfile " + pnm + " " + jpegPath);
  out.errors = r.errors;
  // Short-circuit order matters: the PNM is read only after a zero exit, so a stale "djpeg.pnm"
  // from an earlier call is never taken as this decode's output.
  out.ok = r.status == 0 && ReadPnm(pnm, out.raster);
  return out;
}

// ---- Writer ------------------------------------------------------------------------------

struct WriteCase {
  // Used as the suffix of the generated test name, so it must be unique among the cases and a
  // valid identifier.
  const char* name;
  int width, height, channels, quality;
  double minPsnr;  // against the picture we wrote
};

class JpegWriteDecodes : public ::testing::TestWithParam<WriteCase> {};

// Writes a generated picture with SaveJpeg and decodes it with djpeg. The result must have the
// right shape and reach an absolute PSNR floor. It must also come within 0.5 dB of what cjpeg
// reaches on the same picture at the same quality.
TEST_P(JpegWriteDecodes, DjpegDecodesCleanlyCloseToTheInput) {
  const WriteCase& c = GetParam();
  TempDir dir;
  // One channel maps to an 8-bit image and three to 24-bit, the two depths PutRaster fills.
  OwnedImage image(c.width, c.height, c.channels == 1 ? 8 : 24);
  const Raster picture = MakePicture(c.width, c.height, c.channels);
  Fill(image, picture);
  const std::string path = dir.Path("out.jpg");
  ASSERT_EQ(SaveJpeg(path.c_str(), image.get(), c.quality), IMG_OK);

  const DecodedByDjpeg decoded = Djpeg(dir, path);
  ASSERT_TRUE(decoded.ok) << decoded.errors;
  // A zero exit is not enough: djpeg must also have left stderr empty.
  EXPECT_EQ(decoded.errors, "");
  EXPECT_EQ(decoded.raster.channels, c.channels);
  EXPECT_EQ(decoded.raster.width, c.width);
  EXPECT_EQ(decoded.raster.height, c.height);
  const double psnr = testing::Psnr(decoded.raster, picture);
  EXPECT_GE(psnr, c.minPsnr);

  // libjpeg-turbo with the same quality, tables and sampling sets the bar for quality and size.
  testing::WritePnm(dir.Path("in.pnm"), picture);
  // The picture goes through a PNM file so cjpeg encodes exactly the samples SaveJpeg was given.
  ASSERT_EQ(testing::Run("cjpeg -quality " + std::to_string(c.quality) + " -outfile " +
                         dir.Path("ref.jpg") + " " + dir.Path("in.pnm"))
                .status,
            0);
  const DecodedByDjpeg reference = Djpeg(dir, dir.Path("ref.jpg"));
  ASSERT_TRUE(reference.ok);
  const double referencePsnr = testing::Psnr(reference.raster, picture);
  // Sizes are only printed for comparison; no assertion is made on them.
  const size_t size = ReadFile(path).size();
  const size_t referenceSize = ReadFile(dir.Path("ref.jpg")).size();
  std::printf("%s: psnr %.2f (reference %.2f), %zu bytes (reference %zu)\n", c.name, psnr,
              referencePsnr, size, referenceSize);
  // Quality may fall short of cjpeg's by at most half a decibel, whatever the absolute floor
  // allows.
  EXPECT_GE(psnr, referencePsnr - 0.5);
}

// Edge cases by size: 37 x 23 in colour leaves partial 16 x 16 MCUs on the right and bottom, 13 x
// 9 grey leaves partial 8 x 8 blocks, and 1 x 1 is smaller than any block.
INSTANTIATE_TEST_SUITE_P(Pictures, JpegWriteDecodes,
                         ::testing::Values(WriteCase{"grey_q75", 200, 150, 1, 75, 36.0},
                                           WriteCase{"grey_q100", 200, 150, 1, 100, 55.0},
                                           WriteCase{"colour_q75", 200, 150, 3, 75, 30.0},
                                           WriteCase{"colour_q100", 200, 150, 3, 100, 35.0},
                                           // Partial MCUs at the right and bottom edges.
                                           WriteCase{"colour_odd", 37, 23, 3, 90, 30.0},
                                           WriteCase{"grey_odd", 13, 9, 1, 90, 36.0},
                                           WriteCase{"colour_one_pixel", 1, 1, 3, 75, 30.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Writes a picture with SaveJpeg and returns the file's bytes.
std::vector<uint8_t> SavePicture(const TempDir& dir, int width, int height, int channels,
                                 int quality) {
  // Every call writes the same "saved.jpg", so a later call replaces the earlier file. EXPECT
  // rather than ASSERT lets the function still return whatever bytes are there.
  OwnedImage image(width, height, channels == 1 ? 8 : 24);
  Fill(image, MakePicture(width, height, channels));
  const std::string path = dir.Path("saved.jpg");
  EXPECT_EQ(SaveJpeg(path.c_str(), image.get(), quality), IMG_OK);
  return ReadFile(path);
}

// Encodes the generated picture with cjpeg. `options` is pasted into the command line as given.
// The output always lands in "ref.jpg", which some tests then pass to djpeg by that name.
std::vector<uint8_t> CjpegFile(const TempDir& dir, int width, int height, int channels,
                               const std::string& options) {
  testing::WritePnm(dir.Path("ref.pnm"), MakePicture(width, height, channels));
  EXPECT_EQ(testing::Run("cjpeg " + options + " -outfile " + dir.Path("ref.jpg") + " " +
                         dir.Path("ref.pnm"))
                .status,
            0);
  return ReadFile(dir.Path("ref.jpg"));
}

// Returns the first SOF0, SOF1 or SOF2 marker (baseline, extended sequential, progressive), or 0
// when none occurs before the first SOS.
int FrameMarker(const std::vector<testing::Segment>& segments) {
  for (const auto& s : segments) {
    if (s.marker >= 0xC0 && s.marker <= 0xC2) {
      return s.marker;
    }
  }
  return 0;
}

TEST(JpegWrite, QuantisationTablesEqualCjpegsAtTheSameQuality) {
  // cjpeg scales the same base tables with the same rule; up to quality 5 no entry reaches
  // its 32767 ceiling or our 4095 one, so the tables must agree exactly.
  TempDir dir;
  // The qualities cover both branches of the scaling rule: below 50, where the scale is 5000 /
  // quality (49 gives 102), and from 50 up, where it is 200 - 2 * quality (50 gives 100, tables
  // unchanged; 100 gives 0).
  for (int quality : {5, 25, 49, 50, 75, 90, 100}) {
    SCOPED_TRACE(quality);
    const auto ours = Segments(SavePicture(dir, 32, 32, 3, quality));
    const auto reference =
        Segments(CjpegFile(dir, 32, 32, 3, "-quality " + std::to_string(quality)));
    const auto ourTables = testing::QuantTables(ours);
    const auto referenceTables = testing::QuantTables(reference);
    // Colour output must carry exactly a luminance table (id 0) and a chrominance table (id 1).
    ASSERT_EQ(ourTables.size(), 2u);
    ASSERT_EQ(referenceTables.size(), 2u);
    for (int t = 0; t < 2; ++t) {
      EXPECT_EQ(ourTables[t].id, t);
      EXPECT_EQ(ourTables[t].values, referenceTables[t].values);
      EXPECT_EQ(ourTables[t].precision, referenceTables[t].precision);
    }
    // Same frame type and byte-equal Huffman tables, so without -optimize ours match cjpeg's
    // default tables.
    EXPECT_EQ(FrameMarker(ours), FrameMarker(reference));
    EXPECT_EQ(testing::HuffmanTables(ours), testing::HuffmanTables(reference));
  }
}

TEST(JpegWrite, QualityScalesTheTables) {
  TempDir dir;
  // At quality 75 the scale is 50, and each entry becomes (base * 50 + 50) / 100.
  const auto q75 = testing::QuantTables(Segments(SavePicture(dir, 16, 16, 3, 75)));
  ASSERT_EQ(q75.size(), 2u);
  EXPECT_EQ(q75[0].values[0], 8);    // luminance DC 16 scaled by 50
  // Worked: (99 * 50 + 50) / 100 = 50 in integer arithmetic.
  EXPECT_EQ(q75[1].values[63], 50);  // chrominance corner 99

  const auto q100 = testing::QuantTables(Segments(SavePicture(dir, 16, 16, 3, 100)));
  ASSERT_EQ(q100.size(), 2u);
  for (const auto& t : q100) {
    // Scale 0 makes every entry 0 before the lower bound of 1 is applied. The entries then fit in
    // 8 bits, so precision stays 0.
    EXPECT_EQ(t.values, std::vector<int>(64, 1));
    EXPECT_EQ(t.precision, 0);
  }

  // Quality 0 is scale 5000: 16-bit tables, an extended frame, entries capped at 4095.
  const std::vector<uint8_t> file = SavePicture(dir, 16, 16, 3, 0);
  // Worked: the luminance DC entry is 16 * 5000 / 100 = 800, and the luminance corner 99 gives
  // 4950, which is capped at 4095. Entries above 255 need 16-bit precision, which a baseline SOF0
  // frame does not allow, hence SOF1.
  const auto q0 = testing::QuantTables(Segments(file));
  ASSERT_EQ(q0.size(), 2u);
  EXPECT_EQ(q0[0].precision, 1);
  EXPECT_EQ(q0[1].precision, 1);
  EXPECT_EQ(q0[0].values[0], 800);
  EXPECT_EQ(q0[0].values[63], 4095);
  EXPECT_EQ(FrameMarker(Segments(file)), 0xC1);
  testing::WriteFile(dir.Path("q0.jpg"), file);
  // The 16-bit tables and extended frame must still decode in djpeg without any message on stderr.
  const DecodedByDjpeg decoded = Djpeg(dir, dir.Path("q0.jpg"));
  EXPECT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.errors, "");
}

TEST(JpegWrite, ColourFileLayout) {
  TempDir dir;
  const std::vector<uint8_t> file = SavePicture(dir, 40, 20, 3, 75);
  const auto segments = Segments(file);
  std::vector<int> markers;
  for (const auto& s : segments) {
    markers.push_back(s.marker);
  }
  // SOI, JFIF APP0, one DQT, baseline SOF0, one DHT and SOS, in that order. Segments stops at SOS,
  // so the scan data and EOI are not in the list.
  EXPECT_EQ(markers, (std::vector<int>{0xD8, 0xE0, 0xDB, 0xC0, 0xC4, 0xDA}));
  // Payloads exclude the length bytes. This one is "JFIF" and a zero byte, version 1.2, unit 0,
  // densities 1 and 1, and no thumbnail.
  EXPECT_EQ(segments[1].payload,
            (std::vector<uint8_t>{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(segments[2].payload.size(), 2u * 65u);  // both tables in one segment
  // Precision 8, height 20, width 40, then three components. Component 1 samples 2 x 2 with table
  // 0, and components 2 and 3 sample 1 x 1 with table 1: 4:2:0.
  EXPECT_EQ(segments[3].payload,
            (std::vector<uint8_t>{8, 0, 20, 0, 40, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
  const auto huffman = testing::HuffmanTables(segments);
  // All four tables sit in one DHT, ordered luminance DC, luminance AC, chrominance DC,
  // chrominance AC. The first byte of each is class << 4 | id.
  ASSERT_EQ(huffman.size(), 4u);
  EXPECT_EQ(huffman[0][0], 0x00);
  EXPECT_EQ(huffman[1][0], 0x10);
  EXPECT_EQ(huffman[2][0], 0x01);
  EXPECT_EQ(huffman[3][0], 0x11);
  // Each table is 1 class/id byte and 16 counts, then its symbols: 12 for a standard DC table and
  // 162 for a standard AC table.
  EXPECT_EQ(huffman[0].size(), 17u + 12u);
  EXPECT_EQ(huffman[1].size(), 17u + 162u);
  // Three components with table pairs 0/0, 1/1 and 1/1, spectral range 0 to 63 and no successive
  // approximation: one sequential scan.
  EXPECT_EQ(segments[5].payload, (std::vector<uint8_t>{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
  // The EOI is checked on the raw bytes because Segments stops at the first SOS.
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(file[file.size() - 2], 0xFF);
  EXPECT_EQ(file[file.size() - 1], 0xD9);
}

// Index 3 is the frame because SOI, APP0 and DQT come first, as in the colour layout.
TEST(JpegWrite, GreyPageHasOneComponentAndOnlyLuminanceTables) {
  TempDir dir;
  const auto segments = Segments(SavePicture(dir, 40, 20, 1, 75));
  const auto quant = testing::QuantTables(segments);
  ASSERT_EQ(quant.size(), 1u);
  EXPECT_EQ(quant[0].id, 0);
  EXPECT_EQ(quant[0].values[0], 8);
  const auto huffman = testing::HuffmanTables(segments);
  ASSERT_EQ(huffman.size(), 2u);
  EXPECT_EQ(huffman[0][0], 0x00);
  EXPECT_EQ(huffman[1][0], 0x10);
  ASSERT_EQ(segments[3].marker, 0xC0);
  // One component, id 1, sampling 1 x 1, table 0.
  EXPECT_EQ(segments[3].payload, (std::vector<uint8_t>{8, 0, 20, 0, 40, 1, 1, 0x11, 0}));
  // The last segment is the SOS, since Segments ends there.
  EXPECT_EQ(segments.back().payload, (std::vector<uint8_t>{1, 1, 0x00, 0, 63, 0}));
}

TEST(JpegWrite, ColourPaletteImageUsesThePaletteColours) {
  TempDir dir;
  OwnedImage image(32, 32, 8);
  // Four colour bands; the table is not a grey ramp, so the file must be in colour.
  const uint8_t colours[4][3] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {220, 220, 40}};
  for (int i = 0; i < 4; ++i) {
    testing::SetPaletteEntry(image.d, i, colours[i][0], colours[i][1], colours[i][2]);
  }
  // Clears bit 0 of imageFlags. This is the bit the reader test later expects set together with a
  // grey-ramp table.
  image->imageFlags &= ~1u;
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      // Pixel value y / 8 gives bands of eight rows with indices 0 to 3.
      testing::SetPixel(image.d, x, y, y / 8);
    }
  }
  const std::string path = dir.Path("palette.jpg");
  ASSERT_EQ(SaveJpeg(path.c_str(), image.get(), 90), IMG_OK);
  const DecodedByDjpeg decoded = Djpeg(dir, path);
  ASSERT_TRUE(decoded.ok);
  ASSERT_EQ(decoded.raster.channels, 3);
  // The middle of each band is far from any edge and must come out as its colour.
  for (int band = 0; band < 4; ++band) {
    // Middle row of the band, column 16. For band 2 that is row 20, at sample offset (20 * 32 +
    // 16) * 3 = 1968.
    const uint8_t* px = &decoded.raster.samples[(static_cast<size_t>(band * 8 + 4) * 32 + 16) * 3];
    for (int c = 0; c < 3; ++c) {
      // Allows 8 levels per channel for JPEG loss and chroma subsampling inside a flat band.
      EXPECT_NEAR(px[c], colours[band][c], 8) << "band " << band;
    }
  }
}

TEST(JpegWrite, WritesOnlyTheWorkingArea) {
  TempDir dir;
  OwnedImage image(100, 80, 24);
  Fill(image, MakePicture(100, 80, 3));
  // Working area from (10, 20) to (59, 49) inclusive: 50 x 30 pixels.
  SetImageArea(image.get(), 10, 20, 59, 49);
  const std::string path = dir.Path("area.jpg");
  ASSERT_EQ(SaveJpeg(path.c_str(), image.get(), 95), IMG_OK);
  const DecodedByDjpeg decoded = Djpeg(dir, path);
  ASSERT_TRUE(decoded.ok);
  ASSERT_EQ(decoded.raster.width, 50);
  ASSERT_EQ(decoded.raster.height, 30);
  // GetRaster reads back only the working area, so it lines up with the decoded file pixel for
  // pixel.
  EXPECT_GE(testing::Psnr(decoded.raster, GetRaster(image.d, 3)), 30.0);
}

TEST(JpegWrite, DensityAppliesToTheNextFileOnly) {
  TempDir dir;
  // Unit 1 with 300 and 300. The payload bytes 7 to 11 are the unit and the big-endian x and y
  // densities, and 300 is 0x012C.
  SetJpegDensity(300, 300, 1);
  auto first = Segments(SavePicture(dir, 16, 16, 1, 75));
  auto second = Segments(SavePicture(dir, 16, 16, 1, 75));
  ASSERT_EQ(first[1].marker, 0xE0);
  ASSERT_EQ(second[1].marker, 0xE0);
  EXPECT_EQ(std::vector<uint8_t>(first[1].payload.begin() + 7, first[1].payload.begin() + 12),
            (std::vector<uint8_t>{1, 0x01, 0x2C, 0x01, 0x2C}));
  // The setting was used up by the first file, so the second gets the defaults: unit 0 and
  // densities 1 and 1.
  EXPECT_EQ(std::vector<uint8_t>(second[1].payload.begin() + 7, second[1].payload.begin() + 12),
            (std::vector<uint8_t>{0, 0, 1, 0, 1}));

  // Out-of-range values leave the setting as it was: unit 3, density 0 and 65536.
  SetJpegDensity(72, 96, 2);
  // Unit 3 and densities 0 and 65536 are all out of range, so this call changes nothing and the
  // previous 72, 96, unit 2 is kept.
  SetJpegDensity(0, 65536, 3);
  auto third = Segments(SavePicture(dir, 16, 16, 1, 75));
  EXPECT_EQ(std::vector<uint8_t>(third[1].payload.begin() + 7, third[1].payload.begin() + 12),
            (std::vector<uint8_t>{2, 0, 72, 0, 96}));
}

TEST(JpegWrite, RefusedImagesLeaveNoFile) {
  TempDir dir;
  const std::string path = dir.Path("refused.jpg");
  OwnedImage blackAndWhite(16, 16, 1);
  // A 1-bit image is refused before any file is created.
  EXPECT_EQ(SaveJpeg(path.c_str(), blackAndWhite.get(), 75), IMG_E_BPP);
  EXPECT_FALSE(FileExists(path));

  OwnedImage page(16, 16, 24);
  // The folder does not exist, so creating the file fails with IMG_E_CREATE.
  EXPECT_EQ(SaveJpeg(dir.Path("missing/folder.jpg").c_str(), page.get(), 75), IMG_E_CREATE);
}

TEST(JpegWrite, AWriteThatFailsHalfwayLeavesNoFile) {
  TempDir dir;
  const std::string path = dir.Path("partial.jpg");
  OwnedImage image(300, 300, 24);
  Fill(image, MakePicture(300, 300, 3));
  // A child process whose files may not grow beyond 2000 bytes: the write stops midway.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
    // process, so SaveJpeg sees the failure.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{2000, 2000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int result = SaveJpeg(path.c_str(), image.get(), 90);
    // Exit code 0 means success, 1 means a result other than IMG_E_WRITE, and 2 means a file was
    // left behind. _exit skips the test framework's exit handlers in the child.
    _exit(result == IMG_E_WRITE ? (FileExists(path) ? 2 : 0) : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal counts as a failure before the exit code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not reported as a write error, 2: file left behind";
}

TEST(JpegWrite, MemoryOutputEqualsTheFileAndReportsAFailingWriter) {
  TempDir dir;
  OwnedImage image(48, 40, 24);
  Fill(image, MakePicture(48, 40, 3));
  const std::string path = dir.Path("file.jpg");
  ASSERT_EQ(SaveJpeg(path.c_str(), image.get(), 80), IMG_OK);

  std::vector<uint8_t> memory;
  // Writer callback: it appends each chunk to the vector passed as context and reports success
  // with true.
  auto append = [](void* context, const uint8_t* data, uint32_t size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), data, data + size);
    return true;
  };
  ASSERT_EQ(EncodeJpeg(image.get(), 80, append, &memory), IMG_OK);
  // The callback-driven encoder must give the same bytes as SaveJpeg at the same quality.
  EXPECT_EQ(memory, ReadFile(path));

  // A writer that reports failure on its first chunk must surface as IMG_E_WRITE. The context is
  // never used, so null is passed.
  auto refuse = [](void*, const uint8_t*, uint32_t) { return false; };
  EXPECT_EQ(EncodeJpeg(image.get(), 80, refuse, nullptr), IMG_E_WRITE);
}

// ---- Reader -------------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  const char* cjpegOptions;
  int width, height, channels;
};

class JpegReadMatchesDjpeg : public ::testing::TestWithParam<ReadCase> {};

// Encodes with cjpeg under each set of options. LoadJpeg must then agree with djpeg's decode of
// the same file to within 55 dB PSNR and 4 levels per sample.
TEST_P(JpegReadMatchesDjpeg, LoadJpegDecodesCjpegFilesLikeDjpeg) {
  const ReadCase& c = GetParam();
  TempDir dir;
  testing::WritePnm(dir.Path("in.pnm"), MakePicture(c.width, c.height, c.channels));
  const std::string path = dir.Path("in.jpg");
  ASSERT_EQ(testing::Run(std::string("cjpeg ") + c.cjpegOptions + " -outfile " + path + " " +
                         dir.Path("in.pnm"))
                .status,
            0);
  const DecodedByDjpeg reference = Djpeg(dir, path);
  ASSERT_TRUE(reference.ok);
  // The channel count comes from djpeg's output, not from the case. For example, "grey_input"
  // feeds cjpeg a grey PNM, which gives a one-component file.
  const int channels = reference.raster.channels;

  // The depth follows the decoded channels: 8-bit for grey and 24-bit for colour.
  OwnedImage image(c.width, c.height, channels == 1 ? 8 : 24);
  ASSERT_EQ(LoadJpeg(path.c_str(), image.get()), IMG_OK);
  const Raster ours = GetRaster(image.d, channels);
  const double psnr = testing::Psnr(ours, reference.raster);
  const int worst = testing::MaxDifference(ours, reference.raster);
  std::printf("%s: psnr %.2f, max difference %d\n", c.name, psnr, worst);
  EXPECT_GE(psnr, 55.0);
  EXPECT_LE(worst, 4);
}

// Cases cover every common sampling, edges off the MCU grid, restart intervals per MCU row
// ("-restart 1") and per 3 MCUs ("3B"), optimised Huffman tables, RGB without colour transform,
// 16-bit tables at quality 5, and progressive scans.
INSTANTIATE_TEST_SUITE_P(
    CjpegFiles, JpegReadMatchesDjpeg,
    ::testing::Values(
        ReadCase{"baseline_420", "", 64, 48, 3}, ReadCase{"baseline_422", "-sample 2x1", 64, 48, 3},
        ReadCase{"baseline_440", "-sample 1x2", 64, 48, 3},
        ReadCase{"baseline_444", "-sample 1x1", 64, 48, 3},
        ReadCase{"baseline_411", "-sample 4x1", 64, 48, 3},
        ReadCase{"odd_size_420", "-quality 95", 61, 47, 3},
        ReadCase{"odd_size_422", "-sample 2x1", 33, 17, 3},
        // Taller than the few rows of blocks the reader keeps while it puts rows out.
        ReadCase{"tall_440", "-sample 1x2", 24, 150, 3}, ReadCase{"tall_420", "", 3, 201, 3},
        ReadCase{"tall_grey_restart", "-grayscale -restart 1", 17, 100, 1},
        ReadCase{"grey", "-grayscale", 61, 47, 1}, ReadCase{"grey_input", "", 45, 30, 1},
        ReadCase{"optimised_tables", "-optimize -quality 50", 64, 48, 3},
        ReadCase{"restart_rows", "-restart 1", 61, 47, 3},
        ReadCase{"restart_blocks", "-restart 3B -grayscale", 61, 47, 1},
        ReadCase{"rgb", "-rgb", 40, 24, 3},
        ReadCase{"extended_16_bit_tables", "-quality 5", 64, 48, 3},
        ReadCase{"progressive", "-progressive", 61, 47, 3},
        ReadCase{"progressive_grey", "-progressive -grayscale", 61, 47, 1},
        ReadCase{"progressive_restart", "-progressive -restart 2B", 64, 48, 3},
        ReadCase{"progressive_444_q100", "-progressive -sample 1x1 -quality 100", 40, 40, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JpegRead, ClipsToTheWorkingAreaAndLeavesTheRestAlone) {
  TempDir dir;
  const std::vector<uint8_t> file = CjpegFile(dir, 64, 48, 3, "-quality 95");
  const DecodedByDjpeg reference = Djpeg(dir, dir.Path("ref.jpg"));
  ASSERT_TRUE(reference.ok);

  struct Area {
    uint32_t startX, startY, endX, endY;
  };
  // Smaller than the file (its top-left part is read), then larger (the file fills its top-left).
  for (const Area area : {Area{10, 5, 40, 30}, Area{3, 7, 90, 70}}) {
    SCOPED_TRACE(area.startX);
    OwnedImage image(100, 80, 24);
    // Every pixel starts at this value, so any write outside the expected rectangle shows up.
    const uint32_t sentinel = 0x123456;
    for (uint32_t y = 0; y < 80; ++y) {
      for (uint32_t x = 0; x < 100; ++x) {
        testing::SetPixel(image.d, x, y, sentinel);
      }
    }
    SetImageArea(image.get(), area.startX, area.startY, area.endX, area.endY);
    ASSERT_EQ(LoadJpegFromMemory(file.data(), static_cast<uint32_t>(file.size()), image.get()),
              IMG_OK);
    // Inclusive bounds: 40 - 10 + 1 = 31 for the first area. For the second, 90 - 3 + 1 = 88 is
    // cut to the file's 64.
    const uint32_t width = std::min<uint32_t>(64, area.endX - area.startX + 1);
    const uint32_t height = std::min<uint32_t>(48, area.endY - area.startY + 1);
    int worst = 0;
    for (uint32_t y = 0; y < 80; ++y) {
      for (uint32_t x = 0; x < 100; ++x) {
        const uint32_t value = testing::Pixel(image.d, x, y);
        const bool inside = x >= area.startX && x < area.startX + width && y >= area.startY &&
                            y < area.startY + height;
        if (!inside) {
          ASSERT_EQ(value, sentinel) << x << "," << y;
          continue;
        }
        const uint8_t* expected =
            &reference.raster.samples[((y - area.startY) * 64 + (x - area.startX)) * 3];
        // A 24-bit pixel value holds red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7.
        // These are compared with the PNM's red, green and blue samples.
        worst = std::max({worst, std::abs(static_cast<int>(value >> 16) - expected[0]),
                          std::abs(static_cast<int>((value >> 8) & 0xFF) - expected[1]),
                          std::abs(static_cast<int>(value & 0xFF) - expected[2])});
      }
    }
    EXPECT_LE(worst, 4);
  }
}

TEST(JpegRead, DepthOfTheImageDecidesGreyOrColour) {
  TempDir dir;
  const std::vector<uint8_t> grey = CjpegFile(dir, 24, 16, 1, "");
  const DecodedByDjpeg greyReference = Djpeg(dir, dir.Path("ref.jpg"));
  ASSERT_TRUE(greyReference.ok);

  // A grey file gives an 8-bit image the grey ramp, whatever table it had.
  OwnedImage eight(24, 16, 8);
  // A red entry and zeroed flags make the table start out as something other than a grey ramp.
  testing::SetPaletteEntry(eight.d, 5, 200, 10, 10);
  eight->imageFlags = 0;
  ASSERT_EQ(LoadJpegFromMemory(grey.data(), static_cast<uint32_t>(grey.size()), eight.get()),
            IMG_OK);
  // After the load, the table must be the grey ramp and flag bit 0 must be set.
  EXPECT_EQ(IsGreyPalette(eight.get()), 1);
  EXPECT_EQ(eight->imageFlags & 1u, 1u);
  EXPECT_LE(testing::MaxDifference(GetRaster(eight.d, 1), greyReference.raster), 1);

  // A grey file in a 24-bit image gives equal blue, green and red.
  OwnedImage colour(24, 16, 24);
  ASSERT_EQ(LoadJpegFromMemory(grey.data(), static_cast<uint32_t>(grey.size()), colour.get()),
            IMG_OK);
  for (uint32_t x = 0; x < 24; ++x) {
    const uint32_t v = testing::Pixel(colour.d, x, 9);
    EXPECT_EQ(v >> 16, v & 0xFF);
    EXPECT_EQ((v >> 8) & 0xFF, v & 0xFF);
  }

  // A colour file in an 8-bit image gives its luminance, as djpeg -grayscale does.
  const std::vector<uint8_t> rgb = CjpegFile(dir, 24, 16, 3, "");
  ASSERT_EQ(
      testing::Run("djpeg -grayscale -outfile " + dir.Path("luma.pgm") + " " + dir.Path("ref.jpg"))
          .status,
      0);
  Raster luma;
  ASSERT_TRUE(ReadPnm(dir.Path("luma.pgm"), luma));
  OwnedImage fromColour(24, 16, 8);
  ASSERT_EQ(LoadJpegFromMemory(rgb.data(), static_cast<uint32_t>(rgb.size()), fromColour.get()),
            IMG_OK);
  // Luminance from the 8-bit load may differ from djpeg's by at most 1 level.
  EXPECT_LE(testing::MaxDifference(GetRaster(fromColour.d, 1), luma), 1);
}

TEST(JpegRead, RoundTripOfOurOwnFiles) {
  TempDir dir;
  for (int channels : {1, 3}) {
    OwnedImage image(57, 43, channels == 1 ? 8 : 24);
    const Raster picture = MakePicture(57, 43, channels);
    Fill(image, picture);
    // Set before every save because a density setting applies only to the next file.
    SetJpegDensity(200, 100, 2);
    const std::string path = dir.Path("round.jpg");
    ASSERT_EQ(SaveJpeg(path.c_str(), image.get(), 90), IMG_OK);

    JpegInfo info{};
    ASSERT_EQ(GetJpegInfo(path.c_str(), &info), IMG_OK);
    EXPECT_EQ(info.width, 57u);
    EXPECT_EQ(info.height, 43u);
    EXPECT_EQ(info.components, channels);
    // Our writer only produces sequential files.
    EXPECT_EQ(info.progressive, 0);
    EXPECT_EQ(info.densityUnit, 2);
    EXPECT_EQ(info.xDensity, 200);
    EXPECT_EQ(info.yDensity, 100);

    OwnedImage back(57, 43, channels == 1 ? 8 : 24);
    ASSERT_EQ(LoadJpeg(path.c_str(), back.get()), IMG_OK);
    EXPECT_GE(testing::Psnr(GetRaster(back.d, channels), picture), channels == 1 ? 38.0 : 30.0);
    EXPECT_EQ(back->bitmapInfo->biXPelsPerMeter, 20000);  // dots per centimetre * 100
    EXPECT_EQ(back->bitmapInfo->biYPelsPerMeter, 10000);
  }
}

// An Exif segment with resolution tags, in either byte order.
std::vector<uint8_t> ExifSegment(bool bigEndian, int unit, uint32_t x, uint32_t y) {
  std::vector<uint8_t> tiff;
  auto u16 = [&](uint32_t v) {
    if (bigEndian) {
      tiff.push_back(static_cast<uint8_t>(v >> 8)), tiff.push_back(static_cast<uint8_t>(v));
    } else {
      tiff.push_back(static_cast<uint8_t>(v)), tiff.push_back(static_cast<uint8_t>(v >> 8));
    }
  };
  auto u32 = [&](uint32_t v) {
    if (bigEndian) {
      u16(v >> 16), u16(v & 0xFFFF);
    } else {
      u16(v & 0xFFFF), u16(v >> 16);
    }
  };
  tiff.push_back(bigEndian ? 'M' : 'I');
  tiff.push_back(bigEndian ? 'M' : 'I');
  // Magic 42, then the first directory at offset 8, right after the 8-byte header.
  u16(42), u32(8);
  u16(3);  // entries
  // XResolution, type 5 (rational), count 1. Its value lies after the header (8), the entry count
  // (2), three 12-byte entries (36) and the next-directory offset (4): offset 50.
  u16(0x011A), u16(5), u32(1), u32(8 + 2 + 36 + 4);
  // YResolution follows XResolution's 8-byte rational, at offset 58.
  u16(0x011B), u16(5), u32(1), u32(8 + 2 + 36 + 4 + 8);
  // ResolutionUnit, type 3 (short), count 1. The value sits in the first two bytes of the 4-byte
  // field in either byte order, padded with zero.
  u16(0x0128), u16(3), u32(1), u16(static_cast<uint32_t>(unit)), u16(0);
  u32(0);  // no next directory
  // The rationals are x / 1 and 2y / 2, so the reader must divide, not just take the numerator.
  u32(x), u32(1), u32(y * 2), u32(2);
  // The length bytes start at zero and are filled in once the size is known.
  std::vector<uint8_t> segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  // The segment length counts everything after the marker, length bytes included: size minus the 2
  // marker bytes.
  segment[2] = static_cast<uint8_t>((segment.size() - 2) >> 8);
  segment[3] = static_cast<uint8_t>(segment.size() - 2);
  return segment;
}

TEST(JpegRead, ExifResolutionBecomesTheDensity) {
  TempDir dir;
  // A file without JFIF header: cjpeg's, with its APP0 replaced by the Exif segment.
  std::vector<uint8_t> file = CjpegFile(dir, 16, 16, 1, "");
  // cjpeg's output starts with SOI and then the JFIF APP0. Bytes 4 and 5 are its length, counted
  // from byte 4.
  const size_t app0Length = (static_cast<size_t>(file[4]) << 8) | file[5];
  file.erase(file.begin() + 2, file.begin() + 4 + static_cast<long>(app0Length));
  struct ExifCase {
    bool bigEndian;
    int unit, expectedUnit;
  };
  // TIFF units map to JFIF units: 2 (inch) gives 1, 3 (centimetre) gives 2, and 1 (no unit) gives
  // 0.
  for (const ExifCase c : {ExifCase{true, 2, 1}, ExifCase{false, 3, 2}, ExifCase{false, 1, 0}}) {
    SCOPED_TRACE(c.unit);
    std::vector<uint8_t> withExif = file;
    const std::vector<uint8_t> segment = ExifSegment(c.bigEndian, c.unit, 240, 120);
    withExif.insert(withExif.begin() + 2, segment.begin(), segment.end());
    const std::string path = dir.Path("exif.jpg");
    testing::WriteFile(path, withExif);
    JpegInfo info{};
    ASSERT_EQ(GetJpegInfo(path.c_str(), &info), IMG_OK);
    EXPECT_EQ(info.densityUnit, c.expectedUnit);
    // 240 / 1 = 240 and 240 / 2 = 120.
    EXPECT_EQ(info.xDensity, 240);
    EXPECT_EQ(info.yDensity, 120);
    const DecodedByDjpeg decoded = Djpeg(dir, path);  // the segment itself is well formed
    EXPECT_TRUE(decoded.ok);
  }
}

TEST(JpegRead, FourComponentInkFiles) {
  // Made with libjpeg-turbo from a 24 x 20 ink pattern stored inverted, as Adobe applications
  // store it (255 is no ink): cyan 10 x, magenta 12 y, yellow 128, black 64; once as plain
  // CMYK, once as YCCK with halved chroma. Both carry the Adobe marker.
  for (const char* name : {"cmyk_adobe.jpg", "ycck_adobe.jpg"}) {
    SCOPED_TRACE(name);
    OwnedImage image(24, 20, 24);
    // The directory is supplied by the build as VLM_TEST_DATA_DIR.
    const std::string path = std::string(VLM_TEST_DATA_DIR) + "/imaging/jpeg/" + name;
    ASSERT_EQ(LoadJpeg(path.c_str(), image.get()), IMG_OK);
    int worst = 0;
    for (uint32_t y = 0; y < 20; ++y) {
      for (uint32_t x = 0; x < 24; ++x) {
        const uint32_t v = testing::Pixel(image.d, x, y);
        // Each channel is (255 - colour ink) * (255 - black ink) / 255. At x = 5, red is (255 -
        // 50) * 191 / 255 = 153, and blue is always 127 * 191 / 255 = 95.
        const int expected[3] = {(255 - 10 * static_cast<int>(x)) * 191 / 255,
                                 (255 - 12 * static_cast<int>(y)) * 191 / 255, 127 * 191 / 255};
        const int got[3] = {static_cast<int>(v >> 16), static_cast<int>((v >> 8) & 0xFF),
                            static_cast<int>(v & 0xFF)};
        for (int c = 0; c < 3; ++c) {
          worst = std::max(worst, std::abs(got[c] - expected[c]));
        }
      }
    }
    // Allows 6 levels for lossy coding and, in the YCCK file, halved chroma.
    EXPECT_LE(worst, 6);
  }
}

TEST(JpegRead, RefusesWhatItCannotRead) {
  TempDir dir;
  OwnedImage image(16, 16, 24);
  // A path that cannot be opened gives IMG_E_OPEN_READ, not a JPEG error.
  EXPECT_EQ(LoadJpeg(dir.Path("absent.jpg").c_str(), image.get()), IMG_E_OPEN_READ);

  OwnedImage blackAndWhite(16, 16, 1);
  const std::vector<uint8_t> good = CjpegFile(dir, 16, 16, 3, "");
  EXPECT_EQ(
      LoadJpegFromMemory(good.data(), static_cast<uint32_t>(good.size()), blackAndWhite.get()),
      IMG_E_BPP);

  std::vector<uint8_t> arithmetic = CjpegFile(dir, 16, 16, 3, "-arithmetic");
  // A PGM header: it does not start with the SOI marker.
  std::vector<uint8_t> notJpeg = {'P', '5', '\n', '1', ' ', '1', '\n', '2', '5', '5', '\n', 0};
  // SOI, a quantisation table, then EOI: no scan.
  std::vector<uint8_t> noScan = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  noScan.resize(noScan.size() + 64, 1);
  noScan.insert(noScan.end(), {0xFF, 0xD9});
  // A frame with five components.
  std::vector<uint8_t> five = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 8 + 15, 8, 0, 16, 0, 16, 5};
  for (int c = 1; c <= 5; ++c) {
    five.insert(five.end(), {static_cast<uint8_t>(c), 0x11, 0});
  }
  five.insert(five.end(), {0xFF, 0xD9});
  // A frame that claims 65535 x 65535 pixels in a few bytes.
  std::vector<uint8_t> huge = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 11, 8,    0xFF, 0xFF,
                               0xFF, 0xFF, 1,    1,    0x11, 0,  0xFF, 0xD9};
  // Every one of these inputs must be refused with IMG_E_JPEG_UNSUPPORTED, including the
  // well-formed arithmetic-coded file.
  for (const std::vector<uint8_t>* bytes : {&arithmetic, &notJpeg, &noScan, &five, &huge}) {
    EXPECT_EQ(LoadJpegFromMemory(bytes->data(), static_cast<uint32_t>(bytes->size()), image.get()),
              IMG_E_JPEG_UNSUPPORTED);
  }
}

// A file that breaks off leaves each row either decoded as the whole file decodes it or as it
// was: never a row made from blocks that were not decoded.
TEST(JpegRead, ABrokenOffFileLeavesRowsDecodedOrUntouched) {
  TempDir dir;
  for (const char* options : {"", "-sample 1x2", "-grayscale", "-restart 1"}) {
    SCOPED_TRACE(options);
    const bool grey = std::string(options) == "-grayscale";
    // 300 rows make the file much taller than a few MCU rows, so the cut points fall mid-image.
    const std::vector<uint8_t> file = CjpegFile(dir, 40, 300, grey ? 1 : 3, options);
    const int bits = grey ? 8 : 24;
    // Visible bytes per row: 40 pixels at 1 or 3 bytes. Row padding is left out of the comparison.
    const size_t rowBytes = grey ? 40 : 120;
    OwnedImage whole(40, 300, bits);
    // The complete file's decode is the reference each cut row must match exactly.
    ASSERT_EQ(LoadJpegFromMemory(file.data(), static_cast<uint32_t>(file.size()), whole.get()),
              IMG_OK);
    for (const size_t percent : {20, 45, 70, 95}) {
      const size_t length = file.size() * percent / 100;
      OwnedImage part(40, 300, bits);
      // The whole buffer, padding included, is filled with a marker byte that untouched rows must
      // still hold.
      std::fill(part->buffer, part->buffer + size_t{part->bytesPerRow} * 300, 0x5A);
      ASSERT_EQ(LoadJpegFromMemory(file.data(), static_cast<uint32_t>(length), part.get()),
                IMG_E_JPEG_UNSUPPORTED);
      int decoded = 0;
      for (uint32_t y = 0; y < 300; ++y) {
        const uint8_t* got = part->buffer + testing::RowOffset(part.d, y);
        const uint8_t* expected = whole->buffer + testing::RowOffset(whole.d, y);
        if (std::equal(got, got + rowBytes, expected)) {
          ++decoded;
        } else {
          ASSERT_TRUE(std::all_of(got, got + rowBytes, [](uint8_t b) { return b == 0x5A; }))
              << "row " << y << " of a file cut at " << percent << "%";
        }
      }
      // Even a cut at 20% must have put out at least one full row.
      EXPECT_GT(decoded, 0) << percent << "%";
    }
  }
}

TEST(JpegRead, EveryTruncationFailsCleanly) {
  TempDir dir;
  struct Source {
    const char* options;
    int channels;
  };
  for (const Source source : {Source{"", 3}, Source{"-progressive", 3},
                              Source{"-restart 1 -sample 1x1", 3}, Source{"", 1}}) {
    SCOPED_TRACE(source.options);
    const std::vector<uint8_t> file = CjpegFile(dir, 24, 24, source.channels, source.options);
    // A 24-bit image for every source, so the grey file is also read into colour.
    OwnedImage image(24, 24, 24);
    ASSERT_EQ(LoadJpegFromMemory(file.data(), static_cast<uint32_t>(file.size()), image.get()),
              IMG_OK);
    // Up to the final EOI every byte counts: a shorter file is reported, never taken as whole.
    for (size_t length = 0; length + 2 < file.size(); ++length) {
      EXPECT_EQ(LoadJpegFromMemory(file.data(), static_cast<uint32_t>(length), image.get()),
                IMG_E_JPEG_UNSUPPORTED)
          << "length " << length;
    }
  }
}

}  // namespace
}  // namespace vlm::imaging
