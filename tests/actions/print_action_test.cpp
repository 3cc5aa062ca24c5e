// The print action: the target rectangle from the printer's printable area, one job per page on
// a real cupsd (each spooled document read back by qpdf), a printer that is gone, a run without
// pages, grey pages printed from their page files when no JPEG copies exist, and jobs refused.
#include "actions/print_action.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "imaging/imaging.h"
#include "tests/actions/actions_test_support.h"
#include "tests/platform/printer/cups_server_support.h"

namespace vlm::testing {
namespace {

namespace img = vlm::imaging;

// Counts the entries of the debug log that start with `prefix`.
int CountLines(const std::vector<std::string>& lines, const std::string& prefix) {
  // Matches by prefix, because debug lines carry further detail after their fixed text.
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Records what the print action does instead of printing: it reports 600 dpi and 4800 x 6600
// printable pixels. It logs each document started, its page count, every rectangle drawn, and
// whether the document ended, into the fixture's jobs vector. jobs must be set before any document
// call. StartPage, DrawImage and EndDocument act on the last job, so StartDocument must come
// first.
class RecordingPrinter : public img::PrintDevice {
 public:
  struct Job {
    std::string name;
    int pages = 0;
    std::vector<img::DeviceRect> drawn;
    bool ended = false;
  };
  int HorizontalResolution() const override { return 600; }
  int VerticalResolution() const override { return 600; }
  int PrintableWidth() const override { return 4800; }
  int PrintableHeight() const override { return 6600; }
  // Each StartDocument appends a fresh Job, so a run that starts one document per page yields one
  // Job per page.
  bool StartDocument(const std::string& name) override {
    jobs->push_back(Job{name, 0, {}, false});
    return true;
  }
  bool StartPage() override {
    ++jobs->back().pages;
    return true;
  }
  bool DrawImage(const img::ImageDescriptor&, const img::DeviceRect& rect, img::StretchMode,
                 const std::vector<uint8_t>*) override {
    jobs->back().drawn.push_back(rect);
    return true;
  }
  bool EndPage() override { return true; }
  bool EndDocument() override {
    jobs->back().ended = true;
    return true;
  }
  // An aborted document keeps its Job entry with ended still false.
  void AbortDocument() override {}
  std::vector<Job>* jobs = nullptr;
};

class PrintActionTest : public DocumentTest {
 protected:
  PrintActionTest() {
    action.SetActionType(1);
    action.SetPrinterName("office");
  }

  // Returns an opener that records each requested printer name in opened, and hands back a
  // RecordingPrinter tied to this fixture's jobs; the error out-parameter is left untouched.
  PrintDeviceOpener Recorder() {
    return [this](const std::string& name, std::string*) -> std::unique_ptr<img::PrintDevice> {
      opened.push_back(name);
      auto device = std::make_unique<RecordingPrinter>();
      device->jobs = &jobs;
      return device;
    };
  }

  // Starts a private cupsd and adds a queue named "office", matching the printer name from the
  // constructor; the ASSERTs stop the test if either step fails.
  void StartCups() {
    std::string error;
    server = CupsServer::Start(&error);
    ASSERT_NE(server, nullptr) << error;
    ASSERT_EQ(server->AddQueue("office"), "");
  }

  // Builds page n's JPEG copy from its page file at quality 90; the image is first allocated to
  // the width, height and bit depth of pages[n - 1].
  void AddJpegCopy(int n) {
    img::ImageDescriptor image;
    img::ZeroDescriptor(&image);
    const Pixels& p = pages[n - 1];
    ASSERT_EQ(img::AllocImage(&image, p.width, p.height, p.bits), img::IMG_OK);
    ASSERT_EQ(img::LoadTiff(PageFile(n).c_str(), &image), img::IMG_OK);
    ASSERT_EQ(img::SaveJpeg(PageJpeg(n).c_str(), &image, 90), img::IMG_OK);
    img::FreeImage(&image);
  }

  // Defaults to the real CUPS opener; tests that need no print server pass Recorder() instead.
  int Run(int scanType, const PrintDeviceOpener& open = OpenCupsPrinter) {
    ActionContext context = Context();
    return RunPrintAction(context, scanType, open);
  }

  // Pages of every spooled document, as qpdf counts them.
  std::vector<int> SpooledPageCounts() {
    std::vector<int> counts;
    for (const std::string& document : server->SpooledDocuments()) {
      counts.push_back(PdfPageCount(document));
    }
    return counts;
  }

  std::vector<std::string> opened;
  std::vector<RecordingPrinter::Job> jobs;
  std::unique_ptr<CupsServer> server;
};

TEST_F(PrintActionTest, TargetRectangleIsThePrintableArea) {
  // 600 x 600 dpi with 4800 x 6600 printable pixels: (0, 0, 8000, 11000) thousandths.
  for (int i = 0; i < 3; ++i) {
    AddPage(BusyPage(1, 200, 300, i));
  }
  ASSERT_EQ(Run(0, Recorder()), 1);
  EXPECT_EQ(opened, std::vector<std::string>{"office"});
  EXPECT_EQ(ui.activityStatus, "Printing document");
  const std::vector<std::string> debug = Debug();
  EXPECT_EQ(CountLines(debug, "Printing document to office"), 1);
  EXPECT_EQ(CountLines(debug,
                       "X resolution = 600, Y resolution = 600, width = 8000, "
                       "height = 11000"),
            1);
  // One "Printimage returned 0" line is logged per page.
  EXPECT_EQ(CountLines(debug, "Printimage returned 0"), 3);
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& job : jobs) {
    EXPECT_EQ(job.name, "Vellomar");
    EXPECT_EQ(job.pages, 1);
    EXPECT_TRUE(job.ended);
    ASSERT_EQ(job.drawn.size(), 1u);
    // 8001 x 11001 thousandths at 600 dpi, within the 4800 x 6600 pixels.
    EXPECT_EQ(job.drawn[0].x, 0);
    EXPECT_EQ(job.drawn[0].y, 0);
    EXPECT_EQ(job.drawn[0].width, 4800);
    EXPECT_EQ(job.drawn[0].height, 6600);
  }
}

// With no pages, the printer is still opened once, but no document is started.
TEST_F(PrintActionTest, RunWithoutPagesStillOpensThePrinterAndSucceeds) {
  EXPECT_EQ(Run(0, Recorder()), 1);
  EXPECT_EQ(opened, std::vector<std::string>{"office"});
  EXPECT_TRUE(jobs.empty());
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(PrintActionTest, ThreeBlackAndWhitePagesAreThreeOnePageJobs) {
  StartCups();
  for (int i = 0; i < 3; ++i) {
    AddPage(BusyPage(1, 600, 800, i));
  }
  ASSERT_EQ(Run(0), 1);
  ASSERT_TRUE(server->WaitUntilIdle());
  // Each page is spooled as its own job, and all jobs carry the same title.
  EXPECT_EQ(server->JobTitles(), (std::vector<std::string>{"Vellomar", "Vellomar", "Vellomar"}));
  EXPECT_EQ(SpooledPageCounts(), (std::vector<int>{1, 1, 1}));
  for (const std::string& document : server->SpooledDocuments()) {
    // Black-and-white pages reach the spool as CCITT-coded images.
    EXPECT_EQ(PdfImageEncodings(document), std::vector<std::string>{"ccitt"});
  }
  EXPECT_EQ(CountLines(Debug(), "Printimage returned 0"), 3);
  // The resolution and area line comes from the cupsd queue and is logged once per run, not once
  // per page.
  EXPECT_EQ(CountLines(Debug(),
                       "X resolution = 300, Y resolution = 300, width = 8166, "
                       "height = 10666"),
            1);
}

// Opening an unknown queue fails, so the action stops before loading any page: no "Loading image"
// line appears and no job exists.
TEST_F(PrintActionTest, PrinterThatIsGoneFailsBeforeAnyPageIsRead) {
  StartCups();
  action.SetPrinterName("gone");
  AddPage(BusyPage(1, 60, 80, 1));
  EXPECT_EQ(Run(0), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "Couldn't create printer device context");
  EXPECT_EQ(ui.messages[0].icon, MessageIcon::Warning);
  EXPECT_TRUE(DebugHas("Couldn't create printer device context!"));
  EXPECT_EQ(CountLines(Debug(), "Loading image"), 0);
  EXPECT_TRUE(server->Jobs().empty());
}

TEST_F(PrintActionTest, GreyPagesWithoutJpegCopiesArePrintedFromTheirPageFiles) {
  StartCups();
  AddPage(SmoothPage(8, 300, 400));
  AddPage(SmoothPage(24, 300, 400));
  // Only page 2 gets a JPEG copy, so page 1 must be read from its TIFF page file.
  AddJpegCopy(2);
  ASSERT_EQ(Run(1), 1);
  ASSERT_TRUE(server->WaitUntilIdle());
  const std::vector<std::string> debug = Debug();
  EXPECT_EQ(CountLines(debug, "Loading image 1 from " + PageFile(1)), 1);
  EXPECT_EQ(CountLines(debug, "Loading image 2 from " + PageJpeg(2)), 1);
  EXPECT_EQ(CountLines(debug, "Printimage returned 0"), 2);
  ASSERT_EQ(SpooledPageCounts(), (std::vector<int>{1, 1}));
  // The JPEG copy goes to the printer as it is; the page file is coded losslessly.
  const std::vector<std::string> spooled = server->SpooledDocuments();
  // Spooled documents follow page order: page 1 from its page file, page 2 from its JPEG copy.
  EXPECT_EQ(PdfImageEncodings(spooled[0]), std::vector<std::string>{"image"});
  EXPECT_EQ(PdfImageEncodings(spooled[1]), std::vector<std::string>{"jpeg"});
}

TEST_F(PrintActionTest, UnreadablePageEndsTheAction) {
  AddPage(BusyPage(1, 60, 80, 1));
  AddPage(BusyPage(1, 60, 80, 2));
  // Overwrites page 2's file with text, so its load fails after page 1 has already printed.
  std::ofstream(PageFile(2), std::ios::trunc) << "not a TIFF file";
  EXPECT_EQ(Run(0, Recorder()), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  const std::string expected = "Error -6 while loading image 2 from temporary file " + PageFile(2);
  EXPECT_EQ(ui.messages[0].text, expected);
  EXPECT_TRUE(DebugHas(expected));
  // The activity bar is hidden after the failure.
  EXPECT_FALSE(ui.activityVisible);
  EXPECT_EQ(jobs.size(), 1u);  // the page before stays printed
}

TEST_F(PrintActionTest, RefusedJobsAreReportedAfterEveryPageWasTried) {
  StartCups();
  ASSERT_EQ(server->AddQueue("stopped"), "");
  // The queue both rejects and is disabled, so every job submission fails.
  ASSERT_EQ(server->Client("cupsreject stopped && cupsdisable stopped"), 0);
  action.SetPrinterName("stopped");
  AddPage(BusyPage(1, 60, 80, 1));
  AddPage(BusyPage(1, 60, 80, 2));
  EXPECT_EQ(Run(0), 0);
  // Both pages are still tried, each logging the same failure code, and a single message names the
  // first failed page.
  EXPECT_EQ(CountLines(Debug(), "Printimage returned -18"), 2);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text.rfind("Error -18 while printing image 1 on printer stopped", 0), 0u)
      << ui.messages[0].text;
}

}  // namespace
}  // namespace vlm::testing
