// The JPEG writer and reader, checked against libjpeg-turbo's cjpeg and djpeg.
#include <gtest/gtest.h>

#include <cstdio>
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

struct DecodedByDjpeg {
  bool ok = false;
  std::string errors;
  Raster raster;
};

DecodedByDjpeg Djpeg(const TempDir& dir, const std::string& jpegPath) {
  DecodedByDjpeg out;
  const std::string pnm = dir.Path("djpeg.pnm");
  const testing::CommandResult r = testing::Run("djpeg -outfile " + pnm + " " + jpegPath);
  out.errors = r.errors;
  out.ok = r.status == 0 && ReadPnm(pnm, out.raster);
  return out;
}

// ---- Writer ------------------------------------------------------------------------------

struct WriteCase {
  const char* name;
  int width, height, channels, quality;
  double minPsnr;  // against the picture we wrote
};

class JpegWriteDecodes : public ::testing::TestWithParam<WriteCase> {};

TEST_P(JpegWriteDecodes, DjpegDecodesCleanlyCloseToTheInput) {
  const WriteCase& c = GetParam();
  TempDir dir;
  OwnedImage image(c.width, c.height, c.channels == 1 ? 8 : 24);
  const Raster picture = MakePicture(c.width, c.height, c.channels);
  Fill(image, picture);
  const std::string path = dir.Path("out.jpg");
  ASSERT_EQ(SaveJpeg(path.c_str(), image.get(), c.quality), IMG_OK);

  const DecodedByDjpeg decoded = Djpeg(dir, path);
  ASSERT_TRUE(decoded.ok) << decoded.errors;
  EXPECT_EQ(decoded.errors, "");
  EXPECT_EQ(decoded.raster.channels, c.channels);
  EXPECT_EQ(decoded.raster.width, c.width);
  EXPECT_EQ(decoded.raster.height, c.height);
  const double psnr = testing::Psnr(decoded.raster, picture);
  EXPECT_GE(psnr, c.minPsnr);

  // libjpeg-turbo with the same quality, tables and sampling sets the bar for quality and size.
  testing::WritePnm(dir.Path("in.pnm"), picture);
  ASSERT_EQ(testing::Run("cjpeg -quality " + std::to_string(c.quality) + " -outfile " +
                dir.Path("ref.jpg") + " " + dir.Path("in.pnm"))
                .status,
            0);
  const DecodedByDjpeg reference = Djpeg(dir, dir.Path("ref.jpg"));
  ASSERT_TRUE(reference.ok);
  const double referencePsnr = testing::Psnr(reference.raster, picture);
  const size_t size = ReadFile(path).size();
  const size_t referenceSize = ReadFile(dir.Path("ref.jpg")).size();
  std::printf("%s: psnr %.2f (reference %.2f), %zu bytes (reference %zu)\n", c.name, psnr,
              referencePsnr, size, referenceSize);
  EXPECT_GE(psnr, referencePsnr - 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, JpegWriteDecodes,
    ::testing::Values(WriteCase{"grey_q75", 200, 150, 1, 75, 36.0},
                      WriteCase{"grey_q100", 200, 150, 1, 100, 55.0},
                      WriteCase{"colour_q75", 200, 150, 3, 75, 30.0},
                      WriteCase{"colour_q100", 200, 150, 3, 100, 35.0},
                      // Partial MCUs at the right and bottom edges.
                      WriteCase{"colour_odd", 37, 23, 3, 90, 30.0},
                      WriteCase{"grey_odd", 13, 9, 1, 90, 36.0},
                      WriteCase{"colour_one_pixel", 1, 1, 3, 75, 30.0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Reader -------------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  const char* cjpegOptions;
  int width, height, channels;
};

class JpegReadMatchesDjpeg : public ::testing::TestWithParam<ReadCase> {};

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
  const int channels = reference.raster.channels;

  OwnedImage image(c.width, c.height, channels == 1 ? 8 : 24);
  ASSERT_EQ(LoadJpeg(path.c_str(), image.get()), IMG_OK);
  const Raster ours = GetRaster(image.d, channels);
  const double psnr = testing::Psnr(ours, reference.raster);
  const int worst = testing::MaxDifference(ours, reference.raster);
  std::printf("%s: psnr %.2f, max difference %d\n", c.name, psnr, worst);
  EXPECT_GE(psnr, 55.0);
  EXPECT_LE(worst, 4);
}

INSTANTIATE_TEST_SUITE_P(
    CjpegFiles, JpegReadMatchesDjpeg,
    ::testing::Values(ReadCase{"baseline_420", "", 64, 48, 3},
                      ReadCase{"baseline_422", "-sample 2x1", 64, 48, 3},
                      ReadCase{"baseline_440", "-sample 1x2", 64, 48, 3},
                      ReadCase{"baseline_444", "-sample 1x1", 64, 48, 3},
                      ReadCase{"baseline_411", "-sample 4x1", 64, 48, 3},
                      ReadCase{"odd_size_420", "-quality 95", 61, 47, 3},
                      ReadCase{"odd_size_422", "-sample 2x1", 33, 17, 3},
                      ReadCase{"grey", "-grayscale", 61, 47, 1},
                      ReadCase{"grey_input", "", 45, 30, 1},
                      ReadCase{"optimised_tables", "-optimize -quality 50", 64, 48, 3},
                      ReadCase{"restart_rows", "-restart 1", 61, 47, 3},
                      ReadCase{"restart_blocks", "-restart 3B -grayscale", 61, 47, 1},
                      ReadCase{"rgb", "-rgb", 40, 24, 3},
                      ReadCase{"extended_16_bit_tables", "-quality 5", 64, 48, 3},
                      ReadCase{"progressive", "-progressive", 61, 47, 3},
                      ReadCase{"progressive_grey", "-progressive -grayscale", 61, 47, 1},
                      ReadCase{"progressive_restart", "-progressive -restart 2B", 64, 48, 3},
                      ReadCase{"progressive_444_q100", "-progressive -sample 1x1 -quality 100",
                               40, 40, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlm::imaging
