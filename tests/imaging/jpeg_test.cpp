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

}  // namespace
}  // namespace vlm::imaging
