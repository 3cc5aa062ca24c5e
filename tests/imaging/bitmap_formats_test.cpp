/*
 * Checks the bitmap file writers byte by byte and then by decoding. BMP, PCX and TGA files have
 * their header fields compared with the image's area, depth and colour table, and EPS files are
 * compared as exact text. The written files are then decoded with Pillow, or rendered with
 * Ghostscript first, and compared with ExpectedRgb of the saved image. Each test works inside a
 * ScratchFolder whose Entries show whether any file was left behind. Refusals, a file size limit
 * in a forked child, links, and folders in a target's place cover the failure paths.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "tests/imaging/imaging_test_support.h"
#include "tests/imaging/writer_check.h"

namespace vlm::imaging::testing {
namespace {

using namespace writers;

// Lower-case digits, high nibble first, two characters per byte, matching the hex text the EPS
// writer emits.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// The three vectors run parallel to paths. All files are decoded in one DecodeWithPillow call, and
// each must give the expected mode and exactly the expected RGB bytes.
void ExpectPillowPixels(const std::vector<std::string>& paths,
                        const std::vector<std::vector<uint8_t>>& expected,
                        const std::vector<std::string>& modes) {
  const auto decoded = DecodeWithPillow(paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    ASSERT_TRUE(decoded[i].ok) << decoded[i].error;
    EXPECT_EQ(decoded[i].mode, modes[i]);
    EXPECT_TRUE(decoded[i].rgb == expected[i]) << "pixels differ";
  }
}

// ---- BMP ----------------------------------------------------------------------------------

TEST(SaveBmp, WritesHeadersColourTableAndBottomUpRowsThatPillowReads) {
  struct Kind {
    const char* name;
    int bits;
    bool rainbow, runs;
    uint32_t width, height;
    // Holds startX, startY, endX, endY; a zero endX leaves the whole image as the area.
    uint32_t area[4];
    // Passed as the writer's option and expected back in the compression field.
    int rle;
    // Colour-table entries written; 24-bit files have none.
    uint32_t colours;
    const char* mode;
  };
  const Kind kinds[] = {
      {"width33", 1, false, true, 33, 5, {}, 0, 2, "1"},
      {"black_and_white_area", 1, false, false, 70, 20, {3, 1, 60, 18}, 0, 2, "1"},
      {"palette", 8, true, true, 31, 9, {}, 0, 256, "P"},
      {"palette_rle", 8, true, true, 301, 40, {}, 1, 256, "P"},
      {"palette_rle_noise_area", 8, true, false, 64, 20, {1, 2, 50, 17}, 1, 256, "P"},
      {"grey_rle_flat", 8, false, false, 600, 3, {}, 1, 256, "L"},
      {"colour_area", 24, false, true, 45, 21, {2, 3, 40, 19}, 0, 0, "RGB"},
  };
  ScratchFolder folder;
  std::vector<std::string> paths, modes;
  std::vector<std::vector<uint8_t>> expected;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    OwnedImage image(k.width, k.height, k.bits);
    if (std::string(k.name) == "grey_rle_flat") {
      // Rows longer than one 255-pixel run.
      for (uint32_t x = 0; x < k.width; ++x)
        SetPixel(image.d, x, 1, x < 590 ? 7 : x);
    } else {
      // Each kind gets its own seed: the count of files so far plus 21.
      FillRandom(image.d, static_cast<uint32_t>(paths.size() + 21), k.runs);
    }
    if (k.rainbow)
      SetRainbowPalette(image.d);
    // X and Y differ, so a swap of the two header fields would show.
    image->bitmapInfo->biXPelsPerMeter = 11811;
    image->bitmapInfo->biYPelsPerMeter = 2835;
    if (k.area[2] != 0)
      SetImageArea(image.get(), k.area[0], k.area[1], k.area[2], k.area[3]);
    const std::string path = folder.Path(std::string(k.name) + ".bmp");
    ASSERT_EQ(SaveBmp(path.c_str(), image.get(), k.rle), IMG_OK);

    const auto file = ReadFileBytes(path);
    // A 14-byte file header plus a 40-byte info header make 54, then 4 bytes follow per colour
    // entry; for 2 entries the pixels start at 62.
    ASSERT_GE(file.size(), 54u + 4 * k.colours);
    const uint32_t offset = 54 + 4 * k.colours;
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    // The size field must equal the real file length, and the reserved word at offset 6 is zero.
    EXPECT_EQ(Le32(&file[2]), file.size());
    EXPECT_EQ(Le32(&file[6]), 0u);
    EXPECT_EQ(Le32(&file[10]), offset);
    EXPECT_EQ(Le32(&file[14]), 40u);
    // Width and height are those of the area, so only the area is written.
    EXPECT_EQ(Le32(&file[18]), image->endX - image->startX + 1);
    EXPECT_EQ(Le32(&file[22]), image->endY - image->startY + 1);
    EXPECT_EQ(Le16(&file[26]), 1u);
    EXPECT_EQ(Le16(&file[28]), static_cast<uint32_t>(k.bits));
    // The compression field equals the option: 0 for plain rows, 1 for 8-bit run-length rows.
    EXPECT_EQ(Le32(&file[30]), static_cast<uint32_t>(k.rle));
    // The image size counts every byte after the pixel offset.
    EXPECT_EQ(Le32(&file[34]), file.size() - offset);
    EXPECT_EQ(Le32(&file[38]), 11811u);
    EXPECT_EQ(Le32(&file[42]), 2835u);
    EXPECT_EQ(Le32(&file[46]), k.colours);
    EXPECT_EQ(Le32(&file[50]), k.colours);
    for (uint32_t i = 0; i < k.colours; ++i) {
      // Each entry is stored as the table's first three bytes followed by a zero byte.
      const uint8_t* e = image->palette + 4 * i;
      ASSERT_TRUE(std::equal(e, e + 3, &file[54 + 4 * i]) && file[57 + 4 * i] == 0) << i;
    }
    paths.push_back(path);
    expected.push_back(ExpectedRgb(image.d));
    modes.push_back(k.mode);
  }
  // The 1-bit page of width 33: two colours, rows of 8 bytes, pixels at 62.
  const auto narrow = ReadFileBytes(paths[0]);
  EXPECT_EQ(Le32(&narrow[10]), 62u);
  // 33 bits take 5 bytes, rounded up to a multiple of 4 that is 8, and five such rows add 40 bytes
  // after offset 62.
  EXPECT_EQ(narrow.size(), 62u + 5 * 8);
  ExpectPillowPixels(paths, expected, modes);
}

// Option 1 is refused for 24-bit and 1-bit images, and option 2 even for 8-bit ones. A 16-bit
// image is refused by depth whatever the option.
TEST(SaveBmp, RefusesRunLengthCodingExceptOn8BitImages) {
  ScratchFolder folder;
  OwnedImage colour(8, 8, 24), bw(8, 8, 1), grey(8, 8, 8), sixteen(8, 8, 16);
  struct Case {
    ImageDescriptor* image;
    int option;
    int result;
  } cases[] = {{colour.get(), 1, IMG_E_COMPRESSION},
               {bw.get(), 1, IMG_E_COMPRESSION},
               {grey.get(), 2, IMG_E_COMPRESSION},
               {sixteen.get(), 0, IMG_E_BPP}};
  for (auto& c : cases) {
    EXPECT_EQ(SaveBmp(folder.Path("x.bmp").c_str(), c.image, c.option), c.result)
        << c.image->bitmapInfo->biBitCount << " bits, option " << c.option;
  }
  // No refusal may create the file, not even an empty one.
  EXPECT_TRUE(folder.Entries().empty());
}

// ---- PCX ----------------------------------------------------------------------------------

TEST(SavePcx, WritesHeaderRunLengthRowsAndPaletteBlockThatPillowReads) {
  struct Kind {
    const char* name;
    int bits;
    int colours;  // colour-table entries in use; rainbow when below the grey ramp's
    bool runs;
    uint32_t width, height;
    uint32_t area[4];
    // Bytes per line are the area's pixels packed into bytes and rounded up to an even count. For
    // example, 31 grey pixels give 32, and 72 one-bit pixels give 9 bytes and so 10.
    uint32_t bytesPerLine;
    // headerPalette expects the 16-entry palette in the header; paletteBlock expects the 769-byte
    // block at the end of the file.
    bool headerPalette, paletteBlock;
    const char* mode;
  };
  const Kind kinds[] = {
      {"grey_odd_width", 8, 256, false, 31, 7, {}, 32, false, true, "L"},
      {"black_and_white_area", 1, 2, false, 90, 12, {3, 2, 74, 11}, 10, true, false, "1"},
      {"palette_long_runs", 8, 200, true, 400, 10, {}, 400, false, true, "P"},
      {"sixteen_colours", 8, 16, true, 20, 6, {}, 20, true, true, "P"},
  };
  ScratchFolder folder;
  std::vector<std::string> paths, modes;
  std::vector<std::vector<uint8_t>> expected;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    OwnedImage image(k.width, k.height, k.bits);
    FillRandom(image.d, static_cast<uint32_t>(paths.size() + 31), k.runs);
    // Palette kinds get the rainbow table with colorCount cut to their entry count. Pixels are
    // reduced modulo 16, so every index lies inside the shortened table.
    if (k.bits == 8 && k.colours < 256) {
      SetRainbowPalette(image.d);
      image->colorCount = k.colours;
      for (uint32_t y = 0; y < k.height; ++y) {
        for (uint32_t x = 0; x < k.width; ++x)
          SetPixel(image.d, x, y, Pixel(image.d, x, y) % 16);
      }
    }
    // Row 4 repeats 0xC5 for 300 pixels. In PCX run-length coding a byte with both top bits set
    // marks a count, so even a single such pixel needs a count byte, and a run of 300 exceeds the
    // 63 that one count byte holds.
    if (std::string(k.name) == "palette_long_runs") {
      for (uint32_t x = 0; x < k.width; ++x)
        SetPixel(image.d, x, 4, x < 300 ? 0xC5 : 3);
    }
    if (k.area[2] != 0)
      SetImageArea(image.get(), k.area[0], k.area[1], k.area[2], k.area[3]);
    const std::string path = folder.Path(std::string(k.name) + ".pcx");
    ASSERT_EQ(SavePcx(path.c_str(), image.get()), IMG_OK);

    const auto file = ReadFileBytes(path);
    ASSERT_GT(file.size(), 128u);
    // Manufacturer 10, version 5, encoding 1 (run-length), then bits per pixel.
    EXPECT_EQ(file[0], 10);
    EXPECT_EQ(file[1], 5);
    EXPECT_EQ(file[2], 1);
    EXPECT_EQ(file[3], k.bits);
    // The window corners are the area's own coordinates, not rebased to zero.
    EXPECT_EQ(Le16(&file[4]), image->startX);
    EXPECT_EQ(Le16(&file[6]), image->startY);
    EXPECT_EQ(Le16(&file[8]), image->endX);
    EXPECT_EQ(Le16(&file[10]), image->endY);
    // The two resolution fields hold 640 and 480 for every image.
    EXPECT_EQ(Le16(&file[12]), 640u);
    EXPECT_EQ(Le16(&file[14]), 480u);
    // The header's 16 entries are red, green, blue, read from table bytes 2, 1, 0. Entries past
    // the used count are zero, and so are all of them when no header palette is expected.
    for (int i = 0; i < 16; ++i) {
      const uint8_t* e = image->palette + 4 * i;
      const bool used = k.headerPalette && i < k.colours;
      EXPECT_EQ(file[16 + 3 * i], used ? e[2] : 0) << i;
      EXPECT_EQ(file[17 + 3 * i], used ? e[1] : 0) << i;
      EXPECT_EQ(file[18 + 3 * i], used ? e[0] : 0) << i;
    }
    // Reserved byte 0, then a single colour plane.
    EXPECT_EQ(file[64], 0);
    EXPECT_EQ(file[65], 1);
    EXPECT_EQ(Le16(&file[66]), k.bytesPerLine);
    // Palette info is 1, and bytes 70 to 127 are padding that must all be zero.
    EXPECT_EQ(Le16(&file[68]), 1u);
    EXPECT_TRUE(std::all_of(&file[70], &file[128], [](uint8_t b) { return b == 0; }));
    if (k.paletteBlock) {
      ASSERT_GT(file.size(), 128u + 769);
      // The block is a marker byte 12 followed by 256 red, green, blue triples; entries at or
      // beyond colours are written as zero.
      const uint8_t* block = &file[file.size() - 769];
      EXPECT_EQ(block[0], 12);
      for (int i = 0; i < 256; ++i) {
        const uint8_t* e = image->palette + 4 * i;
        const bool used = i < k.colours;
        ASSERT_EQ(block[1 + 3 * i], used ? e[2] : 0) << i;
        ASSERT_EQ(block[2 + 3 * i], used ? e[1] : 0) << i;
        ASSERT_EQ(block[3 + 3 * i], used ? e[0] : 0) << i;
      }
    }
    paths.push_back(path);
    expected.push_back(ExpectedRgb(image.d));
    modes.push_back(k.mode);
  }
  ExpectPillowPixels(paths, expected, modes);
}

// ---- TGA ----------------------------------------------------------------------------------

TEST(SaveTga, WritesHeaderIdFieldPixelsAndFooterThatPillowReads) {
  ScratchFolder folder;
  std::vector<std::string> paths, modes;
  std::vector<std::vector<uint8_t>> expected;
  for (int rle : {0, 1}) {
    OwnedImage image(300, 25, 24);
    FillRandom(image.d, 41, true);
    // Row 10 is one colour across all 300 pixels, so the 298-pixel area row cannot fit in a single
    // TGA run packet of at most 128.
    for (uint32_t x = 0; x < 300; ++x)
      SetPixel(image.d, x, 10, 0x123456);  // runs above 128
    // An area of 298 by 20 pixels, off every edge, so the writer must use the area and not the
    // whole image.
    SetImageArea(image.get(), 1, 2, 298, 21);
    const std::string path = folder.Path("page" + std::to_string(rle) + ".tga");
    ASSERT_EQ(SaveTga(path.c_str(), image.get(), rle), IMG_OK);

    const auto file = ReadFileBytes(path);
    ASSERT_GT(file.size(), 64u + 26);
    std::vector<uint8_t> header(18, 0);
    // Expected header: ID length 46, image type 10 (run-length true colour) or 2 (raw true
    // colour), width 298 as two little-endian bytes, height 20, and 24 bits. Every other byte, the
    // origin flags included, stays zero.
    header[0] = 46;
    header[2] = rle ? 10 : 2;
    header[12] = 298 & 0xFF;
    header[13] = 298 >> 8;
    header[14] = 20;
    header[16] = 24;
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 18), header);
    // The 46-byte ID field holds a 12-character name padded with zero bytes.
    std::string id(46, '\0');
    id.replace(0, 12, "Ombrel Image");
    EXPECT_EQ(std::string(file.begin() + 18, file.begin() + 64), id);
    // The footer is 8 zero bytes for the extension and developer offsets, then the signature with
    // its closing zero, 26 bytes in all.
    std::string footer(8, '\0');
    footer += std::string("TRUEVISION-XFILE.") + '\0';
    EXPECT_EQ(std::string(file.end() - 26, file.end()), footer);
    if (rle == 0) {
      // Raw size is 64 + 298 × 20 × 3 + 26 = 17970 bytes.
      EXPECT_EQ(file.size(), 64u + 298 * 20 * 3 + 26);
      // Bottom row of the area first, blue, green, red.
      const uint32_t first = Pixel(image.d, 1, 21);
      EXPECT_EQ(file[64], first & 0xFF);
      EXPECT_EQ(file[66], first >> 16);
    } else {
      // Run-length coding must make the file shorter than the raw form.
      EXPECT_LT(file.size(), 64u + 298 * 20 * 3 + 26);
    }
    paths.push_back(path);
    expected.push_back(ExpectedRgb(image.d));
    modes.push_back("RGB");
  }
  ExpectPillowPixels(paths, expected, modes);
}

// ---- EPS ----------------------------------------------------------------------------------

TEST(SaveEps, WritesTheExactTextForGreyAndColourPages) {
  ScratchFolder folder;
  OwnedImage grey(5, 3, 8);
  FillRandom(grey.d, 51, false);
  // The whole 5 by 3 image is the area, so the hex rows match the full buffer.
  SetImageArea(grey.get(), 0, 0, 4, 2);
  ASSERT_EQ(SaveEps(folder.Path("grey.eps").c_str(), grey.get()), IMG_OK);
  std::vector<uint8_t> greyBytes;
  // Rows are collected from the top, which the image matrix [5 0 0 -3 0 3] maps to the top of the
  // page.
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 5; ++x)
      greyBytes.push_back(static_cast<uint8_t>(Pixel(grey.d, x, y)));
  }
  // picstr holds one row: 5 bytes for five grey pixels here, and 6 bytes for two RGB pixels below.
  const std::string greyText =
      "%!PS-Adobe-2.0 EPSF-2.0\r\n%%BoundingBox: 0 0 5 3\r\n%%Creator: Ombrel\r\n"
      "%%Title: Image\r\n%%EndComments\r\n/picstr 5 string def\r\n0 0 translate\r\n"
      "5 3 scale\r\n5 3 8\r\n[5 0 0 -3 0 3]\r\n{currentfile picstr readhexstring pop}\r\n"
      "image\r\n" +
      Hex(greyBytes) + "\r\nshowpage\r\n";
  const auto greyFile = ReadFileBytes(folder.Path("grey.eps"));
  EXPECT_EQ(std::string(greyFile.begin(), greyFile.end()), greyText);

  OwnedImage colour(4, 6, 24);
  FillRandom(colour.d, 52, false);
  SetImageArea(colour.get(), 1, 2, 2, 4);  // 2 x 3
  ASSERT_EQ(SaveEps(folder.Path("colour.eps").c_str(), colour.get()), IMG_OK);
  // A colour page uses colorimage with one data source and three components per pixel. Its
  // bounding box is the 2 by 3 area, not the 4 by 6 image.
  const std::string colourText =
      "%!PS-Adobe-2.0 EPSF-2.0\r\n%%BoundingBox: 0 0 2 3\r\n%%Creator: Ombrel\r\n"
      "%%Title: Image\r\n%%EndComments\r\n/picstr 6 string def\r\n0 0 translate\r\n"
      "2 3 scale\r\n2 3 8\r\n[2 0 0 -3 0 3]\r\n{currentfile picstr readhexstring pop}\r\n"
      "false 3\r\ncolorimage\r\n" +
      Hex(ExpectedRgb(colour.d)) + "\r\nshowpage\r\n";
  const auto colourFile = ReadFileBytes(folder.Path("colour.eps"));
  EXPECT_EQ(std::string(colourFile.begin(), colourFile.end()), colourText);
}

// EPSCrop at 72 dots per inch makes one point one output pixel, so the rendered ppm must equal the
// area pixel for pixel. ppmraw output is always decoded as RGB, the palette kind included.
TEST(SaveEps, GhostscriptRendersThePixels) {
  ScratchFolder folder;
  struct Kind {
    const char* name;
    int bits;
    bool rainbow;
  };
  const Kind kinds[] = {{"grey", 8, false}, {"palette", 8, true}, {"colour", 24, false}};
  std::vector<std::string> rendered, modes;
  std::vector<std::vector<uint8_t>> expected;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    OwnedImage image(50, 40, k.bits);
    FillRandom(image.d, 61, true);
    if (k.rainbow)
      SetRainbowPalette(image.d);
    SetImageArea(image.get(), 3, 4, 42, 33);
    const std::string eps = folder.Path(std::string(k.name) + ".eps");
    const std::string ppm = folder.Path(std::string(k.name) + ".ppm");
    ASSERT_EQ(SaveEps(eps.c_str(), image.get()), IMG_OK);
    std::string output;
    // A nonzero exit status from gs fails the case, and its output is shown.
    ASSERT_EQ(RunCommand("gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=ppmraw "
                         "-sOutputFile='" +
                             ppm + "' '" + eps + "'",
                         &output),
              0)
        << output;
    rendered.push_back(ppm);
    expected.push_back(ExpectedRgb(image.d));
    modes.push_back("RGB");
  }
  ExpectPillowPixels(rendered, expected, modes);
}

// ---- Refusals and failed writes of every writer --------------------------------------------

using Writer = std::function<int(const char*, ImageDescriptor*)>;

// PCX refuses 24 bits, TGA refuses 1 and 8 bits, and EPS refuses 1 bit. Each must answer IMG_E_BPP
// before creating the file.
TEST(BitmapWriters, RefuseUnsupportedDepthsWithoutLeavingAFile) {
  ScratchFolder folder;
  OwnedImage bw(8, 8, 1), grey(8, 8, 8), colour(8, 8, 24);
  struct Case {
    const char* name;
    Writer save;
    ImageDescriptor* image;
  } cases[] = {
      {"PCX 24-bit", SavePcx, colour.get()},
      {"TGA 1-bit", [](const char* p, ImageDescriptor* i) { return SaveTga(p, i, 1); }, bw.get()},
      {"TGA 8-bit", [](const char* p, ImageDescriptor* i) { return SaveTga(p, i, 1); }, grey.get()},
      {"EPS 1-bit", SaveEps, bw.get()},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.save(folder.Path("x").c_str(), c.image), IMG_E_BPP) << c.name;
  }
  EXPECT_TRUE(folder.Entries().empty());
}

// A write that fails half-way (here: the file size limit) reports IMG_E_WRITE, leaves no
// partial file and keeps the older file of that name.
TEST(AllWriters, FailedWriteKeepsTheOlderFileAndLeavesNoPartialFile) {
  ScratchFolder folder;
  struct Case {
    const char* name;
    int bits;
    Writer save;
  } cases[] = {
      {"png", 24, [](const char* p, ImageDescriptor* i) { return SavePng(p, i, 0); }},
      {"gif", 8, SaveGif},
      {"bmp", 24, [](const char* p, ImageDescriptor* i) { return SaveBmp(p, i, 0); }},
      {"pcx", 8, SavePcx},
      {"tga", 24, [](const char* p, ImageDescriptor* i) { return SaveTga(p, i, 0); }},
      {"eps", 24, SaveEps},
  };
  // Every target starts as a small file that a failed write must not replace.
  for (auto& c : cases) {
    std::ofstream(folder.Path(c.name)) << "older file";
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only this child runs with the limit; it reports failed cases in its exit status.
    signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored so that passing the limit makes the write fail instead of killing the
    // child. 20000 bytes is below the raw pixel data of a 200 by 200 image: 40000 bytes at 8 bits,
    // 120000 at 24.
    rlimit limit{20000, 20000};
    setrlimit(RLIMIT_FSIZE, &limit);
    int failures = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
      ImageDescriptor image{};
      AllocImage(&image, 200, 200, cases[i].bits);
      FillRandom(image, 71, false);
      if (cases[i].save(folder.Path(cases[i].name).c_str(), &image) != IMG_E_WRITE) {
        // Bit i marks case i; six cases fit in the eight bits of an exit status.
        failures |= 1 << i;
      }
      FreeImage(&image);
    }
    // _exit ends the child without running atexit handlers or static destructors a second time.
    _exit(failures);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal fails here rather than counting as a pass.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit i set: case i did not report IMG_E_WRITE";
  std::vector<std::string> names;
  for (auto& c : cases) {
    names.push_back(c.name);
    const auto bytes = ReadFileBytes(folder.Path(c.name));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "older file") << c.name;
  }
  // The folder must hold exactly the six targets, so no temporary or partial file was left next to
  // them.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(folder.Entries(), names);
}

TEST(AllWriters, ReplacingWritesThroughLinksKeepsTheModeAndLeavesFoldersAlone) {
  ScratchFolder folder;
  OwnedImage image(16, 4, 8);
  FillRandom(image.d, 81, false);
  const std::string real = folder.Path("real.gif");
  const std::string link = folder.Path("link.gif");
  std::ofstream(real) << "older file";
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink("real.gif", link.c_str()), 0);
  // Saving through the link must write into the link's target.
  ASSERT_EQ(SaveGif(link.c_str(), image.get()), IMG_OK);
  struct stat info {};
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  // lstat shows the link is still a link, not replaced by a regular file.
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(stat(real.c_str(), &info), 0);
  // The target keeps its 0640 permissions after being rewritten.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  const auto bytes = ReadFileBytes(real);
  // The GIF87a signature shows the new contents reached the target.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "GIF87a");

  ASSERT_EQ(mkdir(folder.Path("folder.png").c_str(), 0755), 0);
  // A folder in the target's place gives IMG_E_CREATE.
  EXPECT_EQ(SavePng(folder.Path("folder.png").c_str(), image.get(), 0), IMG_E_CREATE);
  // Only the folder, the link and its target remain, so the refused PNG write left nothing behind.
  EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"folder.png", "link.gif", "real.gif"}));
}

}  // namespace
}  // namespace vlm::imaging::testing
