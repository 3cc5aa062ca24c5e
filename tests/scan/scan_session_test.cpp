/*
 * Tests ScanSession end to end against the SANE test and pnm backends, with a
 * RecordingUserInterface standing in for the window so posted tasks, messages and status lines can
 * be checked. The fixture points SANE_DEFAULT_DEVICE and TMPDIR at known values before any session
 * is used. It counts scan-finished calls, closing the control's session each time, and records
 * main-window close and enable calls. Each test builds a ProfileRecord, calls SetUp, then pumps
 * posted tasks with RunUntilFinished. It then reads the scratch log, the recorded messages and the
 * page files found through PageFilePath. Device faults are injected with a SaneShim, and the
 * no-scanner case runs in a death-test child because SANE reads its configuration once per
 * process.
 */
#include "scan/scan_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/scan/scan_test_support.h"
#include "tests/support/recording_user_interface.h"
#include "tests/support/sane_shim.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;
using scanner::ScannerControl;

// ok is true only once the first scanline has been read; bits holds bits per sample times samples
// per pixel, so an RGB page reads 24 and a grey one 8.
struct TiffPage {
  bool ok = false;
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, compression = 0, photometric = 0;
  std::vector<uint8_t> firstRow;
};

// What libtiff makes of a page file.
TiffPage ReadTiff(const std::string& path) {
  TiffPage page;
  // A null error handler keeps libtiff from printing while a test probes a file that may be
  // missing or partial.
  TIFFSetErrorHandler(nullptr);
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  // A file that cannot be opened gives a page with ok false and every size zero, which the
  // callers' ASSERT_TRUE(page.ok) catches.
  if (!tiff) {
    return page;
  }
  uint16_t samples = 1;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &page.width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &page.height);
  // The Defaulted form returns the TIFF default when a tag is absent, so a file without these tags
  // still yields usable numbers.
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &page.bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tiff, TIFFTAG_COMPRESSION, &page.compression);
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &page.photometric);
  // For example 8 bits times 3 samples gives 24, while a one-sample grey page stays at 8.
  page.bits = uint16_t(page.bits * samples);
  page.firstRow.resize(TIFFScanlineSize(tiff));
  // TIFFReadScanline returns 1 on success; only row 0 is read, which is enough for the
  // inverted-margin check.
  page.ok = TIFFReadScanline(tiff, page.firstRow.data(), 0) == 1;
  TIFFClose(tiff);
  return page;
}

// ScanType 1 and PageSize 2 are what the feeder test sees logged as pixel type 1 and A4, and
// Brightness 4 maps to 0 on a -100..100 range as the brightness test shows.
ProfileRecord Profile(std::string scanner) {
  ProfileRecord p;
  p.Scanner = std::move(scanner);
  p.ScanType = 1;
  p.Brightness = 4;
  p.PageSize = 2;
  p.Resolution = "50";
  return p;
}

class ScanSessionTest : public ::testing::Test {
 protected:
  ScanSessionTest() {
    setenv("SANE_DEFAULT_DEVICE", "test:0", 1);  // read when the control first looks for sources
    fs::create_directories(log.folder() / "tmp");
    // Page folders are made under TMPDIR, so pointing it at the scratch folder keeps page files
    // out of the real temporary folder and lets the feeder test check where they went.
    setenv("TMPDIR", (log.folder() / "tmp").c_str(), 1);
    // Closing the control's session when a scan finishes lets a test call SetUp again for its next
    // case.
    session.onScanFinished = [this] {
      ++finished;
      control.CloseSession();
    };
    session.closeMainWindow = [this] { ++closes; };
    session.enableMainWindow = [this](bool enable) { mainEnabled = enable; };
  }
  // Unsetting TMPDIR keeps this test's scratch folder from leaking into later tests.
  ~ScanSessionTest() override { unsetenv("TMPDIR"); }

  // Runs events until the scan-finished message has been handled.
  void RunUntilFinished() {
    // At most 500 waits of 100 ms each; the loop stops as soon as finished becomes nonzero.
    for (int i = 0; i < 500 && finished == 0; ++i) {
      ui.WaitAndRunPosted(100);
    }
    // Drains what was posted after the finish, so messages and status are recorded before the
    // assertions read them.
    ui.RunPosted();
  }

  // Matches whole log lines exactly, not substrings.
  bool Logged(const std::string& line) {
    auto entries = log.Entries();
    return std::find(entries.begin(), entries.end(), line) != entries.end();
  }

  std::vector<std::string> MessageTexts() {
    std::vector<std::string> texts;
    for (const auto& m : ui.messages) {
      texts.push_back(m.text);
    }
    return texts;
  }

  std::vector<int> StoredPages() {
    std::vector<int> pages;
    // Only page numbers 1 to 20 are looked for; every test here stores at most ten.
    for (int i = 1; i <= 20; ++i) {
      if (fs::exists(session.PageFilePath(i))) {
        pages.push_back(i);
      }
    }
    return pages;
  }

  // PNM files are written into the scratch folder and handed to the pnm backend through its
  // filename option.
  fs::path PnmFile(const char* name) { return log.folder() / name; }

  testing::ScratchLog log;
  testing::RecordingUserInterface ui;
  // A busy device is asked again for a short while only.
  ScannerControl control{[this](std::function<void()> task) { ui.PostToUiThread(std::move(task)); },
                         {},
                         {.busyRetry = std::chrono::milliseconds(300)}};
  // Members are built in declaration order, so ui exists before control's posting lambda and both
  // exist before the session that uses them.
  ScanSession session{control, ui};
  int finished = 0;
  int closes = 0;
  bool mainEnabled = true;
};

TEST_F(ScanSessionTest, ProbeNamesTheCurrentScanner) {
  // The probe reads SANE_DEFAULT_DEVICE set in the constructor, so it names test:0 without any
  // message.
  session.ProbeCurrentScanner();
  EXPECT_EQ(session.currentScannerName(), "frontend-tester (test:0)");
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(ScanSessionTest, FeederRunFollowsTheSetUpAndStoresEveryPageAsLzwTiff) {
  ProfileRecord profile = Profile("frontend-tester (test:1)");
  ASSERT_TRUE(session.SetUp(profile, "Daily scan"));
  // SetUp disables the main window while the scan runs.
  EXPECT_FALSE(mainEnabled);
  auto entries = log.Entries();
  // The run's first log lines must equal this list exactly and in order. 8268 x 11693 is 210 x 297
  // mm in thousandths of an inch (8.2677 and 11.693 inches).
  const std::vector<std::string> setUp = {
      "Scanning A4 format",
      "Scanrect: (0, 0, 8268, 11693)",
      "Current source was frontend-tester (test:0)",
      "Found 4 TWAIN sources:",
      "1: PNM file reader (pnm:0)",
      "2: PNM file reader (pnm:1)",
      "3: frontend-tester (test:0)",
      "4: frontend-tester (test:1)",
      "Current source now frontend-tester (test:1)",
      "Opened TWAIN session",
      "Setting current units to: 0",
      "Before: 0",
      "Setting pixel type to: 1",
      "After: numItems 3, default 1, value 1",
      "Setting X resolution to: 50",
      "Before: value 50, default 50, min 1, max 1200, step 1",
      "After: value 50, default 50, min 1, max 1200, step 1",
      "Setting Y resolution to: 50",
      "Before: value 50, default 50, min 1, max 1200, step 1",
      "After: value 50, default 50, min 1, max 1200, step 1",
      "Setting brightness",
      "Brightness capability not supported",
      "Setting duplex scanning to 0",
      "Image layout before: (0, 0, 3149, 3937)",
      "Setting image layout to: (0, 0, 8268, 11693)",
      "Image layout after: (0, 0, 8267, 11692)",  // whole millimetres on the device
      "Should use ADF",
      "Setting XferCount to: -1",
      "Start acquire",
  };
  // The log may hold more lines after these, from the scan itself.
  ASSERT_GE(entries.size(), setUp.size());
  EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + setUp.size()), setUp);
  EXPECT_EQ(ui.statusHistory,
            (std::vector<std::string>{"Setting up scanner... ",
                                      "Setting up scanner frontend-tester (test:1) ....",
                                      "Scanning from frontend-tester (test:1) ...."}));
  EXPECT_EQ(ui.activityProfile, "Daily scan");
  EXPECT_EQ(ui.activityAction, "Scan document");

  RunUntilFinished();
  EXPECT_EQ(finished, 1);
  // The test backend's feeder gives ten sheets; the counter ends one past the last stored page.
  EXPECT_EQ(session.pageCounter(), 11);
  EXPECT_EQ(StoredPages(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  TiffPage page = ReadTiff(session.PageFilePath(10));
  ASSERT_TRUE(page.ok);
  EXPECT_EQ(page.compression, COMPRESSION_LZW);
  EXPECT_EQ(page.bits, 8);
  // 8.2677 inches times 50 dpi is 413.4, so 413 columns; 11.693 times 50 is 584.6, so 584 rows,
  // logged as the inclusive range 0..412 by 0..583.
  EXPECT_EQ(page.width, 413u);  // 210 mm at 50 dpi
  EXPECT_EQ(page.height, 584u);
  EXPECT_TRUE(Logged("More images to scan"));
  EXPECT_TRUE(Logged("No more images to scan"));
  EXPECT_TRUE(Logged("Dimensions of scanned image: 0, 0, 412, 583"));
  EXPECT_TRUE(Logged("Saving image to " + session.PageFilePath(1)));
  EXPECT_TRUE(ui.messages.empty());

  // The page files live in a folder of this run that only we may enter.
  EXPECT_EQ(session.pagePrefix(), session.pageFolder() + "/CP");
  struct stat info {};
  ASSERT_EQ(stat(session.pageFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The page folder sits two levels below TMPDIR.
  EXPECT_EQ(fs::path(session.pageFolder()).parent_path().parent_path(), log.folder() / "tmp");
}

TEST_F(ScanSessionTest, ScannerWithoutFeederBrightnessDuplexOrNamedSourceStillScans) {
  fs::path file = PnmFile("grey.pgm");
  // A 60 x 40 grey ramp; since the default page size is used, the stored page keeps exactly the
  // file's size.
  testing::WritePnm(file, 60, 40, 1, [](uint32_t x, uint32_t) { return uint8_t(x * 4); });
  control.SetDeviceOptions({{"filename", file.string()}});
  ProfileRecord profile = Profile("PNM file reader (pnm:1)");
  profile.Duplex = 1;
  profile.DefaultPageSize = 1;  // the pnm reader has no scan area
  profile.Brightness = 1;
  ASSERT_TRUE(session.SetUp(profile, "Duplex"));
  // The duplex refusal is shown to the user with no icon, yet the scan still goes ahead.
  EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"Scanner doesn't support duplex mode!"}));
  EXPECT_EQ(ui.messages[0].icon, MessageIcon::None);
  // Brightness level 1 becomes -100, the bottom of pnm:1's range.
  for (const char* line :
       {"Setting brightness to: -100", "Scanner doesn't support duplex mode",
        "Using scanner's default page size", "No ADF found", "Could not switch on ADF"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  RunUntilFinished();
  EXPECT_EQ(finished, 1);
  ASSERT_EQ(StoredPages(), (std::vector<int>{1}));
  TiffPage page = ReadTiff(session.PageFilePath(1));
  EXPECT_EQ(page.width, 60u);
  EXPECT_EQ(page.height, 40u);

  // A profile whose scanner is gone scans with the current source.
  ScanSession* s = &session;
  finished = 0;
  ui.messages.clear();
  // The named scanner does not exist, so SetUp falls back to the current source, which the earlier
  // run left at pnm:1.
  ProfileRecord missing = Profile("Scanner that was unplugged");
  missing.DisableAdf = 1;
  missing.DefaultPageSize = 1;
  ASSERT_TRUE(s->SetUp(missing, "Missing")) << ::testing::PrintToString(MessageTexts());
  EXPECT_TRUE(Logged("Current source now PNM file reader (pnm:1)"));
  EXPECT_TRUE(Logged("Should not use ADF"));
  RunUntilFinished();
  EXPECT_EQ(finished, 1);
  // Page numbering starts again at 1 for each SetUp, so the second run's page is stored again as
  // page 1.
  EXPECT_EQ(StoredPages(), (std::vector<int>{1}));
}

TEST_F(ScanSessionTest, DuplexScanSaysHowTheScannerScansBothSides) {
  testing::SaneShim shim;
  // The shim gives the test backend a boolean option named duplex, which the log then names as the
  // way both sides are scanned.
  shim.DuplexOption("bool");
  ProfileRecord profile = Profile("frontend-tester (test:0)");
  profile.Duplex = 1;
  ASSERT_TRUE(session.SetUp(profile, "Both sides"));
  RunUntilFinished();
  EXPECT_TRUE(ui.messages.empty());
  for (const char* line : {"Duplex mode supported", "Both sides through option duplex"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  EXPECT_EQ(StoredPages().size(), 10u);
}

TEST_F(ScanSessionTest, BrightnessLevelsSpreadOverTheDeviceRange) {
  control.SetDeviceOptions({});
  ASSERT_EQ(control.PrepareSources(), scanner::kOk);
  // Source index 0 is pnm:0 in the order the feeder test logs.
  ASSERT_EQ(control.SelectSource(0), scanner::kOk);  // pnm:0, brightness -100..100
  ASSERT_EQ(control.OpenSession(), scanner::kOk);
  control.SelectCapability(scanner::kCapBrightness);
  std::vector<int> values;
  for (int level = 0; level <= 8; ++level) {
    values.push_back(session.BrightnessValue(level));
  }
  // Levels 1 to 7 spread from -100 to 100 with level 4 at 0; levels 0 and 8 fall outside and give
  // 0.
  EXPECT_EQ(values, (std::vector<int>{0, -100, -67, -34, 0, 32, 65, 100, 0}));
  // BrightnessValue reads the range of the selected capability; one with a single value gives 0
  // for any level.
  control.SelectCapability(scanner::kCapUnits);  // one value
  EXPECT_EQ(session.BrightnessValue(7), 0);
}

TEST_F(ScanSessionTest, GivenUpSetUpsTellWhyAndCloseInAutoRun) {
  fs::path file = PnmFile("grey.pgm");
  testing::WritePnm(file, 20, 20, 1, [](uint32_t, uint32_t) { return uint8_t(200); });
  struct Case {
    const char* what;
    ProfileRecord profile;
    std::string message;
    bool closes;
  };
  ProfileRecord badSize = Profile("frontend-tester (test:0)");
  badSize.PageSize = 5;
  // A zero width cannot be set on the device, so set-up gives up.
  badSize.CustomWidth = "0";
  badSize.CustomHeight = "11";
  // Longer than the test scanner's 432 mm of glass: refused, not cut to what fits.
  ProfileRecord beyondGlass = Profile("frontend-tester (test:0)");
  beyondGlass.PageSize = 5;
  beyondGlass.CustomWidth = "8.5";
  beyondGlass.CustomHeight = "18";
  ProfileRecord colourOnGrey = Profile("PNM file reader (pnm:0)");
  colourOnGrey.ScanType = 2;
  // In auto-run mode every case shows its one message, closes the main window once, re-enables it
  // and hides the activity display without reporting a finished scan.
  const Case cases[] = {
      {"page size", badSize, "Error: Scanner can't scan requested page size", true},
      {"page beyond the glass", beyondGlass, "Error: Scanner can't scan requested page size", true},
      {"pixel type", colourOnGrey,
       "Error while setting pixel type:\r\n3: Pixel type 2 is not supported by this scanner", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui.messages.clear();
    closes = 0;
    mainEnabled = true;
    control.SetDeviceOptions({{"filename", file.string()}});
    // The page cases clear the device options again so only the pixel-type case feeds the pnm
    // reader its file.
    if (std::string(c.what).rfind("page", 0) == 0) {
      control.SetDeviceOptions({});
    }
    session.autoRunMode = true;
    EXPECT_FALSE(session.SetUp(c.profile, "Auto"));
    // onScanFinished never runs when set-up gives up, so the test closes the control's session
    // itself before the next case.
    control.CloseSession();
    ui.RunPosted();
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{c.message});
    EXPECT_EQ(closes, c.closes ? 1 : 0);
    EXPECT_TRUE(mainEnabled);
    EXPECT_FALSE(ui.activityVisible);
    EXPECT_EQ(finished, 0);
  }
}

TEST_F(ScanSessionTest, ErrorReportShowsTheStepAndTheControlsReason) {
  control.PrepareSources();
  // Acquiring without an open session fails and leaves its reason in the control, which
  // ErrorReport then shows.
  ASSERT_NE(control.StartAcquire(), scanner::kOk);  // no session
  mainEnabled = false;
  ui.activityVisible = true;
  session.ErrorReport(scanner::kControlFailure);
  EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"2: No scanner session is open"}));
  EXPECT_TRUE(Logged("2: No scanner session is open"));
  EXPECT_TRUE(mainEnabled);
  EXPECT_FALSE(ui.activityVisible);

  // Another code comes with its own description, the first line feed made a blank.
  ui.messages.clear();
  // The low part of the code gives the 7 prefix, and the control's earlier reason still leads the
  // message, joined by CRLF.
  session.ErrorReport(int32_t(0x80040007u), "Bad\nthing\nhappened");
  EXPECT_EQ(ui.messages.back().text, "2: No scanner session is open\r\n7: Bad thing\nhappened");

  // "Source or Source Manager" ends the scan quietly and lets the actions run.
  ui.messages.clear();
  // Code 5 with this text shows no message, only logs it, and the posted finish is counted once.
  session.ErrorReport(int32_t(0x80040005u), "Source or Source Manager reported a failure");
  ui.RunPosted();
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_TRUE(Logged("Error 5!"));
  EXPECT_EQ(finished, 1);
}

TEST_F(ScanSessionTest, BlankPagesAreDroppedOnlyInDuplexRunsThatAskForIt) {
  struct Case {
    const char* what;
    int duplex, dropBlank;
    std::vector<int> pages;
  };
  const Case cases[] = {
      {"duplex and drop: all ten blank pages go", 1, 1, {}},
      {"drop without duplex: kept", 0, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    finished = 0;
    // The test backend then gives ten solid white sheets.
    control.SetDeviceOptions({{"test-picture", "Solid white"}});
    ProfileRecord profile = Profile("frontend-tester (test:0)");
    profile.Duplex = c.duplex;
    profile.DropBlankPages = c.dropBlank;
    ASSERT_TRUE(session.SetUp(profile, "Blank"));
    RunUntilFinished();
    EXPECT_EQ(finished, 1);  // once, also when every page was dropped
    EXPECT_EQ(StoredPages(), c.pages);
    // With every page dropped the counter stays at 1.
    EXPECT_EQ(session.pageCounter(), int(c.pages.size()) + 1);
  }
  EXPECT_TRUE(Logged("Blank image, discarded"));
}

TEST_F(ScanSessionTest, PagesAreCleanedCroppedAndPreviewedBeforeTheyAreStored) {
  // White page, one dark line of text off-centre.
  fs::path text = PnmFile("text.pgm");
  testing::WritePnm(text, 400, 500, 1, [](uint32_t x, uint32_t y) {
    return uint8_t(x >= 100 && x < 300 && y >= 300 && y < 340 ? 10 : 250);
  });
  // White with a few specks of scanner noise.
  fs::path noise = PnmFile("noise.pgm");
  testing::WritePnm(noise, 400, 500, 1, [](uint32_t x, uint32_t y) {
    // Mostly 245 with an occasional 0 pixel, so the page is near-white but not uniform.
    return uint8_t((x * 7919 + y * 104729) % 997 == 0 ? 0 : 245);
  });

  // Blank with noise: dropped in a duplex run; the page with text is kept.
  for (auto [file, expected] : {std::pair{noise, 0}, std::pair{text, 1}}) {
    finished = 0;
    control.SetDeviceOptions({{"filename", file.string()}});
    ProfileRecord profile = Profile("PNM file reader (pnm:0)");
    profile.DefaultPageSize = 1;
    profile.Duplex = 1;
    profile.DropBlankPages = 1;
    ASSERT_TRUE(session.SetUp(profile, "Noise"));
    RunUntilFinished();
    EXPECT_EQ(int(StoredPages().size()), expected) << file;
  }

  // A page the blank test cannot judge (one pixel wide) is kept, not dropped.
  fs::path sliver = PnmFile("sliver.pgm");
  // One pixel wide: the blank test returns -1 and the page is kept rather than dropped.
  testing::WritePnm(sliver, 1, 300, 1, [](uint32_t, uint32_t) { return uint8_t(255); });
  finished = 0;
  control.SetDeviceOptions({{"filename", sliver.string()}});
  ProfileRecord judged = Profile("PNM file reader (pnm:0)");
  judged.DefaultPageSize = 1;
  judged.Duplex = 1;
  judged.DropBlankPages = 1;
  ASSERT_TRUE(session.SetUp(judged, "Sliver"));
  RunUntilFinished();
  EXPECT_EQ(StoredPages(), (std::vector<int>{1}));
  EXPECT_TRUE(Logged("Blank page test failed (-1), page kept"));

  // Autocrop narrows the stored page to the text, inverted on request.
  finished = 0;
  control.SetDeviceOptions({{"filename", text.string()}});
  ProfileRecord profile = Profile("PNM file reader (pnm:0)");
  profile.DefaultPageSize = 1;
  profile.AutoCrop = 1;
  profile.Invert = 1;
  ASSERT_TRUE(session.SetUp(profile, "Crop"));
  RunUntilFinished();
  ASSERT_EQ(StoredPages(), (std::vector<int>{1}));
  TiffPage page = ReadTiff(session.PageFilePath(1));
  ASSERT_TRUE(page.ok);
  // The text block is 200 x 40 pixels at (100, 300); the bounds allow the crop a small margin
  // around it.
  EXPECT_LT(page.height, 80u);
  EXPECT_GT(page.height, 30u);
  EXPECT_LT(page.width, 240u);
  EXPECT_GE(page.width, 190u);
  EXPECT_TRUE(Logged("Inverted scan result"));
  // Inverted white margin above the text.
  ASSERT_FALSE(page.firstRow.empty());
  // The margin row was 250 before inversion, so the stored byte is 5.
  EXPECT_EQ(page.firstRow[0], 255 - 250);

  // A preview that is not accepted stores nothing and still ends the scan.
  finished = 0;
  int previews = 0;
  // Returning false rejects the page, so nothing is stored and the counter stays at 1, yet the
  // scan still finishes once.
  session.previewPage = [&](imaging::ImageDescriptor* image) {
    ++previews;
    EXPECT_NE(image->buffer, nullptr);
    return false;
  };
  profile.Preview = 1;
  ASSERT_TRUE(session.SetUp(profile, "Preview"));
  RunUntilFinished();
  EXPECT_EQ(previews, 1);
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(StoredPages().empty());
  EXPECT_EQ(session.pageCounter(), 1);
}

// Every status the scanner can end a scan with, on the first page and on a later one, as the
// page starts and half-way through it. A fault is told with its text (message, status line,
// debug log) and marks the scan failed; the pages before it are stored for the run to remove.
TEST_F(ScanSessionTest, EveryDeviceFaultAtAnyPageEndsTheScanAsFailedAndSaysWhy) {
  struct Case {
    const char* status;
    std::string text;
  };
  const Case cases[] = {
      {"SANE_STATUS_JAMMED", "7: Paper jam in the document feeder"},
      {"SANE_STATUS_COVER_OPEN", "8: The scanner cover is open"},
      {"SANE_STATUS_IO_ERROR", "9: Error communicating with the scanner"},
      {"SANE_STATUS_DEVICE_BUSY", "6: The scanner is busy"},
      {"SANE_STATUS_NO_MEM", "11: Out of memory while scanning"},
      {"SANE_STATUS_ACCESS_DENIED", "12: Access to the scanner was denied"},
      {"SANE_STATUS_UNSUPPORTED", "3: The scanner does not support this operation"},
      {"SANE_STATUS_INVAL", "14: Scanner error: Invalid argument"},
      {"SANE_STATUS_CANCELLED", "16: Scanning was cancelled at the scanner"},
      {"SANE_STATUS_NO_DOCS", "10: The document feeder is empty"},
  };
  using When = testing::SaneShim::When;
  // Ten statuses, pages 1 and 3, at the start and mid-page: forty runs, each with a fresh shim and
  // cleared records.
  for (const Case& c : cases) {
    for (int page : {1, 3}) {
      for (When when : {When::kStart, When::kMidPage}) {
        SCOPED_TRACE(std::string(c.status) + " page " + std::to_string(page) +
                     (when == When::kStart ? " start" : " mid-page"));
        testing::SaneShim shim;
        shim.Fail(c.status, page, when);
        finished = 0;
        ui.messages.clear();
        ui.activityStatus.clear();
        log.Clear();
        ASSERT_TRUE(session.SetUp(Profile("frontend-tester (test:0)"), "Faults"));
        RunUntilFinished();
        EXPECT_EQ(finished, 1);
        std::vector<int> before;
        // The pages scanned before the faulting one must be stored, and nothing after it.
        for (int p = 1; p < page; ++p) {
          before.push_back(p);
        }
        EXPECT_EQ(StoredPages(), before);
        // An empty feeder before a later sheet is the ordinary end of a feeder run.
        if (std::string(c.status) == "SANE_STATUS_NO_DOCS" && page > 1 && when == When::kStart) {
          // NO_DOCS on the first sheet, or in the middle of any sheet, is still treated as a fault
          // below.
          EXPECT_FALSE(session.scanFailed());
          EXPECT_TRUE(ui.messages.empty());
          continue;
        }
        EXPECT_TRUE(session.scanFailed());
        EXPECT_EQ(session.failureText(), c.text);
        EXPECT_EQ(MessageTexts(), std::vector<std::string>{c.text});
        // The fault text also replaces the activity status line.
        EXPECT_EQ(ui.activityStatus, c.text);
        EXPECT_TRUE(Logged("Error while scanning: " + c.text));
      }
    }
  }
}

TEST_F(ScanSessionTest, CancelEndsTheScanAndMarksItCancelled) {
  // Each read is delayed so the cancel lands before the ten sheets are done.
  control.SetDeviceOptions({{"read-delay", "yes"}, {"read-delay-duration", "20000"}});
  ASSERT_TRUE(session.SetUp(Profile("frontend-tester (test:0)"), "Cancel"));
  // Cancel once the first page has been stored.
  for (int i = 0; i < 500 && session.pageCounter() == 1; ++i) {
    ui.WaitAndRunPosted(100);
  }
  session.CancelScan();
  RunUntilFinished();
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(session.scanCancelled());
  EXPECT_FALSE(session.scanFailed());
  EXPECT_GE(session.pageCounter(), 2);
  EXPECT_LT(session.pageCounter(), 11);
  // Every page stored before the cancel is kept, and cancelling is not a failure, so no message is
  // shown.
  EXPECT_EQ(int(StoredPages().size()), session.pageCounter() - 1);
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(ui.activityStatus, "Cancelling...");
}

// Without any SANE device: the probe and the set-up say so and nothing else happens. SANE reads
// its configuration folder once per process, so this runs in a fresh one.
void ScanWithoutScanners(const fs::path& folder) {
  testing::RecordingUserInterface ui;
  // The child process builds its own interface, control and session, since the parent's objects
  // belong to the parent.
  ScannerControl control([&](std::function<void()> task) { ui.PostToUiThread(std::move(task)); });
  ScanSession session(control, ui);
  int closes = 0;
  session.closeMainWindow = [&] { ++closes; };
  session.autoRunMode = true;
  setenv("TMPDIR", folder.c_str(), 1);
  session.ProbeCurrentScanner();
  bool setUp = session.SetUp(Profile("frontend-tester (test:0)"), "Nothing");
  ui.RunPosted();
  std::vector<std::string> texts;
  for (const auto& m : ui.messages) {
    texts.push_back(m.text);
  }
  // All four conditions are folded into the exit code, the only result EXPECT_EXIT sees from the
  // child.
  bool ok = session.currentScannerName() == "Unknown" && !setUp && closes == 1 &&
            texts == std::vector<std::string>{"Could not open TWAIN session",
                                              "No TWAIN supported scanner found"};
  // std::exit skips the destructors, the scratch folder's among them: this process made its own.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  // Exit code 0 tells the parent every check passed.
  std::exit(ok ? 0 : 1);
}

TEST(ScanSessionWithoutScanners, ProbeAndSetUpSaySoAndGiveUp) {
  // The threadsafe style re-runs the test binary for the child, so SANE starts fresh there and
  // reads the empty configuration.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::ScratchLog log;
  fs::create_directories(log.folder() / "sane");
  // An empty dll.conf lists no backends, so SANE finds no device.
  std::ofstream(log.folder() / "sane" / "dll.conf") << "";
  // The old SANE_CONFIG_DIR is kept and put back after the child has run.
  std::string saved = getenv("SANE_CONFIG_DIR") ? getenv("SANE_CONFIG_DIR") : "";
  setenv("SANE_CONFIG_DIR", (log.folder() / "sane").c_str(), 1);
  EXPECT_EXIT(ScanWithoutScanners(log.folder()), ::testing::ExitedWithCode(0), "");
  setenv("SANE_CONFIG_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace vlm
