/*
 * Checks that SaveGif writes GIF files correctly, and that it refuses bad input without creating a
 * file. For each entry in kKinds the first test builds a random image and saves it. It then checks
 * the header, the colour table, the image descriptor and the sub-block layout byte by byte, and
 * decodes the file with giflib to compare the raw indices. Pillow then decodes all the files in
 * one batch and must return the expected RGB.
 */
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "tests/imaging/imaging_test_support.h"
#include "tests/imaging/writer_check.h"

namespace vlm::imaging::testing {
namespace {

using namespace writers;

struct GiflibImage {
  bool ok = false;
  int width = 0, height = 0, colourBits = 0;
  std::vector<uint8_t> colours;  // red, green, blue
  std::vector<uint8_t> indices;
};

// Result has ok false if opening, slurping, a single-image count or a global colour map is
// missing; otherwise it holds the map as red-green-blue triples and the first image's raster.
GiflibImage ReadWithGiflib(const std::string& path) {
  GiflibImage out;
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (gif == nullptr)
    return out;
  if (DGifSlurp(gif) == GIF_OK && gif->ImageCount == 1 && gif->SColorMap != nullptr) {
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    out.colourBits = gif->SColorMap->BitsPerPixel;
    for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
      const GifColorType& c = gif->SColorMap->Colors[i];
      out.colours.insert(out.colours.end(), {c.Red, c.Green, c.Blue});
    }
    const SavedImage& image = gif->SavedImages[0];
    out.indices.assign(image.RasterBits,
                       image.RasterBits + image.ImageDesc.Width * image.ImageDesc.Height);
    out.ok = true;
  }
  // Reached on both success and failure once the open succeeded, so the handle is always closed.
  DGifCloseFile(gif, &error);
  return out;
}

// Walks the inclusive area row by row, the order a GIF raster uses; area {10, 20, 289, 190} gives
// 280 × 171 indices.
std::vector<uint8_t> AreaIndices(const ImageDescriptor& image) {
  std::vector<uint8_t> indices;
  for (uint32_t y = image.startY; y <= image.endY; ++y) {
    for (uint32_t x = image.startX; x <= image.endX; ++x) {
      indices.push_back(static_cast<uint8_t>(Pixel(image, x, y)));
    }
  }
  return indices;
}

// An area of all zeros keeps the whole image. The packed byte follows the GIF screen descriptor:
// 0x80 sets the global table flag with size field 0 (2 entries); 0xF7 adds resolution 7 and size
// field 7 (256 entries). GIF needs a minimum code size of at least 2, hence 2 for 1-bit images.
struct Kind {
  const char* name;
  int bits;
  bool rainbow;
  bool runs;
  uint32_t width, height;
  uint32_t area[4];
  uint8_t packed;
  int minimumCodeSize;
};

const Kind kKinds[] = {
    {"black_and_white", 1, false, true, 37, 9, {}, 0x80, 2},
    {"black_and_white_area_off_byte", 1, false, false, 90, 40, {5, 3, 77, 38}, 0x80, 2},
    {"grey", 8, false, true, 31, 7, {}, 0xF7, 8},
    {"palette_area", 8, true, true, 300, 200, {10, 20, 289, 190}, 0xF7, 8},
    // Noise fills the 4096-entry string table many times over, so the coder must clear it.
    {"palette_noise", 8, true, false, 150, 120, {}, 0xF7, 8},
    {"one_pixel", 8, false, false, 1, 1, {}, 0xF7, 8},
};

TEST(SaveGif, WritesHeaderTableAndCodedPixelsThatGiflibAndPillowRead) {
  ScratchFolder folder;
  std::vector<std::string> paths;
  std::vector<std::vector<uint8_t>> expected;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    OwnedImage image(k.width, k.height, k.bits);
    // The seed grows with paths, so each kind gets its own seed: 11, 12, and so on.
    FillRandom(image.d, static_cast<uint32_t>(paths.size() + 11), k.runs);
    if (k.rainbow)
      SetRainbowPalette(image.d);
    if (k.area[2] != 0)
      SetImageArea(image.get(), k.area[0], k.area[1], k.area[2], k.area[3]);
    // Bounds are inclusive, so 289 - 10 + 1 gives 280.
    const uint32_t width = image->endX - image->startX + 1;
    const uint32_t height = image->endY - image->startY + 1;
    const std::string path = folder.Path(std::string(k.name) + ".gif");
    ASSERT_EQ(SaveGif(path.c_str(), image.get()), IMG_OK);

    const auto file = ReadFileBytes(path);
    const size_t entries = size_t{1} << k.bits;
    // Header (13) + table + descriptor (10) + code size byte (1) must fit before indexing; for 8
    // bits that is 792.
    ASSERT_GT(file.size(), 13 + 3 * entries + 11);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 6), "GIF87a");
    EXPECT_EQ(Le16(&file[6]), width);
    EXPECT_EQ(Le16(&file[8]), height);
    EXPECT_EQ(file[10], k.packed);
    EXPECT_EQ(file[11], 0);
    EXPECT_EQ(file[12], 0);
    // Each file entry is red, green, blue, taken from the 4-byte palette entry at offsets 2, 1, 0.
    for (size_t i = 0; i < entries; ++i) {
      const uint8_t* e = image->palette + 4 * i;
      ASSERT_EQ(file[13 + 3 * i], e[2]) << "entry " << i;
      ASSERT_EQ(file[14 + 3 * i], e[1]) << "entry " << i;
      ASSERT_EQ(file[15 + 3 * i], e[0]) << "entry " << i;
    }
    // The image sits at 0,0 even when an area was set, with no local table or interlace.
    const uint8_t* descriptor = &file[13 + 3 * entries];
    EXPECT_EQ(descriptor[0], ',');
    EXPECT_EQ(Le16(descriptor + 1), 0u);
    EXPECT_EQ(Le16(descriptor + 3), 0u);
    EXPECT_EQ(Le16(descriptor + 5), width);
    EXPECT_EQ(Le16(descriptor + 7), height);
    EXPECT_EQ(descriptor[9], 0);
    EXPECT_EQ(descriptor[10], k.minimumCodeSize);
    // Sub-blocks up to the zero-length one, then the trailer and nothing more.
    size_t at = 13 + 3 * entries + 11;
    // Each sub-block starts with its length byte; the walk stops on the zero-length terminator,
    // which must be followed only by the trailer.
    while (at < file.size() && file[at] != 0)
      at += 1 + file[at];
    ASSERT_EQ(at + 2, file.size());
    EXPECT_EQ(file[at + 1], ';');

    const GiflibImage gif = ReadWithGiflib(path);
    ASSERT_TRUE(gif.ok);
    EXPECT_EQ(gif.colourBits, k.bits);
    EXPECT_EQ(gif.colours.size(), 3 * entries);
    EXPECT_TRUE(gif.indices == AreaIndices(image.d)) << "giflib decodes other indices";
    paths.push_back(path);
    expected.push_back(ExpectedRgb(image.d));
  }
  // All files are decoded in one call after the loop, so results line up with paths by index.
  const auto decoded = DecodeWithPillow(paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    ASSERT_TRUE(decoded[i].ok) << decoded[i].error;
    EXPECT_EQ(decoded[i].format, "GIF");
    EXPECT_TRUE(decoded[i].rgb == expected[i]) << paths[i];
  }
}

// Each case must return its error code, and the folder must stay empty afterwards, including after
// the failed create.
TEST(SaveGif, RefusalsLeaveNoFile) {
  ScratchFolder folder;
  OwnedImage colour(8, 8, 24);
  OwnedImage threeColours(8, 8, 1);
  // Three colours cannot be indexed by 1 bit, so the save must report a range error.
  threeColours->colorCount = 3;
  OwnedImage noTable(8, 8, 8);
  noTable->colorCount = 0;
  OwnedImage fine(8, 8, 8);
  struct Case {
    const char* name;
    ImageDescriptor* image;
    std::string path;
    int result;
  } cases[] = {
      {"24-bit", colour.get(), folder.Path("a.gif"), IMG_E_BPP},
      {"more colours than 1 bit indexes", threeColours.get(), folder.Path("b.gif"), IMG_E_RANGE},
      {"no colour table", noTable.get(), folder.Path("c.gif"), IMG_E_VALUE},
      {"missing folder", fine.get(), folder.Path("none/d.gif"), IMG_E_CREATE},
  };
  for (auto& c : cases) {
    EXPECT_EQ(SaveGif(c.path.c_str(), c.image), c.result) << c.name;
  }
  EXPECT_TRUE(folder.Entries().empty());
}

}  // namespace
}  // namespace vlm::imaging::testing
