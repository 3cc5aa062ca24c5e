/*
 * Tests PageBuilder, which turns SANE frames into a packed DIB: a 40-byte header, a colour table,
 * then bottom-up rows padded to four bytes. Each page is built by one BeginFrame per frame, Append
 * for the bytes in any size of piece, and Finish, which returns the DIB or an empty buffer with
 * error() set. The helpers build SANE parameters, run a single frame through that sequence and
 * read the header and rows back out of the result. The cases cover grey, line art, colour, 16-bit
 * and three-pass frames, pages shorter, longer or taller than announced, frames refused outright,
 * and the byte bound.
 */
#include "platform/scanner/page_builder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vlm::scanner {
namespace {

// The fields add up to exactly 40 bytes with no padding, so copying the DIB's first 40 bytes fills
// them in order.
struct Header {
  uint32_t size;
  int32_t width, height;
  uint16_t planes, bits;
  uint32_t compression, imageSize;
  int32_t xPels, yPels;
  uint32_t used, important;
};

// Copies the header out rather than casting the buffer, so the DIB bytes need no particular
// alignment.
Header ReadHeader(const PackedDib& dib) {
  Header h;
  std::memcpy(&h, dib.data(), sizeof h);
  return h;
}

// With bytesPerLine left at -1 the packed line length is derived: 10 pixels at 1 bit give (10+7)/8
// = 2 bytes, and 2 RGB pixels at 8 bits give 6.
SANE_Parameters Params(SANE_Frame format, int depth, int width, int lines, int bytesPerLine = -1,
                       bool last = true) {
  SANE_Parameters p{};
  p.format = format;
  p.last_frame = last ? SANE_TRUE : SANE_FALSE;
  p.depth = depth;
  p.pixels_per_line = width;
  p.lines = lines;
  int channels = format == SANE_FRAME_RGB ? 3 : 1;
  p.bytes_per_line = bytesPerLine >= 0 ? bytesPerLine : (width * channels * depth + 7) / 8;
  return p;
}

// EXPECT rather than ASSERT, so a refused frame still reaches Finish and the caller can inspect
// its result.
PackedDib Build(const SANE_Parameters& p, const std::vector<uint8_t>& data,
                PageLimits limits = {}) {
  PageBuilder builder(300, limits);
  EXPECT_TRUE(builder.BeginFrame(p)) << builder.error();
  builder.Append(data.data(), data.size());
  return builder.Finish();
}

// Row y counted from the top of a bottom-up bitmap.
const uint8_t* Row(const PackedDib& dib, int y) {
  Header h = ReadHeader(dib);
  // Row bits are rounded up to a multiple of 32, so 3 grey pixels at 8 bits take (24+31)/32*4 = 4
  // bytes.
  size_t stride = (size_t(h.width) * h.bits + 31) / 32 * 4;
  // Each colour table entry takes 4 bytes after the 40-byte header.
  size_t offset = 40 + size_t(h.used) * 4;
  // The bitmap is stored bottom-up, so the top row (y = 0) is the last one in memory.
  return dib.data() + offset + size_t(h.height - 1 - y) * stride;
}

TEST(PageBuilder, GreyPageIsBottomUpWithGreyRampAndPaddedRows) {
  // Three pixels wide: rows pad to four bytes.
  auto dib = Build(Params(SANE_FRAME_GRAY, 8, 3, 2), {10, 20, 30, 40, 50, 60});
  Header h = ReadHeader(dib);
  EXPECT_EQ(h.size, 40u);
  EXPECT_EQ(h.width, 3);
  EXPECT_EQ(h.height, 2);
  EXPECT_EQ(h.bits, 8);
  EXPECT_EQ(h.used, 256u);
  // Two rows of 4 bytes each, including one padding byte per row.
  EXPECT_EQ(h.imageSize, 8u);
  // 300 dpi divided by 0.0254 metres per inch is 11811 pixels per metre.
  EXPECT_EQ(h.xPels, 11811);  // 300 dpi
  ASSERT_EQ(dib.size(), 40u + 1024u + 8u);
  // Entry 77 of the grey ramp has 77 in both its first and third bytes.
  EXPECT_EQ(dib[40 + 4 * 77], 77);
  EXPECT_EQ(dib[40 + 4 * 77 + 2], 77);
  EXPECT_EQ(std::vector<uint8_t>(Row(dib, 0), Row(dib, 0) + 3), (std::vector<uint8_t>{10, 20, 30}));
  EXPECT_EQ(std::vector<uint8_t>(Row(dib, 1), Row(dib, 1) + 3), (std::vector<uint8_t>{40, 50, 60}));
}

TEST(PageBuilder, LineArtHasBlackFirstTableAndBlackAsZeroBits) {
  // SANE sets a bit for black: 10 pixels, the first and the last black.
  auto dib = Build(Params(SANE_FRAME_GRAY, 1, 10, 1), {0x80, 0x40});
  Header h = ReadHeader(dib);
  EXPECT_EQ(h.bits, 1);
  EXPECT_EQ(h.used, 2u);
  const uint8_t* table = dib.data() + 40;
  // Entry 0 is black and entry 1 is white, so a 0 bit in the rows means black.
  EXPECT_EQ((std::vector<uint8_t>(table, table + 8)),
            (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}));
  // SANE's 0x80 marks pixel 0 black; inverted, it becomes 0x7F.
  EXPECT_EQ(Row(dib, 0)[0], 0x7F);
  EXPECT_EQ(Row(dib, 0)[1], 0x80);  // pixel 9 black, padding bits clear
}

TEST(PageBuilder, ColourBecomesBgrAndSixteenBitKeepsHighByte) {
  // Each pixel's red, green and blue are stored as blue, green, red.
  auto dib = Build(Params(SANE_FRAME_RGB, 8, 2, 1), {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(ReadHeader(dib).bits, 24);
  EXPECT_EQ(std::vector<uint8_t>(Row(dib, 0), Row(dib, 0) + 6),
            (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));

  uint16_t samples[2] = {0x1234, 0xABCD};
  std::vector<uint8_t> bytes(4);
  // The samples are copied in host byte order; the page keeps only the high byte of each.
  std::memcpy(bytes.data(), samples, 4);
  auto grey = Build(Params(SANE_FRAME_GRAY, 16, 2, 1), bytes);
  EXPECT_EQ(Row(grey, 0)[0], 0x12);
  EXPECT_EQ(Row(grey, 0)[1], 0xAB);
}

TEST(PageBuilder, ThreePassFramesMakeOneColourPage) {
  PageBuilder builder(100);
  // The frames come in green, blue, red order; each one fills its own channel.
  const std::pair<SANE_Frame, uint8_t> frames[] = {
      {SANE_FRAME_GREEN, 20}, {SANE_FRAME_BLUE, 30}, {SANE_FRAME_RED, 10}};
  for (size_t i = 0; i < 3; ++i) {
    // Only the third frame is marked last, so NeedsMoreFrames stays true until it has been read.
    ASSERT_TRUE(builder.BeginFrame(Params(frames[i].first, 8, 2, 1, -1, i == 2)));
    uint8_t line[2] = {frames[i].second, frames[i].second};
    builder.Append(line, 2);
    EXPECT_EQ(builder.NeedsMoreFrames(), i < 2);
  }
  auto dib = builder.Finish();
  ASSERT_FALSE(dib.empty());
  EXPECT_EQ(std::vector<uint8_t>(Row(dib, 0), Row(dib, 0) + 6),
            (std::vector<uint8_t>{30, 20, 10, 30, 20, 10}));

  PageBuilder mismatch(100);
  ASSERT_TRUE(mismatch.BeginFrame(Params(SANE_FRAME_RED, 8, 2, 1, -1, false)));
  // A frame wider than the first is refused.
  EXPECT_FALSE(mismatch.BeginFrame(Params(SANE_FRAME_GREEN, 8, 3, 1, -1, false)));
  // A second red frame is refused as well.
  EXPECT_FALSE(mismatch.BeginFrame(Params(SANE_FRAME_RED, 8, 2, 1, -1, false)));
}

TEST(PageBuilder, ShortLongAndOpenEndedPagesAreTrimmedNeverOverflowed) {
  struct Case {
    const char* what;
    int lines;           // announced
    size_t bytes;        // delivered (4 bytes a line)
    uint32_t maxHeight;  // page bound
    int expectHeight;    // 0: rejected
  };
  // At 4 bytes a line: 14 bytes make 3 whole lines with 2 left over; 3 bytes make no line at all
  // and the page is rejected; an unknown height of -1 with 40 bytes grows to 10 lines; 4000 bytes
  // make 1000 lines, capped at the bound of 50.
  const Case cases[] = {
      {"complete", 5, 20, 100, 5},
      {"fewer bytes: whole lines kept", 5, 14, 100, 3},
      {"more bytes: announced lines kept", 5, 400, 100, 5},
      {"no lines announced", 0, 0, 100, 0},
      {"lines announced, none delivered", 5, 3, 100, 0},
      {"hand scanner grows", -1, 40, 100, 10},
      {"hand scanner stops at the bound", -1, 4000, 50, 50},
      {"announced beyond the bound", 500, 4000, 50, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageLimits limits;
    limits.maxHeight = c.maxHeight;
    PageBuilder builder(100, limits);
    ASSERT_TRUE(builder.BeginFrame(Params(SANE_FRAME_GRAY, 8, 4, c.lines)));
    std::vector<uint8_t> data(c.bytes, 0x55);
    // In small pieces, as a slow device sends them.
    for (size_t at = 0; at < data.size(); at += 7) {
      builder.Append(data.data() + at, std::min<size_t>(7, data.size() - at));
    }
    auto dib = builder.Finish();
    if (c.expectHeight == 0) {
      EXPECT_TRUE(dib.empty());
      EXPECT_FALSE(builder.error().empty());
      continue;
    }
    ASSERT_FALSE(dib.empty()) << builder.error();
    EXPECT_EQ(ReadHeader(dib).height, c.expectHeight);
    // The 40-byte header, then 256 table entries of 4 bytes, then one 4-byte row per line.
    EXPECT_EQ(dib.size(), 40u + 1024u + 4u * size_t(c.expectHeight));
  }
}

// Lines are converted as they arrive: whatever the pieces, every line has to end up in its own
// row with clear padding, also when fewer lines come than announced or no height is announced.
TEST(PageBuilder, EveryLineLandsInItsRowHoweverItArrives) {
  struct Case {
    const char* what;
    SANE_Frame format;
    int width;
    int announced;     // -1: unknown height
    size_t delivered;  // lines
    size_t piece;      // bytes per read
  };
  const Case cases[] = {
      {"grey, whole page in odd pieces", SANE_FRAME_GRAY, 5, 100, 100, 7},
      {"grey, page cut short mid-line", SANE_FRAME_GRAY, 5, 100, 37, 1000},
      {"grey, unknown height growing past its first room", SANE_FRAME_GRAY, 5, -1, 150, 3},
      {"colour, whole page", SANE_FRAME_RGB, 3, 80, 80, 64},
      {"colour, unknown height", SANE_FRAME_RGB, 3, -1, 70, 4096},
      {"colour, one pixel", SANE_FRAME_RGB, 1, 3, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int channels = c.format == SANE_FRAME_RGB ? 3 : 1;
    const size_t lineBytes = size_t(c.width) * channels;
    // Sample x of line y; colour samples come red, green, blue.
    auto sample = [&](size_t y, size_t x) { return uint8_t(y * 7 + x * 3 + 1); };
    std::vector<uint8_t> data;
    for (size_t y = 0; y < c.delivered; ++y) {
      for (size_t x = 0; x < lineBytes; ++x) {
        data.push_back(sample(y, x));
      }
    }
    // The zero-filled half line at the end has to be dropped, not turned into a row.
    data.resize(data.size() + lineBytes / 2);  // half a line that never completes
    PageBuilder builder(100);
    ASSERT_TRUE(builder.BeginFrame(Params(c.format, 8, c.width, c.announced)));
    for (size_t at = 0; at < data.size(); at += c.piece) {
      builder.Append(data.data() + at, std::min(c.piece, data.size() - at));
    }
    // An announced height caps the row count; an unknown height keeps every complete line.
    const size_t lines =
        c.announced >= 0 ? std::min<size_t>(c.delivered, c.announced) : c.delivered;
    PackedDib dib = builder.Finish();
    ASSERT_FALSE(dib.empty()) << builder.error();
    Header h = ReadHeader(dib);
    ASSERT_EQ(h.height, int(lines));
    // Grey at width 5 gives a stride of 8; RGB at width 3 gives 9 bytes, padded to 12.
    const size_t stride = (lineBytes + 3) / 4 * 4;
    ASSERT_EQ(dib.size(), 40 + 4 * size_t(h.used) + stride * lines);
    for (size_t y = 0; y < lines; ++y) {
      const uint8_t* row = Row(dib, int(y));
      for (size_t x = 0; x < size_t(c.width); ++x) {
        if (channels == 1) {
          ASSERT_EQ(row[x], sample(y, x)) << y << "," << x;
        } else {
          for (size_t k = 0; k < 3; ++k) {
            // Byte k of pixel x holds sample 3x+2-k, so blue (sample 3x+2) comes first.
            ASSERT_EQ(row[3 * x + k], sample(y, 3 * x + 2 - k)) << y << "," << x << "," << k;
          }
        }
      }
      for (size_t x = lineBytes; x < stride; ++x) {
        ASSERT_EQ(row[x], 0) << "padding of row " << y;
      }
    }
  }

  // Three colours of unknown height, each its own frame of a different length: the page has
  // the lines all three delivered.
  PageBuilder builder(100);
  const std::pair<SANE_Frame, size_t> frames[] = {
      {SANE_FRAME_RED, 90}, {SANE_FRAME_GREEN, 70}, {SANE_FRAME_BLUE, 80}};
  for (const auto& [format, count] : frames) {
    ASSERT_TRUE(builder.BeginFrame(Params(format, 8, 2, -1, -1, format == SANE_FRAME_BLUE)));
    for (size_t y = 0; y < count; ++y) {
      // Adding the format value makes the first byte of each frame differ by channel, so a swapped
      // channel shows.
      uint8_t line[2] = {uint8_t(y + format), uint8_t(y * 2)};
      builder.Append(line, 2);
    }
  }
  PackedDib dib = builder.Finish();
  // The frames delivered 90, 70 and 80 lines; only 70 lines exist in all three.
  ASSERT_EQ(ReadHeader(dib).height, 70);
  for (int y : {0, 33, 69}) {
    const uint8_t* row = Row(dib, y);
    // Two BGR pixels take 6 bytes, and 2 zero padding bytes follow.
    EXPECT_EQ((std::vector<uint8_t>(row, row + 8)),
              (std::vector<uint8_t>{uint8_t(y + SANE_FRAME_BLUE), uint8_t(y + SANE_FRAME_GREEN),
                                    uint8_t(y + SANE_FRAME_RED), uint8_t(y * 2), uint8_t(y * 2),
                                    uint8_t(y * 2), 0, 0}))
        << y;
  }
}

TEST(PageBuilder, RejectsFramesThatCannotBeAPage) {
  PageLimits limits;
  limits.maxWidth = 1000;
  struct Case {
    const char* what;
    SANE_Parameters p;
  };
  // 10 RGB pixels need 30 bytes, more than the 2 given per line.
  const Case cases[] = {
      {"too wide", Params(SANE_FRAME_GRAY, 8, 1001, 10)},
      {"no pixels", Params(SANE_FRAME_GRAY, 8, 0, 10)},
      {"depth 4", Params(SANE_FRAME_GRAY, 4, 10, 10)},
      {"line shorter than one pixel", Params(SANE_FRAME_RGB, 8, 10, 10, 2)},
  };
  for (const Case& c : cases) {
    PageBuilder builder(100, limits);
    EXPECT_FALSE(builder.BeginFrame(c.p)) << c.what;
    EXPECT_TRUE(builder.Finish().empty()) << c.what;
  }
  // A frame type outside the enumeration, as newer backends may send.
  SANE_Parameters unknown = Params(SANE_FRAME_GRAY, 8, 10, 10);
  // The value goes in by byte copy, since no SANE_Frame enumerator has this number.
  int format = 42;
  std::memcpy(&unknown.format, &format, sizeof format);
  PageBuilder builder(100, limits);
  EXPECT_FALSE(builder.BeginFrame(unknown));
  // A line shorter than its pixels claim keeps the pixels that fit.
  PageBuilder narrow(100, limits);
  // 9 bytes hold 3 whole RGB pixels, so the page is 3 pixels wide.
  ASSERT_TRUE(narrow.BeginFrame(Params(SANE_FRAME_RGB, 8, 10, 1, 9)));
  std::vector<uint8_t> line(9, 1);
  narrow.Append(line.data(), line.size());
  EXPECT_EQ(ReadHeader(narrow.Finish()).width, 3);
}

TEST(PageBuilder, BoundsTheBitmapSize) {
  PageLimits limits;
  limits.maxBytes = 64 * 1024;
  PageBuilder builder(100, limits);
  ASSERT_TRUE(builder.BeginFrame(Params(SANE_FRAME_RGB, 8, 100, -1)));
  // 10 lines of 100 RGB pixels, 300 bytes each.
  std::vector<uint8_t> chunk(300 * 10, 7);
  // Append returns false once the bound is reached, which stops the loop.
  for (int i = 0; i < 100 && builder.Append(chunk.data(), chunk.size()); ++i) {
  }
  auto dib = builder.Finish();
  ASSERT_FALSE(dib.empty());
  EXPECT_LE(dib.size(), limits.maxBytes);
  // The page that was kept fits within maxBytes, and truncated() reports that lines were cut off.
  EXPECT_TRUE(builder.truncated());
}

}  // namespace
}  // namespace vlm::scanner
