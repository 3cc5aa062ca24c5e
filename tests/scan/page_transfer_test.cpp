#include "scan/page_transfer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "scan/scan_session.h"
#include "tests/scan/scan_test_support.h"
#include "tests/support/recording_user_interface.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;
constexpr uint32_t kRowBytes = 8;  // 64 bits, already a multiple of four bytes

// Ink: a block from column 8 to 23 and row 4 to 11 (counted from the top); paper elsewhere.
bool IsInk(uint32_t x, uint32_t y) {
  return x >= 8 && x < 24 && y >= 4 && y < 12;
}

struct Entry {
  uint8_t blue, green, red, fourth;
};

// A 1-bit packed DIB as a scanner hands it over: header, two colour-table entries, bottom-up rows.
// Paper pixels carry paperBit, ink pixels the other bit.
scanner::PackedDib LineArtPage(Entry first, Entry second, int paperBit) {
  const size_t size = 40 + 8 + size_t{kRowBytes} * kHeight;
  auto* block = static_cast<uint8_t*>(std::calloc(1, size));
  imaging::BitmapInfoHeader header{};
  header.biSize = 40;
  header.biWidth = kWidth;
  header.biHeight = kHeight;
  header.biPlanes = 1;
  header.biBitCount = 1;
  header.biSizeImage = kRowBytes * kHeight;
  header.biXPelsPerMeter = header.biYPelsPerMeter = 11811;  // 300 dpi
  header.biClrUsed = 2;
  std::memcpy(block, &header, 40);
  const uint8_t table[8] = {first.blue,  first.green,  first.red,  first.fourth,
                            second.blue, second.green, second.red, second.fourth};
  std::memcpy(block + 40, table, 8);
  for (uint32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = block + 48 + size_t{kHeight - 1 - y} * kRowBytes;
    for (uint32_t x = 0; x < kWidth; ++x) {
      const int bit = IsInk(x, y) ? 1 - paperBit : paperBit;
      if (bit) {
        row[x / 8] |= uint8_t(0x80 >> (x % 8));
      }
    }
  }
  return scanner::PackedDib(block, size);
}

// The page file as libtiff shows it, one grey value per pixel from the top-left corner, whatever
// photometric interpretation the file chose.
std::vector<uint8_t> ShownPixels(const std::string& path) {
  std::vector<uint8_t> grey;
  TIFFSetErrorHandler(nullptr);
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) {
    return grey;
  }
  uint32_t width = 0, height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  std::vector<uint32_t> rgba(size_t{width} * height);
  if (TIFFReadRGBAImageOriented(tiff, width, height, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
    for (uint32_t pixel : rgba) {
      grey.push_back(uint8_t(TIFFGetR(pixel)));
    }
  }
  TIFFClose(tiff);
  return grey;
}

// A page whose table says white for bit 0 although its paper is bit 1 is shown with black paper
// unless the table is corrected; the bits are left as the scanner sent them.
TEST(PageTransfer, LineArtWithAWhiteFirstTableEntryIsCorrectedThenInverted) {
  const Entry white{255, 255, 255, 0x5A};
  const Entry black{0, 0, 0, 0xA5};
  struct Case {
    const char* what;
    Entry first, second;
    int paperBit;
    int invert;
    bool corrected;
    Entry firstAfter, secondAfter;  // the table as stored, after the correction
    uint8_t paper, ink;             // as a reader of the page file shows them
  } cases[] = {
      {"white first entry",
       white,
       black,
       1,
       0,
       true,
       {0, 0, 0, 0x5A},
       {255, 255, 255, 0xA5},
       255,
       0},
      {"white first entry, inverted", white, black, 1, 1, true, {}, {}, 0, 255},
      // Only the blue byte of the first entry is looked at.
      {"blue first entry",
       {255, 0, 0, 0},
       black,
       1,
       0,
       true,
       {0, 0, 0, 0},
       {255, 255, 255, 0xA5},
       255,
       0},
      {"black first entry", black, white, 1, 0, false, black, white, 255, 0},
      {"black first entry, inverted", black, white, 1, 1, false, {}, {}, 0, 255},
  };
  const std::string path =
      (fs::temp_directory_path() / ("vlm-page-transfer-" + std::to_string(getpid()) + ".tif"))
          .string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchLog log;
    ProfileRecord profile;
    profile.Invert = c.invert;
    imaging::ImageDescriptor work{};
    ASSERT_EQ(PreparePage(LineArtPage(c.first, c.second, c.paperBit), profile, &work),
              PageVerdict::kKeep);
    ASSERT_NE(work.palette, nullptr);
    const auto entries = log.Entries();
    auto logged = [&](const char* line) {
      return std::find(entries.begin(), entries.end(), line) != entries.end();
    };
    EXPECT_EQ(logged("Correcting unexpected palette"), c.corrected);
    EXPECT_EQ(logged("Inverted scan result"), c.invert == 1);
    if (!c.invert) {
      const Entry* expected[] = {&c.firstAfter, &c.secondAfter};
      for (int i = 0; i < 2; ++i) {
        const uint8_t* e = work.palette + 4 * i;
        EXPECT_EQ(std::vector<int>({e[0], e[1], e[2], e[3]}),
                  std::vector<int>({expected[i]->blue, expected[i]->green, expected[i]->red,
                                    expected[i]->fourth}))
            << "entry " << i;
      }
      // The bits are as the scanner sent them.
      const scanner::PackedDib sent = LineArtPage(c.first, c.second, c.paperBit);
      EXPECT_EQ(std::memcmp(work.buffer, sent.data() + 48, size_t{kRowBytes} * kHeight), 0);
    }

    ASSERT_EQ(StorePage(path, &work, 300), 0);
    const std::vector<uint8_t> shown = ShownPixels(path);
    ASSERT_EQ(shown.size(), size_t{kWidth} * kHeight);
    size_t wrong = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        wrong += shown[size_t{y} * kWidth + x] != (IsInk(x, y) ? c.ink : c.paper);
      }
    }
    EXPECT_EQ(wrong, 0u) << "pixels shown otherwise than expected";
    imaging::FreeImage(&work);
  }
  fs::remove(path);
}

// A duplex run that drops blank pages numbers the pages it keeps 1, 2, 3... in scan order,
// without a gap where a page was dropped.
TEST(PageTransfer, PagesKeptAroundDroppedBlankOnesAreNumberedWithoutGaps) {
  setenv("SANE_DEFAULT_DEVICE", "test:0", 1);
  testing::ScratchLog log;
  fs::create_directories(log.folder() / "tmp");
  setenv("TMPDIR", (log.folder() / "tmp").c_str(), 1);
  testing::RecordingUserInterface ui;
  scanner::ScannerControl control{
      [&ui](std::function<void()> task) { ui.PostToUiThread(std::move(task)); }};
  ScanSession session{control, ui};
  int finished = 0;
  session.onScanFinished = [&] {
    ++finished;
    control.CloseSession();
  };

  // The feeder's ten sheets: G grid, C colour pattern (content), W solid white, B solid black
  // (both blank).
  const char sheets[] = "GWWCBGCWGW";
  for (int page = 1; page <= 10; ++page) {
    const char kind = sheets[page - 1];
    const char* picture = kind == 'G'   ? "Grid"
                          : kind == 'C' ? "Color pattern"
                          : kind == 'W' ? "Solid white"
                                        : "Solid black";
    control.SetDeviceOptionsBeforePage(page, {{"test-picture", picture}});
  }
  ProfileRecord profile;
  profile.Scanner = "frontend-tester (test:0)";
  profile.ScanType = 1;
  profile.PageSize = 2;
  profile.Resolution = "25";
  profile.Duplex = 1;
  profile.DropBlankPages = 1;
  ASSERT_TRUE(session.SetUp(profile, "Sorted"));
  for (int i = 0; i < 500 && finished == 0; ++i) {
    ui.WaitAndRunPosted(100);
  }
  ui.RunPosted();
  ASSERT_EQ(finished, 1);

  // Five sheets hold content: G C G C G, stored as pages 1 to 5.
  std::vector<int> stored;
  for (int i = 1; i <= 11; ++i) {
    if (fs::exists(session.PageFilePath(i))) {
      stored.push_back(i);
    }
  }
  EXPECT_EQ(stored, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(session.pageCounter(), 6);
  const auto entries = log.Entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "Blank image, discarded"), 5);
  if (stored.size() == 5) {
    // In scan order: the grids are alike, the colour patterns are alike, and the two differ.
    std::vector<std::vector<uint8_t>> pages;
    for (int i = 1; i <= 5; ++i) {
      pages.push_back(ShownPixels(session.PageFilePath(i)));
      ASSERT_FALSE(pages.back().empty()) << i;
    }
    EXPECT_EQ(pages[0], pages[2]);
    EXPECT_EQ(pages[0], pages[4]);
    EXPECT_EQ(pages[1], pages[3]);
    EXPECT_NE(pages[0], pages[1]);
  }
  for (int i = 1; i <= 5; ++i) {
    fs::remove(session.PageFilePath(i));
  }
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace vlm
