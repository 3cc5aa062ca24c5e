/*
 * Saves images of several depths, colour tables, working areas and interlace settings with
 * SavePng, and checks each file at three levels. ParseChunks splits the file and checks every CRC,
 * so the test can compare the chunk order and the IHDR, PLTE and pHYs payloads with what its Kind
 * row expects. InflateIdat joins the IDAT payloads into one zlib stream, and FilterTypes reads
 * each row's filter byte from the inflated data, for checks of row size and filter choice. Last,
 * pngcheck and one Pillow decode of all files confirm that other readers accept them and see the
 * source pixels. The remaining tests pin the fixed filter options, the adaptive choice, the
 * 8192-byte IDAT split and refusals that leave no file.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "tests/imaging/imaging_test_support.h"
#include "tests/imaging/writer_check.h"

namespace vlm::imaging::testing {
namespace {

using namespace writers;

// One chunk as read back: its four-letter type, its payload without the length and CRC fields, and
// whether the stored CRC matched the one computed here.
struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
  bool crcOk;
};

// Splits a PNG into chunks; an empty result means the signature or a length was wrong.
std::vector<Chunk> ParseChunks(const std::vector<uint8_t>& file) {
  // Every PNG starts with these eight fixed bytes; a file that does not is not parsed at all.
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<Chunk> chunks;
  if (file.size() < 8 || !std::equal(kSignature, kSignature + 8, file.begin()))
    return {};
  size_t at = 8;
  // A chunk needs 12 bytes besides its payload (length, type, CRC), so fewer bytes left ends the
  // loop, and the final check decides whether that tail was legal.
  while (at + 12 <= file.size()) {
    const uint32_t length = Be32(&file[at]);
    // A length running past the end of the file makes the whole result empty rather than a partial
    // list.
    if (at + 12 + length > file.size())
      return {};
    Chunk c{std::string(file.begin() + at + 4, file.begin() + at + 8),
            std::vector<uint8_t>(file.begin() + at + 8, file.begin() + at + 8 + length), false};
    // The CRC covers the type and payload but not the length field, hence the start four bytes in
    // and the 4 + length bytes.
    const uLong crc = crc32(0, &file[at + 4], 4 + length);
    c.crcOk = crc == Be32(&file[at + 8 + length]);
    chunks.push_back(std::move(c));
    // A 13-byte IHDR right after the signature moves the cursor from 8 to 8 + 12 + 13 = 33.
    at += 12 + length;
  }
  // Stray bytes after the last whole chunk leave at short of the size, which also counts as a
  // broken file.
  return at == file.size() ? chunks : std::vector<Chunk>{};
}

// Joins the payloads of all IDAT chunks in file order and inflates them as one zlib stream, giving
// the filtered rows; a stream that is cut short or corrupt adds a failure, but whatever was
// inflated is still returned.
std::vector<uint8_t> InflateIdat(const std::vector<Chunk>& chunks) {
  std::vector<uint8_t> compressed, out;
  for (const auto& c : chunks) {
    if (c.type == "IDAT")
      compressed.insert(compressed.end(), c.data.begin(), c.data.end());
  }
  z_stream z{};
  inflateInit(&z);
  z.next_in = compressed.data();
  z.avail_in = static_cast<uInt>(compressed.size());
  std::vector<uint8_t> buffer(65536);
  int rc;
  // Inflates into the 64 KiB buffer again and again, appending what each pass produced, while zlib
  // reports Z_OK; Z_STREAM_END or any error code ends the loop.
  do {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer.data(), buffer.data() + buffer.size() - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << "the IDAT data is not one complete zlib stream";
  return out;
}

// Filter type bytes of a non-interlaced image with rows of rowBytes bytes.
std::vector<int> FilterTypes(const std::vector<uint8_t>& raw, size_t rowBytes) {
  std::vector<int> types;
  // Each row is its filter byte followed by rowBytes data bytes, so the filter bytes sit every
  // rowBytes + 1 bytes: for 5-byte rows at 0, 6, 12 and so on.
  for (size_t at = 0; at < raw.size(); at += rowBytes + 1)
    types.push_back(raw[at]);
  return types;
}

// One row of the header test: how the image is built and saved, and what the file must then hold.
struct Kind {
  const char* name;
  int bits;
  bool palette;  // 8-bit: rainbow colour table instead of the grey ramp
  uint32_t width, height;
  // Passed to SavePng as is; its bit 0 must reappear as the IHDR interlace byte.
  int options;
  uint32_t area[4];  // startX, startY, endX, endY; all 0 for the whole image
  // Expected:
  int colourType, depth, paletteEntries;
  size_t rowBytes;  // of the area, without the filter byte
};

// rowBytes follows from the area's width and depth: 37 one-bit pixels take (37 + 7) / 8 = 5 bytes,
// the area from 3 to 30 is 28 pixels or 4 bytes, and 24-bit columns 5 to 44 are 40 × 3 = 120
// bytes. One-bit images are expected as colour type 3 with a two-entry table, grey ones as type 0
// without a table.
const Kind kKinds[] = {
    {"black_and_white", 1, false, 37, 9, 0, {}, 3, 1, 2, 5},
    {"black_and_white_area_off_byte", 1, false, 40, 10, 0, {3, 2, 30, 8}, 3, 1, 2, 4},
    {"grey", 8, false, 31, 7, 0, {}, 0, 8, 0, 31},
    {"palette", 8, true, 20, 6, 0, {}, 3, 8, 256, 20},
    {"colour_three_wide", 24, false, 3, 5, 0, {}, 2, 8, 0, 9},
    {"colour_area", 24, false, 50, 40, 0, {5, 3, 44, 30}, 2, 8, 0, 120},
    {"black_and_white_interlaced", 1, false, 29, 19, kPngInterlace, {}, 3, 1, 2, 4},
    {"grey_interlaced", 8, false, 13, 11, kPngInterlace, {}, 0, 8, 0, 13},
    {"colour_interlaced_area", 24, false, 30, 30, kPngInterlace, {1, 2, 23, 20}, 2, 8, 0, 69},
    {"colour_tiny_interlaced", 24, false, 1, 1, kPngInterlace, {}, 2, 8, 0, 3},
};

TEST(SavePng, WritesHeaderChoicesAndPixelsThatReadersAccept) {
  ScratchFolder folder;
  std::vector<std::string> paths;
  std::vector<std::vector<uint8_t>> expected;
  std::vector<std::string> modes;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    OwnedImage image(k.width, k.height, k.bits);
    // The seed is the case's index plus one, so every file gets different content.
    FillRandom(image.d, static_cast<uint32_t>(paths.size() + 1), true);
    if (k.palette)
      SetRainbowPalette(image.d);
    // An endX of 0 stands for no area, as the all-zero default in Kind says.
    if (k.area[2] != 0)
      SetImageArea(image.get(), k.area[0], k.area[1], k.area[2], k.area[3]);
    const std::string path = folder.Path(std::string(k.name) + ".png");
    ASSERT_EQ(SavePng(path.c_str(), image.get(), k.options), IMG_OK);
    // The header must carry the working area's size, not the buffer's: for the off-byte area that
    // is 30 - 3 + 1 = 28 by 8 - 2 + 1 = 7.
    const uint32_t width = image->endX - image->startX + 1;
    const uint32_t height = image->endY - image->startY + 1;

    const auto chunks = ParseChunks(ReadFileBytes(path));
    ASSERT_GE(chunks.size(), 4u);
    std::vector<std::string> order;
    for (const auto& c : chunks) {
      EXPECT_TRUE(c.crcOk) << c.type;
      // A run of chunks of one type collapses to a single name, so any number of IDAT chunks
      // counts once and the order compares with four or five names.
      if (order.empty() || order.back() != c.type)
        order.push_back(c.type);
    }
    std::vector<std::string> wantOrder{"IHDR", "pHYs", "IDAT", "IEND"};
    // An image with a colour table must carry PLTE right after IHDR.
    if (k.paletteEntries > 0)
      wantOrder.insert(wantOrder.begin() + 1, "PLTE");
    EXPECT_EQ(order, wantOrder);

    // IHDR is known to be first from the order check; its 13 bytes are width, height, depth and
    // colour type, then the compression, filter and interlace method bytes.
    const auto& ihdr = chunks[0].data;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(Be32(&ihdr[0]), width);
    EXPECT_EQ(Be32(&ihdr[4]), height);
    EXPECT_EQ(ihdr[8], k.depth);
    EXPECT_EQ(ihdr[9], k.colourType);
    EXPECT_EQ(ihdr[10], 0);
    EXPECT_EQ(ihdr[11], 0);
    EXPECT_EQ(ihdr[12], k.options & 1);
    for (const auto& c : chunks) {
      if (c.type == "PLTE") {
        ASSERT_EQ(c.data.size(), 3u * k.paletteEntries);
        for (int i = 0; i < k.paletteEntries; ++i) {
          // Table entries in the image are four bytes stored blue, green, red, so each PLTE triple
          // is checked against bytes 2, 1 and 0 of its entry.
          const uint8_t* e = image->palette + 4 * i;
          EXPECT_EQ(c.data[3 * i], e[2]);
          EXPECT_EQ(c.data[3 * i + 1], e[1]);
          EXPECT_EQ(c.data[3 * i + 2], e[0]);
        }
      }
      if (c.type == "pHYs") {
        // Every file must carry this same nine-byte pHYs payload, whatever its image.
        EXPECT_EQ(c.data, (std::vector<uint8_t>{0, 0, 0x2E, 0x24, 0, 0, 0x2E, 0x24, 1}));
      }
    }
    const auto raw = InflateIdat(chunks);
    // Only non-interlaced files have rows of one fixed size; interlaced passes have their own
    // widths and filter bytes, so their data size is not checked.
    if ((k.options & 1) == 0) {
      ASSERT_EQ(raw.size(), height * (k.rowBytes + 1));
      // Images stored with a colour table must use filter type 0 on every row; black_and_white
      // inflates to 9 rows of 5 + 1 bytes, 54 in all.
      if (k.colourType == 3) {
        for (int type : FilterTypes(raw, k.rowBytes))
          EXPECT_EQ(type, 0);
      }
    }
    paths.push_back(path);
    expected.push_back(ExpectedRgb(image.d));
    // The mode Pillow must report: colour type 0 as L, 2 as RGB, and any other, here 3, as P.
    modes.push_back(k.colourType == 0 ? "L" : k.colourType == 2 ? "RGB" : "P");
  }

  // All files go to one pngcheck run, each path in single quotes; its report is shown only if the
  // exit status is not 0.
  std::string command = "pngcheck -v", report;
  for (const auto& p : paths)
    command += " '" + p + "'";
  EXPECT_EQ(RunCommand(command, &report), 0) << report;

  // One decode for all files; its results come in the order of paths, which expected and modes
  // share.
  const auto decoded = DecodeWithPillow(paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    ASSERT_TRUE(decoded[i].ok) << decoded[i].error;
    EXPECT_EQ(decoded[i].format, "PNG");
    EXPECT_EQ(decoded[i].mode, modes[i]);
    EXPECT_TRUE(decoded[i].rgb == expected[i]) << "pixels differ";
  }
}

TEST(SavePng, FixedFilterOptionsFilterEveryRowAndDecodeToTheSamePixels) {
  ScratchFolder folder;
  // Options 12 and above, and negative ones, mean None; so does every palette image.
  struct Case {
    int options;
    int bits;
    int filterType;
  };
  const Case cases[] = {{kPngFilterNone, 24, 0},
                        {kPngFilterSub, 24, 1},
                        {kPngFilterUp, 24, 2},
                        {kPngFilterAverage, 24, 3},
                        {kPngFilterPaeth, 24, 4},
                        {kPngFilterSub, 8, 1},
                        {kPngFilterAverage, 8, 3},
                        {kPngFilterPaeth, 8, 4},
                        {kPngFilterUp, 8, 2},
                        {12, 24, 0},
                        {100, 8, 0},
                        {-1, 24, 0}};
  std::vector<std::string> paths;
  std::vector<std::vector<uint8_t>> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "options " << c.options << ", bits " << c.bits);
    OwnedImage image(53, 6, c.bits);
    FillRandom(image.d, 7, true);
    const std::string path = folder.Path("filter" + std::to_string(paths.size()) + ".png");
    ASSERT_EQ(SavePng(path.c_str(), image.get(), c.options), IMG_OK);
    const auto raw = InflateIdat(ParseChunks(ReadFileBytes(path)));
    // Row size from width and depth: 53 × 3 = 159 bytes for colour and 53 for 8 bits; with one
    // filter byte each, the six rows inflate to 960 or 324 bytes.
    const size_t rowBytes = 53 * (c.bits / 8);
    ASSERT_EQ(raw.size(), 6 * (rowBytes + 1));
    for (int type : FilterTypes(raw, rowBytes))
      EXPECT_EQ(type, c.filterType);
    paths.push_back(path);
    expected.push_back(ExpectedRgb(image.d));
  }
  const auto decoded = DecodeWithPillow(paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    ASSERT_TRUE(decoded[i].ok) << decoded[i].error;
    EXPECT_TRUE(decoded[i].rgb == expected[i]) << paths[i];
  }
}

// The five rows are built so that each has one expected choice; the result must be Sub, Up, None,
// None, Sub, that is types 1, 2, 0, 0, 1.
TEST(SavePng, AdaptiveFilteringTakesTheCheapestTypeAndTheLowerOnATie) {
  ScratchFolder folder;
  OwnedImage image(64, 5, 8);
  for (uint32_t x = 0; x < 64; ++x) {
    SetPixel(image.d, x, 0, 3 * x);        // a ramp: Sub leaves only small steps
    SetPixel(image.d, x, 1, 3 * x);        // the same ramp again: Up leaves zeros
    SetPixel(image.d, x, 2, 0);            // zeros: None costs nothing
    SetPixel(image.d, x, 3, 0);            // zeros under zeros: every type ties, None wins
    SetPixel(image.d, x, 4, 200 - 2 * x);  // a falling ramp under zeros: Sub again
  }
  const std::string path = folder.Path("adaptive.png");
  ASSERT_EQ(SavePng(path.c_str(), image.get(), kPngFilterAdaptive), IMG_OK);
  const auto raw = InflateIdat(ParseChunks(ReadFileBytes(path)));
  EXPECT_EQ(FilterTypes(raw, 64), (std::vector<int>{1, 2, 0, 0, 1}));
}

TEST(SavePng, CutsCompressedDataIntoIdatChunksOf8192Bytes) {
  ScratchFolder folder;
  // 120 × 100 pixels of three bytes, plus one filter byte a row, make 36100 bytes before
  // compression.
  OwnedImage image(120, 100, 24);
  FillRandom(image.d, 3, false);  // noise barely compresses: about 36000 bytes
  const std::string path = folder.Path("noise.png");
  ASSERT_EQ(SavePng(path.c_str(), image.get(), 0), IMG_OK);
  std::vector<size_t> sizes;
  for (const auto& c : ParseChunks(ReadFileBytes(path))) {
    if (c.type == "IDAT")
      sizes.push_back(c.data.size());
  }
  // Compressed noise of about 36000 bytes needs more than four chunks of 8192; every chunk but the
  // last must be exactly that size, and the last holds the non-empty rest.
  ASSERT_GE(sizes.size(), 4u);
  for (size_t i = 0; i + 1 < sizes.size(); ++i)
    EXPECT_EQ(sizes[i], 8192u);
  EXPECT_GT(sizes.back(), 0u);
  EXPECT_LE(sizes.back(), 8192u);
}

TEST(SavePng, RefusalsLeaveNoFile) {
  ScratchFolder folder;
  OwnedImage sixteen(8, 8, 16);
  OwnedImage noTable(8, 8, 8);
  // A colour count of 0 with no flags makes this 8-bit image one with a colour table but no
  // colours, which SavePng must refuse with IMG_E_VALUE.
  noTable->colorCount = 0;
  noTable->imageFlags = 0;
  OwnedImage fine(8, 8, 8);
  struct Case {
    const char* name;
    ImageDescriptor* image;
    std::string path;
    int result;
  } cases[] = {
      {"16-bit", sixteen.get(), folder.Path("a.png"), IMG_E_BPP},
      {"palette image without colours", noTable.get(), folder.Path("b.png"), IMG_E_VALUE},
      {"missing folder", fine.get(), folder.Path("none/c.png"), IMG_E_CREATE},
  };
  for (auto& c : cases) {
    EXPECT_EQ(SavePng(c.path.c_str(), c.image, 0), c.result) << c.name;
  }
  // The folder must stay empty: no refused call leaves a file behind, and the missing subfolder is
  // not created either.
  EXPECT_TRUE(folder.Entries().empty());
}

}  // namespace
}  // namespace vlm::imaging::testing
