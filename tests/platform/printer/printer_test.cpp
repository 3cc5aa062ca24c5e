// The printer stand-in against a real cupsd: the printer queries, the device's resolution and
// printable area, and pages printed through the generic PostScript driver's whole filter chain,
// rendered by Ghostscript to see where the image landed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "imaging/imaging.h"
#include "platform/printer/printer_device.h"
#include "platform/printer/printers.h"
#include "tests/platform/printer/cups_server_support.h"
#include "tests/support/command.h"

namespace vlm {
namespace {

namespace img = vlm::imaging;
namespace fs = std::filesystem;
using testing::CupsServer;
using testing::RenderedPage;

class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = Home();
    ASSERT_FALSE(home_.empty());
    std::string error;
    server_ = CupsServer::Start(&error);
    ASSERT_NE(server_, nullptr) << error;
    // Queues of the generic PostScript driver: Letter by default, one on Legal, one on A4, and
    // one that takes no jobs.
    ASSERT_EQ(server_->AddQueue("office"), "");
    ASSERT_EQ(server_->AddQueue("legal", {"media-default=na_legal_8.5x14in", "PageSize=Legal"}),
              "");
    ASSERT_EQ(server_->AddQueue("europe", {"media-default=iso_a4_210x297mm", "PageSize=A4"}), "");
    ASSERT_EQ(server_->AddQueue("stopped"), "");
    ASSERT_EQ(server_->Client("cupsreject stopped && cupsdisable stopped"), 0);
    ::unsetenv("CUPS_DEFAULT");
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
  }

  void TearDown() override {
    server_.reset();
    std::error_code ignored;
    fs::remove(home_ + "/.cups/lpoptions", ignored);
  }

  // libcups reads HOME once per process, at its first use: every test of the program shares
  // one home folder, made before the first server starts and removed at exit.
  static std::string Home() {
    static const std::string home = [] {
      std::string path = (fs::temp_directory_path() / "vlm-printer-home-XXXXXX").string();
      if (::mkdtemp(path.data()) == nullptr) {
        return std::string();
      }
      fs::create_directories(path + "/.cups");
      ::setenv("HOME", path.c_str(), 1);
      static std::string removed;
      removed = path;
      std::atexit([] {
        std::error_code ignored;
        fs::remove_all(removed, ignored);
      });
      return path;
    }();
    return home;
  }

  std::unique_ptr<CupsServer> server_;
  std::string home_;
};

TEST_F(PrinterTest, ListsTheDestinationsSorted) {
  EXPECT_EQ(printer::ListPrinters(),
            (std::vector<std::string>{"europe", "legal", "office", "stopped"}));
}

TEST_F(PrinterTest, PaperSizeOfTheDefaultMedia) {
  const struct {
    const char* printer;
    int paper;
  } cases[] = {{"office", 1}, {"legal", 5}, {"europe", 9}, {"no-such-printer", 0}, {"", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(printer::PaperSizeOf(c.printer), c.paper) << c.printer;
  }
}

TEST_F(PrinterTest, DefaultPrinterFromTheEnvironmentTheUserAndTheServer) {
  EXPECT_EQ(printer::DefaultPrinter(), std::nullopt);
  ASSERT_EQ(server_->Client("lpadmin -d office"), 0);
  EXPECT_EQ(printer::DefaultPrinter(), "office");
  std::ofstream(home_ + "/.cups/lpoptions") << "Default legal\n";
  EXPECT_EQ(printer::DefaultPrinter(), "legal");
  ::setenv("CUPS_DEFAULT", "europe", 1);
  EXPECT_EQ(printer::DefaultPrinter(), "europe");
  // A name that is no destination is passed over.
  ::setenv("CUPS_DEFAULT", "gone", 1);
  EXPECT_EQ(printer::DefaultPrinter(), "legal");
}

TEST_F(PrinterTest, DeviceHasTheResolutionAndPrintableAreaOfItsDefaultMedia) {
  // The generic driver prints at 300 dpi with 12-point margins: its ImageableArea of Letter is
  // "12 12 600 780" and of Legal "12 12 600 996" (points), 588 x 768 and 588 x 984 points.
  const struct {
    const char* printer;
    int width;
    int height;
  } cases[] = {{"office", 2450, 3200}, {"legal", 2450, 4100}};
  for (const auto& c : cases) {
    std::string error;
    auto device = printer::PrinterDevice::Open(c.printer, &error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(device->HorizontalResolution(), 300);
    EXPECT_EQ(device->VerticalResolution(), 300);
    EXPECT_EQ(device->PrintableWidth(), c.width) << c.printer;
    EXPECT_EQ(device->PrintableHeight(), c.height) << c.printer;
  }
  std::string error;
  EXPECT_EQ(printer::PrinterDevice::Open("no-such-printer", &error), nullptr);
  EXPECT_NE(error.find("no-such-printer"), std::string::npos) << error;
}

class ImageOwner {
 public:
  ImageOwner(uint32_t width, uint32_t height, int bits) {
    img::ZeroDescriptor(&image);
    EXPECT_EQ(img::AllocImage(&image, width, height, bits), img::IMG_OK);
  }
  ~ImageOwner() { img::FreeImage(&image); }
  img::ImageDescriptor image;
};

// A page's place on the paper: the 12-point (50-pixel) margin plus the device rectangle.
constexpr int kMargin = 50;

TEST_F(PrinterTest, ColourPageLandsAtItsRectangle) {
  // A black 24-bit page passed through as JPEG data, printed into (1000, 2000, 3999, 5999)
  // thousandths: 300, 600, 900 x 1200 device pixels at 300 dpi.
  ImageOwner page(640, 480, 24);
  const std::string jpegPath = server_->folder() + "/page.jpg";
  ASSERT_EQ(img::SaveJpeg(jpegPath.c_str(), &page.image, 90), img::IMG_OK);
  std::ifstream in(jpegPath, std::ios::binary);
  const std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  std::string error;
  auto device = printer::PrinterDevice::Open("office", &error);
  ASSERT_NE(device, nullptr) << error;
  ASSERT_EQ(img::PrintImage("Colour page", device.get(), 0, &page.image, {1000, 2000, 3999, 5999},
                            0, nullptr, &jpeg),
            img::IMG_OK)
      << device->error();
  ASSERT_TRUE(server_->WaitUntilIdle());
  RenderedPage rendered;
  ASSERT_EQ(testing::RenderWithGhostscript(server_->OutputFile("office"), 300, rendered), "");
  EXPECT_EQ(rendered.width, 2550);  // Letter at 300 dpi
  EXPECT_EQ(rendered.height, 3300);
  const RenderedPage::Box box = rendered.DarkBox();
  EXPECT_NEAR(box.left, kMargin + 300, 1);
  EXPECT_NEAR(box.top, kMargin + 600, 1);
  EXPECT_NEAR(box.right - box.left + 1, 900, 2);
  EXPECT_NEAR(box.bottom - box.top + 1, 1200, 2);
  // The JPEG data went into the job as it was.
  const std::vector<std::string> spooled = server_->SpooledDocuments();
  ASSERT_EQ(spooled.size(), 1u);
  std::ifstream spool(spooled[0], std::ios::binary);
  const std::string pdf((std::istreambuf_iterator<char>(spool)), std::istreambuf_iterator<char>());
  EXPECT_NE(pdf.find("/DCTDecode"), std::string::npos);
  EXPECT_NE(pdf.find(std::string(jpeg.begin(), jpeg.begin() + 64)), std::string::npos);
}

TEST_F(PrinterTest, ThinLinesOfAReducedBlackAndWhitePageSurvive) {
  // A 1-bit page of 2480 x 3300 pixels with a one-pixel black line in every 31st column and
  // every 29th row, reduced onto the full printable width of 2450 pixels (8166 thousandths).
  const uint32_t width = 2480, height = 3000;
  ImageOwner page(width, height, 1);
  img::ImageDescriptor& image = page.image;
  // AllocImage gives 1-bit images black at index 0: start white, draw the lines in black.
  std::fill(image.buffer, image.buffer + size_t{image.bytesPerRow} * height, 0xFF);
  const auto setBlack = [&](uint32_t x, uint32_t y) {
    uint8_t* row = image.buffer + size_t{height - 1 - y} * image.bytesPerRow;
    row[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
  };
  int columns = 0, rows = 0;
  for (uint32_t x = 15; x < width; x += 31, ++columns) {
    for (uint32_t y = 0; y < height; ++y)
      setBlack(x, y);
  }
  for (uint32_t y = 14; y < height; y += 29, ++rows) {
    for (uint32_t x = 0; x < width; ++x)
      setBlack(x, y);
  }
  std::string error;
  auto device = printer::PrinterDevice::Open("office", &error);
  ASSERT_NE(device, nullptr) << error;
  ASSERT_EQ(img::PrintImage("Lines", device.get(), 0, &image, {0, 0, 8166, 9666}, 0, nullptr),
            img::IMG_OK)
      << device->error();
  ASSERT_TRUE(server_->WaitUntilIdle());
  RenderedPage rendered;
  ASSERT_EQ(testing::RenderWithGhostscript(server_->OutputFile("office"), 300, rendered), "");
  // Count the dark runs across a row and down a column that lie between the lines.
  const auto countRuns = [&](bool across, int fixed, int from, int to) {
    int runs = 0;
    bool inRun = false;
    for (int i = from; i < to; ++i) {
      const bool dark = across ? rendered.Dark(i, fixed) : rendered.Dark(fixed, i);
      runs += dark && !inRun ? 1 : 0;
      inRun = dark;
    }
    return runs;
  };
  // Row 5 and column 5 of the page (inside the margin) hold no line.
  EXPECT_EQ(countRuns(true, kMargin + 5, kMargin, kMargin + 2450), columns);
  EXPECT_EQ(countRuns(false, kMargin + 5, kMargin, kMargin + 2900), rows);
}

TEST_F(PrinterTest, RawQueueGetsThePdfPageAsItIs) {
  // A queue without a driver knows no media; the page still goes, on the system's paper.
  ASSERT_EQ(server_->Client("lpadmin -p raw -E -v " +
                            testing::Quote("file://" + server_->OutputFile("raw"))),
            0);
  std::string error;
  auto device = printer::PrinterDevice::Open("raw", &error);
  ASSERT_NE(device, nullptr) << error;
  ImageOwner page(300, 300, 8);
  ASSERT_EQ(img::PrintImage("Raw", device.get(), 0, &page.image, {0, 0, 999, 999}, 0, nullptr),
            img::IMG_OK)
      << device->error();
  // What cupsd took is a sound one-page PDF (a raw queue's file device writes nothing).
  const std::vector<std::string> spooled = server_->SpooledDocuments();
  ASSERT_EQ(spooled.size(), 1u);
  const testing::CommandResult check = testing::Run("qpdf --check " + testing::Quote(spooled[0]));
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_NE(check.output.find("No syntax or stream encoding errors"), std::string::npos);
}

TEST_F(PrinterTest, QueueThatTakesNoJobsFailsTheJob) {
  ImageOwner page(100, 100, 8);
  std::string error;
  auto device = printer::PrinterDevice::Open("stopped", &error);
  ASSERT_NE(device, nullptr) << error;
  EXPECT_EQ(img::PrintImage("Refused", device.get(), 0, &page.image, {0, 0, 999, 999}, 0, nullptr),
            img::IMG_E_PRINT_JOB);
  EXPECT_FALSE(device->error().empty());
  EXPECT_TRUE(server_->Jobs().empty());
}

}  // namespace
}  // namespace vlm
