// The vector builds of the JPEG codec against its plain build, which is the reference: each
// kernel on random and extreme input over a table of widths, then whole files written and read
// at odd sizes, one row, one column and every sampling, which must come out byte for byte alike.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/jpeg_codec.h"
#include "imaging/jpeg_kernels.h"
#include "imaging/row_kernels.h"
#include "tests/imaging/imaging_test_support.h"
#include "tests/imaging/jpeg_support.h"

namespace vlm::imaging {
namespace {

using detail::RowCode;
using testing::OwnedImage;
using testing::TempDir;

struct Build {
  const char* name;
  RowCode code;
  const jpeg::Kernels* kernels;
};

// The vector builds this processor runs.
std::vector<Build> VectorBuilds() {
  std::vector<Build> builds;
  for (const auto& [name, code] : {std::pair{"ssse3", RowCode::kSsse3}, {"avx2", RowCode::kAvx2}}) {
    if (const jpeg::Kernels* kernels = jpeg::KernelsFor(code)) {
      builds.push_back({name, code, kernels});
    }
  }
  return builds;
}

const jpeg::Kernels& Plain() {
  return jpeg::detail::kPlainKernels;
}

const int kWidths[] = {1,  2,  3,  7,  8,  15, 16, 17, 31,  32,
                       33, 47, 63, 64, 65, 95, 96, 97, 130, 2480};

// Random bytes, with runs of 0 and 255 so that clamping and the ends of the ranges are met.
std::vector<uint8_t> Bytes(std::mt19937& random, size_t n) {
  std::vector<uint8_t> out(n);
  std::uniform_int_distribution<int> byte(0, 255), kind(0, 7);
  for (size_t i = 0; i < n; ++i) {
    const int k = kind(random);
    out[i] = static_cast<uint8_t>(k == 0 ? 0 : (k == 1 ? 255 : byte(random)));
  }
  return out;
}

TEST(JpegVectorBuilds, ColourConversionAndUpsamplingMatchThePlainBuild) {
  std::mt19937 random(2024);
  for (const Build& build : VectorBuilds()) {
    for (int width : kWidths) {
      SCOPED_TRACE(std::string(build.name) + ", width " + std::to_string(width));
      // Rows sized exactly, so that a read or write past them shows under the sanitizers; the
      // output rows have a guard byte after them. Padded to the next even column and to whole
      // blocks of 16.
      const std::vector<uint8_t> bgr0 = Bytes(random, 3 * static_cast<size_t>(width));
      const std::vector<uint8_t> bgr1 = Bytes(random, 3 * static_cast<size_t>(width));
      for (const int padded : {(width + 1) & ~1, (width + 15) & ~15}) {
        std::vector<uint8_t> planes[2][4];
        for (int b = 0; b < 2; ++b) {
          for (int p = 0; p < 4; ++p) {
            planes[b][p].assign(static_cast<size_t>(p < 2 ? padded : padded / 2) + 1, 0xA5);
          }
          (b == 0 ? Plain() : *build.kernels)
              .bgrToYCbCr420(bgr0.data(), bgr1.data(), width, padded, planes[b][0].data(),
                             planes[b][1].data(), planes[b][2].data(), planes[b][3].data());
        }
        for (int p = 0; p < 4; ++p) {
          ASSERT_EQ(planes[1][p], planes[0][p]) << "plane " << p << ", padded to " << padded;
          ASSERT_EQ(planes[0][p].back(), 0xA5);
        }
      }

      const std::vector<uint8_t> y = Bytes(random, width), cb = Bytes(random, width),
                                 cr = Bytes(random, width);
      std::vector<uint8_t> pixels[2];
      for (int b = 0; b < 2; ++b) {
        pixels[b].assign(3 * static_cast<size_t>(width) + 1, 0xA5);
        (b == 0 ? Plain() : *build.kernels)
            .yCbCrToBgr(y.data(), cb.data(), cr.data(), pixels[b].data(), width);
      }
      ASSERT_EQ(pixels[1], pixels[0]);
      ASSERT_EQ(pixels[0].back(), 0xA5);

      if (width > 2) {
        const std::vector<uint8_t> near = Bytes(random, width), far = Bytes(random, width);
        std::vector<uint8_t> doubled[2];
        for (int b = 0; b < 2; ++b) {
          std::vector<int16_t> sums(static_cast<size_t>(width) + 16);
          doubled[b].assign(2 * static_cast<size_t>(width) + 1, 0xA5);
          (b == 0 ? Plain() : *build.kernels)
              .upsampleH2V2(near.data(), far.data(), sums.data(), doubled[b].data(), width);
        }
        ASSERT_EQ(doubled[1], doubled[0]);
        ASSERT_EQ(doubled[0].back(), 0xA5);
      }
    }
  }
}

// Multipliers and reciprocals as the codec makes them from its tables, for qualities from
// coarse (large divisors, 16-bit tables) to 100 (every divisor 1).
std::vector<std::vector<float>> Scales(bool reciprocal) {
  static const float aan[8] = {1.0f, 1.387039845f, 1.306562965f, 1.175875602f,
                               1.0f, 0.785694958f, 0.541196100f, 0.275899379f};
  std::vector<std::vector<float>> out;
  for (int quality : {1, 10, 50, 75, 90, 100}) {
    for (const uint8_t* base : {jpeg::kBaseLuminance, jpeg::kBaseChrominance}) {
      uint16_t table[64];
      jpeg::BuildQuantTable(base, quality, table);
      std::vector<float> scale(64);
      for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
          const float q = static_cast<float>(table[row * 8 + col]);
          scale[col * 8 + row] =
              reciprocal ? 1.0f / (q * aan[row] * aan[col] * 8.0f) : q * aan[row] * aan[col] / 8.0f;
        }
      }
      out.push_back(scale);
    }
  }
  return out;
}

TEST(JpegVectorBuilds, BothTransformsMatchThePlainBuild) {
  std::mt19937 random(7);
  const auto reciprocals = Scales(true);
  const auto multipliers = Scales(false);
  for (const Build& build : VectorBuilds()) {
    SCOPED_TRACE(build.name);
    for (int round = 0; round < 3000; ++round) {
      // Samples: random, flat, or a checkerboard of 0 and 255 (the largest coefficients).
      constexpr int kStride = 13;
      std::vector<uint8_t> samples = Bytes(random, 8 * kStride);
      if (round % 10 == 1) {
        std::fill(samples.begin(), samples.end(), static_cast<uint8_t>(round % 256));
      } else if (round % 10 == 2) {
        for (int i = 0; i < 8 * kStride; ++i) {
          samples[i] = ((i % kStride + i / kStride) % 2) ? 255 : 0;
        }
      }
      const std::vector<float>& reciprocal = reciprocals[round % reciprocals.size()];
      alignas(32) int16_t coefficients[2][64];
      Plain().forwardDct(samples.data(), kStride, reciprocal.data(), coefficients[0]);
      build.kernels->forwardDct(samples.data(), kStride, reciprocal.data(), coefficients[1]);
      for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(coefficients[1][i], coefficients[0][i]) << "forward, round " << round;
      }

      // Coefficients: those just made, or random ones up to the 11-bit limit (which clamp).
      alignas(32) int16_t input[64];
      std::uniform_int_distribution<int> value(round % 3 == 0 ? -1024 : -40,
                                               round % 3 == 0 ? 1023 : 40);
      for (int i = 0; i < 64; ++i) {
        input[i] = round % 2 ? coefficients[0][i] : static_cast<int16_t>(value(random));
      }
      const std::vector<float>& dequant = multipliers[round % multipliers.size()];
      std::vector<uint8_t> out[2];
      for (int b = 0; b < 2; ++b) {
        out[b].assign(8 * kStride, 0xA5);
        (b == 0 ? Plain() : *build.kernels)
            .inverseDct(input, dequant.data(), out[b].data(), kStride);
      }
      ASSERT_EQ(out[1], out[0]) << "inverse, round " << round;
      ASSERT_EQ(out[0][8], 0xA5) << "wrote past the block";
    }
  }
}

// Encodes with one build of the codec; decodes with it too when a file is given.
struct CodecRun {
  std::vector<uint8_t> file;
  std::vector<uint8_t> decoded;
};

bool Append(void* context, const uint8_t* data, uint32_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), data, data + size);
  return true;
}

std::vector<uint8_t> Encode(RowCode code, ImageDescriptor& image, int quality) {
  const RowCode previous = detail::ActiveRowCode();
  detail::UseRowCode(code);
  std::vector<uint8_t> file;
  const int result = EncodeJpeg(&image, quality, Append, &file);
  detail::UseRowCode(previous);
  EXPECT_EQ(result, IMG_OK);
  return file;
}

std::vector<uint8_t> Decode(RowCode code, const std::vector<uint8_t>& file, uint32_t width,
                            uint32_t height, int bits) {
  const RowCode previous = detail::ActiveRowCode();
  detail::UseRowCode(code);
  OwnedImage image(width, height, bits);
  const int result =
      LoadJpegFromMemory(file.data(), static_cast<uint32_t>(file.size()), image.get());
  detail::UseRowCode(previous);
  EXPECT_EQ(result, IMG_OK);
  return std::vector<uint8_t>(image->buffer, image->buffer + size_t{image->bytesPerRow} * height);
}

TEST(JpegVectorBuilds, FilesWrittenAndReadMatchThePlainBuild) {
  struct Size {
    uint32_t width, height;
  };
  const Size sizes[] = {{1, 1},   {1, 40}, {40, 1},  {7, 9},    {16, 16},
                        {17, 15}, {33, 2}, {61, 47}, {130, 35}, {257, 18}};
  std::mt19937 random(99);
  for (const Build& build : VectorBuilds()) {
    for (const Size& size : sizes) {
      for (int bits : {8, 24}) {
        SCOPED_TRACE(std::string(build.name) + ", " + std::to_string(size.width) + "x" +
                     std::to_string(size.height) + " at " + std::to_string(bits) + " bits");
        OwnedImage image(size.width, size.height, bits);
        testing::PutRaster(testing::MakePicture(static_cast<int>(size.width),
                                                static_cast<int>(size.height), bits / 8),
                           image.d);
        // Some noise on the picture, so that the blocks have all their coefficients.
        const size_t bytes = size_t{image->bytesPerRow} * size.height;
        for (size_t i = 0; i < bytes; i += 1 + random() % 5) {
          image->buffer[i] = static_cast<uint8_t>(random());
        }
        for (int quality : {30, 75, 100}) {
          const std::vector<uint8_t> plain = Encode(RowCode::kPlain, image.d, quality);
          ASSERT_EQ(Encode(build.code, image.d, quality), plain) << "quality " << quality;
          ASSERT_EQ(Decode(build.code, plain, size.width, size.height, bits),
                    Decode(RowCode::kPlain, plain, size.width, size.height, bits))
              << "quality " << quality;
        }
      }
    }
  }
}

// Files of every sampling the reader meets, made by cjpeg, with restart markers, and with
// optimised tables (codes longer than the decoder's lookahead).
TEST(JpegVectorBuilds, ReadingEverySamplingMatchesThePlainBuild) {
  const char* const options[] = {
      "-sample 1x1", "-sample 2x1",  "-sample 1x2", "-sample 2x2", "-sample 4x1",
      "-grayscale",  "-progressive", "-rgb",        "-restart 1",  "-optimize -quality 20"};
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{1, 1}, {1, 33}, {45, 1}, {61, 47}, {97, 34}};
  TempDir dir;
  for (const Build& build : VectorBuilds()) {
    for (const Size& size : sizes) {
      testing::WritePnm(dir.Path("in.pnm"), testing::MakePicture(size.width, size.height, 3));
      for (const char* option : options) {
        SCOPED_TRACE(std::string(build.name) + ", " + option + ", " + std::to_string(size.width) +
                     "x" + std::to_string(size.height));
        const std::string path = dir.Path("in.jpg");
        ASSERT_EQ(testing::Run(std::string("cjpeg -quality 90 ") + option + " -outfile " + path +
                               " " + dir.Path("in.pnm"))
                      .status,
                  0);
        const std::vector<uint8_t> file = testing::ReadFile(path);
        for (int bits : {8, 24}) {
          const auto w = static_cast<uint32_t>(size.width), h = static_cast<uint32_t>(size.height);
          ASSERT_EQ(Decode(build.code, file, w, h, bits), Decode(RowCode::kPlain, file, w, h, bits))
              << bits << " bits";
        }
      }
    }
  }
}

}  // namespace
}  // namespace vlm::imaging
