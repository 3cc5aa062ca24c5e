// PrintImage against a device that records the job calls: the rectangle in device pixels, the
// checks made before any job starts, the job's name, failures and cancelling, the black-on-white
// reduction of 1-bit pages and the one-job-at-a-time lock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "imaging/imaging.h"

namespace vlm::imaging {
namespace {

// A PrintDevice with a fixed resolution and printable size that logs each job call by name in
// calls; the three fail flags make the matching call report failure, and DrawImage records its
// arguments, the drawn area's size and, for 1-bit images, the values of row 0.
class RecordingDevice : public PrintDevice {
 public:
  RecordingDevice(int dpi, int width, int height) : dpi_(dpi), width_(width), height_(height) {}

  int HorizontalResolution() const override { return dpi_; }
  int VerticalResolution() const override { return dpi_; }
  int PrintableWidth() const override { return width_; }
  int PrintableHeight() const override { return height_; }

  bool StartDocument(const std::string& name) override {
    calls.push_back("StartDocument");
    names.push_back(name);
    // The call and the name are logged before the result, so a failing start still shows in calls
    // and names.
    return !failStartDocument;
  }
  bool StartPage() override {
    calls.push_back("StartPage");
    return !failStartPage;
  }
  bool DrawImage(const ImageDescriptor& image, const DeviceRect& rect, StretchMode mode,
                 const std::vector<uint8_t>* jpeg) override {
    calls.push_back("DrawImage");
    drawnRect = rect;
    drawnMode = mode;
    drawnJpeg = jpeg;
    drawnWidth = image.endX - image.startX + 1;
    drawnHeight = image.endY - image.startY + 1;
    drawnRow.clear();
    // The depth is part of the loop condition, so images other than 1-bit leave drawnRow empty;
    // GetPixelValue takes a non-const descriptor, hence the cast.
    for (uint32_t x = 0; x < drawnWidth && image.bitmapInfo->biBitCount == 1; ++x) {
      drawnRow.push_back(GetPixelValue(const_cast<ImageDescriptor*>(&image), x, 0));
    }
    return true;
  }
  bool EndPage() override {
    calls.push_back("EndPage");
    return true;
  }
  bool EndDocument() override {
    calls.push_back("EndDocument");
    return !failEndDocument;
  }
  void AbortDocument() override { calls.push_back("AbortDocument"); }

  std::vector<std::string> calls;
  std::vector<std::string> names;
  bool failStartDocument = false;
  bool failStartPage = false;
  bool failEndDocument = false;
  DeviceRect drawnRect{};
  StretchMode drawnMode = StretchMode::ColorOnColor;
  const std::vector<uint8_t>* drawnJpeg = nullptr;
  uint32_t drawnWidth = 0, drawnHeight = 0;
  std::vector<int> drawnRow;  // the top row of a drawn 1-bit image

 private:
  int dpi_, width_, height_;
};

// Owns one descriptor: zeroed and allocated when built, freed when destroyed; a failed allocation
// becomes a test failure instead of an exception.
class Image {
 public:
  Image(uint32_t width, uint32_t height, int bits) {
    ZeroDescriptor(&image);
    EXPECT_EQ(AllocImage(&image, width, height, bits), IMG_OK);
  }
  ~Image() { FreeImage(&image); }
  ImageDescriptor image;
};

// A complete job: the calls PrintImage makes, in this order, when nothing fails.
const std::vector<std::string> kWholeJob = {"StartDocument", "StartPage", "DrawImage", "EndPage",
                                            "EndDocument"};

TEST(PrintImage, RectangleInThousandthsBecomesDevicePixels) {
  // 600 dpi: (500, 500, 7999, 10499) is x 300, y 300, 4500 x 6000 pixels.
  RecordingDevice device(600, 4800, 6600);
  Image page(100, 100, 24);
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8};
  ASSERT_EQ(
      PrintImage("Vellomar", &device, 0, &page.image, {500, 500, 7999, 10499}, 0, nullptr, &jpeg),
      IMG_OK);
  EXPECT_EQ(device.calls, kWholeJob);
  EXPECT_EQ(device.names, std::vector<std::string>{"Vellomar"});
  EXPECT_EQ(device.drawnRect.x, 300);
  EXPECT_EQ(device.drawnRect.y, 300);
  EXPECT_EQ(device.drawnRect.width, 4500);
  EXPECT_EQ(device.drawnRect.height, 6000);
  // Colour pages go to the device as they are, with their JPEG data.
  EXPECT_EQ(device.drawnMode, StretchMode::ColorOnColor);
  EXPECT_EQ(device.drawnWidth, 100u);
  // The JPEG data must reach the device as the very vector passed in, compared by address.
  EXPECT_EQ(device.drawnJpeg, &jpeg);
}

TEST(PrintImage, RectanglesThatDoNotFitStartNoJob) {
  const struct {
    const char* what;
    ImageRect rect;
    int minimumSize;
  } cases[] = {
      {"wider than the printable area", {0, 0, 8001, 1000}, 0},  // 4801 pixels of 4800
      {"taller than the printable area", {0, 0, 1000, 11001}, 0},
      {"beyond the right edge", {100, 0, 8100, 1000}, 0},
      {"empty", {1000, 1000, 999, 2000}, 0},
      {"less than a pixel", {0, 0, 0, 0}, 0},
      {"below the minimum size", {0, 0, 999, 999}, 601},
      {"left of the printable area", {-1000, 0, 999, 999}, 0},
  };
  // Each case gets a fresh device and must fail with -1 before StartDocument, so no call is
  // logged. At 600 dpi a thousandth is 0.6 device pixels: 0 to 999 is 1000 thousandths or 600
  // pixels, below a minimum of 601, and 0 to 0 is 0.6 of a pixel.
  for (const auto& c : cases) {
    RecordingDevice device(600, 4800, 6600);
    Image page(10, 10, 8);
    EXPECT_EQ(PrintImage("Vellomar", &device, 0, &page.image, c.rect, c.minimumSize, nullptr), -1)
        << c.what;
    EXPECT_TRUE(device.calls.empty()) << c.what;
  }
  // The whole printable area fits exactly.
  RecordingDevice device(600, 4800, 6600);
  Image page(10, 10, 8);
  // 0 to 7999 by 0 to 10999 is 8000 by 11000 thousandths, 4800 by 6600 pixels at 600 dpi: exactly
  // the printable size, and not below the minimum of 600.
  EXPECT_EQ(PrintImage("Vellomar", &device, 0, &page.image, {0, 0, 7999, 10999}, 600, nullptr),
            IMG_OK);
}

TEST(PrintImage, InvalidImagesStartNoJob) {
  RecordingDevice device(300, 2400, 3300);
  Image deep(10, 10, 16);
  EXPECT_EQ(PrintImage("Vellomar", &device, 0, &deep.image, {0, 0, 999, 999}, 0, nullptr),
            IMG_E_BPP);
  ImageDescriptor empty;
  ZeroDescriptor(&empty);
  // A zeroed descriptor has no pixels and must give some error; after both refusals the shared
  // device still has no call.
  EXPECT_NE(PrintImage("Vellomar", &device, 0, &empty, {0, 0, 999, 999}, 0, nullptr), IMG_OK);
  EXPECT_TRUE(device.calls.empty());
}

TEST(PrintImage, JobNameIsTheTitleCutTo79Characters) {
  RecordingDevice device(300, 2400, 3300);
  Image page(10, 10, 8);
  const std::string title(100, 'T');
  ASSERT_EQ(PrintImage(title, &device, 0, &page.image, {0, 0, 999, 999}, 0, nullptr), IMG_OK);
  ASSERT_EQ(device.names.size(), 1u);
  // The 100-character title reaches StartDocument as its first 79 characters.
  EXPECT_EQ(device.names[0], std::string(79, 'T'));
}

TEST(PrintImage, FailuresOfTheJob) {
  Image page(10, 10, 8);
  {
    RecordingDevice device(300, 2400, 3300);
    // A failed StartDocument ends the job at once, with no AbortDocument, since no document was
    // opened.
    device.failStartDocument = true;
    EXPECT_EQ(PrintImage("V", &device, 0, &page.image, {0, 0, 999, 999}, 0, nullptr),
              IMG_E_PRINT_JOB);
    EXPECT_EQ(device.calls, std::vector<std::string>{"StartDocument"});
  }
  {
    RecordingDevice device(300, 2400, 3300);
    device.failStartPage = true;
    EXPECT_EQ(PrintImage("V", &device, 0, &page.image, {0, 0, 999, 999}, 0, nullptr),
              IMG_E_PRINT_JOB);
    // Once the document is open, a failing StartPage is followed by AbortDocument.
    EXPECT_EQ(device.calls,
              (std::vector<std::string>{"StartDocument", "StartPage", "AbortDocument"}));
  }
  {
    // A job the printer did not take is no success.
    RecordingDevice device(300, 2400, 3300);
    device.failEndDocument = true;
    EXPECT_EQ(PrintImage("V", &device, 0, &page.image, {0, 0, 999, 999}, 0, nullptr),
              IMG_E_PRINT_JOB);
    EXPECT_EQ(device.calls, kWholeJob);
  }
}

TEST(PrintImage, CallbackCancelsTheJob) {
  Image page(10, 10, 8);
  RecordingDevice device(300, 2400, 3300);
  std::vector<int> progress;
  // The callback runs once, with 0, after StartPage and before drawing; a non-zero return cancels
  // and aborts the document, while 0 lets the job run on to EndDocument.
  const PrintProgressCallback cancel = [&](int count) {
    progress.push_back(count);
    return 1;
  };
  EXPECT_EQ(PrintImage("V", &device, 0, &page.image, {0, 0, 999, 999}, 0, cancel),
            IMG_E_PRINT_CANCELLED);
  EXPECT_EQ(device.calls,
            (std::vector<std::string>{"StartDocument", "StartPage", "AbortDocument"}));
  EXPECT_EQ(progress, std::vector<int>{0});

  RecordingDevice printed(300, 2400, 3300);
  const PrintProgressCallback carryOn = [](int) { return 0; };
  EXPECT_EQ(PrintImage("V", &printed, 0, &page.image, {0, 0, 999, 999}, 0, carryOn), IMG_OK);
  EXPECT_EQ(printed.calls, kWholeJob);
}

// Sets pixel x of row 0 of a 1-bit image to black (index 0 of AllocImage's table).
void Blacken(ImageDescriptor& image, uint32_t x) {
  // Rows are stored bottom-up, so row 0 starts at bytesPerRow × (biHeight - 1); pixel x is bit 7 -
  // x % 8 of byte x / 8, so pixel 29 clears 0x04 in byte 3.
  uint8_t* top = image.buffer + size_t{image.bytesPerRow} * (image.bitmapInfo->biHeight - 1);
  top[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
}

TEST(PrintImage, BlackAndWhitePagesAreReducedBlackWinning) {
  // 30 pixels onto 10 device pixels (1000 thousandths at 10 dpi): three source pixels per
  // device pixel; one black pixel anywhere in a group makes the device pixel black.
  Image page(30, 1, 1);
  // Every bit set: all 30 pixels start at index 1, white.
  std::fill(page.image.buffer, page.image.buffer + page.image.bytesPerRow, 0xFF);
  for (uint32_t x : {0u, 4u, 8u, 29u}) {
    Blacken(page.image, x);
  }
  RecordingDevice device(10, 100, 100);
  ASSERT_EQ(PrintImage("V", &device, 0, &page.image, {0, 0, 999, 99}, 0, nullptr), IMG_OK);
  EXPECT_EQ(device.drawnMode, StretchMode::BlackOnWhite);
  ASSERT_EQ(device.drawnWidth, 10u);
  EXPECT_EQ(device.drawnHeight, 1u);
  // Groups are pixels 0 to 2, 3 to 5 and so on: pixels 0, 4 and 8 blacken groups 0, 1 and 2, and
  // pixel 29 blackens group 9, giving 0 for black there and 1 for white elsewhere.
  EXPECT_EQ(device.drawnRow, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1, 1, 0}));
}

TEST(PrintImage, BlackWinsWhateverIndexIsBlack) {
  // A table with white at index 0: black is index 1 and still wins.
  Image page(4, 1, 1);
  // Table entries are four bytes: entry 0 gets 255 in its first three bytes, white, and entry 1
  // gets 0, black.
  page.image.palette[0] = page.image.palette[1] = page.image.palette[2] = 255;
  page.image.palette[4] = page.image.palette[5] = page.image.palette[6] = 0;
  // Bit 0x10 is pixel 3 of the only row; pixels 0 to 2 stay at index 0, here white.
  page.image.buffer[0] = 0x10;  // pixel 3 black
  RecordingDevice device(2, 100, 100);
  // At 2 dpi the 1000 thousandths are 2 device pixels of two source pixels each: pixels 0 and 1
  // give white, index 0, and pixels 2 and 3 give black, index 1.
  ASSERT_EQ(PrintImage("V", &device, 0, &page.image, {0, 0, 999, 499}, 0, nullptr), IMG_OK);
  EXPECT_EQ(device.drawnRow, (std::vector<int>{0, 1}));
}

TEST(PrintImage, OneJobAtATime) {
  // Two threads print on one device; the lock keeps their job calls from interleaving.
  class Overlaps : public RecordingDevice {
   public:
    Overlaps() : RecordingDevice(300, 2400, 3300) {}
    bool StartDocument(const std::string&) override {
      // exchange returns the previous value: true means another thread's document was still open,
      // so two jobs overlapped.
      if (open.exchange(true)) {
        overlapped = true;
      }
      return true;
    }
    bool DrawImage(const ImageDescriptor&, const DeviceRect&, StretchMode,
                   const std::vector<uint8_t>*) override {
      // Yielding mid-job widens the window in which an unlocked second job could start.
      std::this_thread::yield();
      return true;
    }
    bool StartPage() override { return true; }
    bool EndPage() override { return true; }
    bool EndDocument() override {
      // Cleared only at the end of a job, so the next StartDocument sees whether this one
      // finished.
      open = false;
      return true;
    }
    std::atomic<bool> open{false};
    std::atomic<bool> overlapped{false};
  } device;
  const auto printMany = [&device] {
    Image page(50, 50, 8);
    // 300 jobs per thread; the result of each is not checked, only the overlap flag.
    for (int i = 0; i < 300; ++i) {
      PrintImage("V", &device, 0, &page.image, {0, 0, 99, 99}, 0, nullptr);
    }
  };
  std::thread a(printMany), b(printMany);
  a.join();
  b.join();
  EXPECT_FALSE(device.overlapped);
}

TEST(PrintImage, HalftoneModesAreNotBuilt) {
  RecordingDevice device(300, 2400, 3300);
  Image page(10, 10, 8);
  // A mode argument of 1 is refused with IMG_E_VALUE before any call reaches the device.
  EXPECT_EQ(PrintImage("V", &device, 1, &page.image, {0, 0, 999, 999}, 0, nullptr), IMG_E_VALUE);
  EXPECT_TRUE(device.calls.empty());
}

}  // namespace
}  // namespace vlm::imaging
