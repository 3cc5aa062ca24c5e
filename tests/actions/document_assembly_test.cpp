/*
 * Checks the save action end to end: how file names get a page number, the JPEG quality taken from
 * the compression text, and RunSaveAction writing PDF, TIFF, JPEG, GIF and PNG files from page
 * files the test adds. Each TEST_F sets the action and fixture fields, adds pages, takes Context()
 * and runs RunSaveAction with a scan type (0 with bilevel pages, 1 with grey, 2 with colour here)
 * and placeholder values. The output is then judged by outside readers, not by the code under
 * test. Failure cases check the single warning message, its debug log line and which files are
 * left.
 */
#include "actions/document_assembly.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "actions/save_action.h"
#include "tests/actions/actions_test_support.h"

namespace vlm::testing {
namespace {

namespace fs = std::filesystem;

// The unit of PDF page sizes.
constexpr double kPointsPerInch = 72;

// The marker is "-" and at least three digits, before the last extension of the file name only;
// without several files the name is unchanged. A name that starts with a dot counts that dot as
// its extension, so ".hidden" becomes "-001.hidden".
TEST(PathTemplateTest, PageMarkerGoesBeforeTheExtensionOfTheFileName) {
  struct Case {
    const char* joined;
    bool severalFiles;
    int page;
    const char* expected;
  } cases[] = {
      {"/scans/Report.pdf", true, 2, "/scans/Report-002.pdf"},
      {"/scans/Report.pdf", false, 2, "/scans/Report.pdf"},
      {"/scans/archive.tar.gz", true, 7, "/scans/archive.tar-007.gz"},
      // No extension: the number goes at the end, and never into a dotted folder name.
      {"/scans/v1.2/Report", true, 3, "/scans/v1.2/Report-003"},
      {"Report", true, 1, "Report-001"},
      {"/scans/.hidden", true, 1, "/scans/-001.hidden"},
      // A literal "%sss" in the name is no marker.
      {"/scans/%sss.png", true, 4, "/scans/%sss-004.png"},
      {"/scans/Report.pdf", true, 1234, "/scans/Report-1234.pdf"},
  };
  for (const Case& c : cases) {
    // The `<< c.joined` names the failing case in the test output.
    EXPECT_EQ(BuildPathTemplate(c.joined, c.severalFiles).ForPage(c.page), c.expected) << c.joined;
  }
  EXPECT_EQ(JoinFolder("/scans", "a.pdf"), "/scans/a.pdf");
  // A folder that already ends in "/" gets no second one.
  EXPECT_EQ(JoinFolder("/scans/", "a.pdf"), "/scans/a.pdf");
}

// The quality is 100 minus the ratio, so "25" and "25%" give 75; a ratio of 99 or more gives 1,
// and text that is not a number or is negative gives 100.
TEST(PathTemplateTest, JpegQualityFromCompressionRatioText) {
  struct Case {
    const char* ratio;
    int quality;
  } cases[] = {{"0", 100},    {"25", 75}, {"25%", 75}, {"", 100},
               {"none", 100}, {"99", 1},  {"150", 1},  {"-20", 100}};
  for (const Case& c : cases) {
    EXPECT_EQ(JpegQuality(c.ratio), c.quality) << c.ratio;
  }
}

using SaveTest = DocumentTest;

// The placeholders %un and %cn expand to these values, as PlaceholdersInTheFolderAreExpanded
// relies on.
PlaceholderValues Ann() {
  PlaceholderValues values;
  values.userName = "ann";
  values.computerName = "desk";
  return values;
}

// A7 paper, 74 x 105 mm, in pixels at the scan resolution.
uint32_t Pixels74mm(int dpi) {
  // Rounded to the nearest pixel: 74 / 25.4 * 300 = 874.02 gives 874, and at 150 dpi 437.
  return static_cast<uint32_t>(74 / 25.4 * dpi + 0.5);
}
uint32_t Pixels105mm(int dpi) {
  // 105 / 25.4 * 300 = 1240.16 gives 1240, and at 150 dpi 620.
  return static_cast<uint32_t>(105 / 25.4 * dpi + 0.5);
}

// 74 mm is 209.8 points and 105 mm is 297.6 points; the 0.5 tolerance covers the rounding to whole
// pixels. With ratio "0" the image stays lossless ("image"), so a render at the scan's dpi must
// match the page exactly.
TEST_F(SaveTest, PdfPagesHaveThePaperSizeAtEveryScanResolutionAndKeepTheirPixels) {
  // The page files say 300 dpi whatever was scanned; the run's resolution decides the size.
  for (int dpi : {150, 200, 300, 600}) {
    SCOPED_TRACE(dpi);
    pages.clear();
    resolution = dpi;
    outputFileName = "A7-" + std::to_string(dpi) + ".pdf";
    // Seeding by dpi gives each resolution its own content.
    AddPage(BusyPage(8, Pixels74mm(dpi), Pixels105mm(dpi), dpi));
    ActionContext context = Context();
    ASSERT_EQ(RunSaveAction(context, 1, Ann()), 1);

    const std::string pdf = Out(outputFileName);
    EXPECT_EQ(QpdfProblems(pdf), "");
    const PageSize size = PdfPageSize(pdf, 1);
    EXPECT_NEAR(size.width, 74 / 25.4 * kPointsPerInch, 0.5);
    EXPECT_NEAR(size.height, 105 / 25.4 * kPointsPerInch, 0.5);
    EXPECT_EQ(PdfImageEncodings(pdf), std::vector<std::string>{"image"});
    EXPECT_EQ(MaxDifference(Render(pdf, 1, dpi, false), pages[0]), 0);
  }
}

// At 100 dpi each pixel is 0.72 points, so the 120-pixel-wide first page must be 86.4 points wide.
// Colour and grey pages go in as plain images and the bilevel page as CCITT; each is rendered in
// its own mode and compared with AsChannels of the source.
TEST_F(SaveTest, MultiPagePdfOfPagesOfDifferentSizesAndKinds) {
  action.SetMultiPage(1);
  resolution = 100;
  AddPage(BusyPage(24, 120, 90, 1));  // landscape colour
  AddPage(BusyPage(8, 90, 160, 2));   // taller than the page before
  AddPage(BusyPage(1, 200, 100, 3));  // wider than both
  ActionContext context = Context();
  ASSERT_EQ(RunSaveAction(context, 2, Ann()), 1);

  const std::string pdf = Out("Scan.pdf");
  EXPECT_EQ(FilesIn(folder + "/out"), std::vector<std::string>{"Scan.pdf"});
  EXPECT_EQ(QpdfProblems(pdf), "");
  ASSERT_EQ(PdfPageCount(pdf), 3);
  EXPECT_EQ(PdfImageEncodings(pdf), (std::vector<std::string>{"image", "image", "ccitt"}));
  for (int page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    const Pixels& want = pages[static_cast<size_t>(page - 1)];
    const PageSize size = PdfPageSize(pdf, page);
    EXPECT_NEAR(size.width, want.width * 0.72, 0.01);
    EXPECT_NEAR(size.height, want.height * 0.72, 0.01);
    const bool colour = want.bits == 24;
    EXPECT_EQ(MaxDifference(Render(pdf, page, 100, colour), AsChannels(want, colour)), 0);
  }
  // Lossless pages go in as they are, without JPEG copies.
  EXPECT_FALSE(fs::exists(PageJpeg(1)));
}

// Ratio "25" is quality 75. Colour and grey pages get JPEG copies beside the page files and are
// shown through them; the bilevel page stays CCITT and lossless, so only it must match exactly.
TEST_F(SaveTest, CompressedPdfUsesJpegCopiesForColourAndGreyButNotForBlackAndWhite) {
  action.SetMultiPage(1);
  action.SetCompressionRatio("25");
  resolution = 100;
  AddPage(SmoothPage(24, 160, 120));
  AddPage(SmoothPage(8, 120, 160));
  AddPage(BusyPage(1, 160, 120, 9));
  ActionContext context = Context();
  ASSERT_EQ(RunSaveAction(context, 2, Ann()), 1);

  const std::string pdf = Out("Scan.pdf");
  EXPECT_EQ(QpdfProblems(pdf), "");
  EXPECT_EQ(PdfImageEncodings(pdf), (std::vector<std::string>{"jpeg", "jpeg", "ccitt"}));
  EXPECT_TRUE(fs::exists(PageJpeg(1)));
  EXPECT_TRUE(fs::exists(PageJpeg(2)));
  EXPECT_FALSE(fs::exists(PageJpeg(3)));
  // The JPEG copies are what the PDF shows: close to the scan, and at its size.
  const Pixels colour = Render(pdf, 1, 100, true);
  // At least 0 proves the render had the page's size, since MaxDifference gives -1 otherwise.
  EXPECT_GE(MaxDifference(colour, pages[0]), 0);
  EXPECT_LE(MaxDifference(colour, pages[0]), 24);
  EXPECT_EQ(MaxDifference(Render(pdf, 3, 100, false), AsChannels(pages[2], false)), 0);
  // The grey copy is decoded independently and must keep the scan's width.
  EXPECT_EQ(ReadWithDjpeg(PageJpeg(2)).width, 120u);
}

// Scan type 0 without multi-page gives one PDF per page, numbered "-001" to "-003". The checks
// cover the document's creator, producer and title fields, then the first nine debug log entries
// in order: the summary, the format, then for each page its loading, the metadata steps and the
// success line.
TEST_F(SaveTest, OnePdfPerPageWithNumberedNamesMetadataAndLogLines) {
  // The expected log lines below show the folder with one slash.
  action.SetSaveFolder(folder + "/out/");  // no second slash is added
  outputFileName = "Report.pdf";
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    AddPage(BusyPage(1, 64, 48, seed));
  }
  ActionContext context = Context();
  ASSERT_EQ(RunSaveAction(context, 0, Ann()), 1);

  EXPECT_EQ(FilesIn(folder + "/out"),
            (std::vector<std::string>{"Report-001.pdf", "Report-002.pdf", "Report-003.pdf"}));
  for (int page = 1; page <= 3; ++page) {
    // Page numbers below 10, so "-00" and the number give the file names.
    const std::string pdf = Out("Report-00" + std::to_string(page) + ".pdf");
    EXPECT_EQ(QpdfProblems(pdf), "");
    EXPECT_EQ(PdfPageCount(pdf), 1);
    EXPECT_EQ(MaxDifference(Render(pdf, 1, 300, false),
                            AsChannels(pages[static_cast<size_t>(page - 1)], false)),
              0);
  }
  const std::string info = vlm::testing::Run("pdfinfo " + Quote(Out("Report-002.pdf"))).output;
  EXPECT_NE(info.find("Creator:         Vellomar - https://vellomar.example"), std::string::npos)
      << info;
  EXPECT_NE(info.find("Producer:        Vellomar - https://vellomar.example"), std::string::npos);
  EXPECT_NE(info.find("Title:           Produced by Vellomar - https://vellomar.example"),
            std::string::npos);

  const auto debug = Debug();
  const std::string out = folder + "/out/";
  const std::vector<std::string> expected = {
      "Saving 3 scanned images to " + out + " as file type 1",
      "Save as PDF",
      "Loading image 1 from " + PageFile(1),
      "Creator set",
      "Producer set",
      "Title set",
      "Creation date set",
      "Successfully created PDF file " + out + "Report-001.pdf",
      "Loading image 2 from " + PageFile(2),
  };
  ASSERT_GE(debug.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(debug.begin(), debug.begin() + expected.size()), expected);
  EXPECT_EQ(ui.statusHistory.back(), "Saving scanned document");
}

TEST_F(SaveTest, TiffFilesByScanTypeAndMultiPageAppendsToAnExistingFile) {
  // Black and white: Group 4, all pages in one file.
  action.SetFileType(kOutputTiff);
  action.SetMultiPage(1);
  outputFileName = "Fax.tif";
  AddPage(BusyPage(1, 70, 50, 1));
  AddPage(BusyPage(1, 50, 90, 2));
  ActionContext bw = Context();
  ASSERT_EQ(RunSaveAction(bw, 0, Ann()), 1);
  // The same name in a second run appends to the file, giving 4 directories; frames then alternate
  // between pages 1 and 2, hence frame % 2.
  ASSERT_EQ(RunSaveAction(bw, 0, Ann()), 1);  // a later run with the same name
  std::string info;
  EXPECT_EQ(TiffPageCount(Out("Fax.tif"), &info), 4);
  EXPECT_NE(info.find("CCITT Group 4"), std::string::npos) << info;
  for (int frame = 0; frame < 4; ++frame) {
    EXPECT_EQ(MaxDifference(ReadWithPillow(Out("Fax.tif"), frame, false),
                            AsChannels(pages[static_cast<size_t>(frame % 2)], false)),
              0)
        << frame;
  }
  EXPECT_TRUE(DebugHas("Save as TIFF"));
  EXPECT_TRUE(DebugHas("Saved document to file " + Out("Fax.tif")));

  // Colour, one file per page: LZW.
  pages.clear();
  // Multi-page off with colour pages: numbered files, each a single LZW directory that Pillow must
  // read back exactly.
  action.SetMultiPage(0);
  outputFileName = "Photo.tif";
  AddPage(BusyPage(24, 40, 30, 3));
  AddPage(BusyPage(24, 30, 40, 4));
  ActionContext colour = Context();
  ASSERT_EQ(RunSaveAction(colour, 2, Ann()), 1);
  for (int page = 1; page <= 2; ++page) {
    const std::string file = Out("Photo-00" + std::to_string(page) + ".tif");
    EXPECT_EQ(TiffPageCount(file, &info), 1);
    EXPECT_NE(info.find("LZW"), std::string::npos) << info;
    EXPECT_EQ(MaxDifference(ReadWithPillow(file, 0, true), pages[static_cast<size_t>(page - 1)]),
              0);
  }
}

// These types ignore the multi-page setting and always write one numbered file per page. Ratio
// "10" is quality 90. Pillow's format word checks each file's real type; JPEG pages are decoded by
// djpeg and only the smooth one has its error bounded, while GIF and PNG must be exact.
TEST_F(SaveTest, JpegGifAndPngAreOneFilePerPageReadByIndependentReaders) {
  struct Case {
    int fileType;
    const char* name;
    const char* pillowFormat;
    const char* logLine;
  } cases[] = {
      {kOutputJpeg, "Scan.jpg", "JPEG", "Save as JPG"},
      {kOutputGif, "Scan.gif", "GIF", "Save as GIF"},
      {kOutputPng, "Scan.png", "PNG", "Save as PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pages.clear();
    fs::remove_all(folder + "/out");
    fs::create_directories(folder + "/out");
    action.SetFileType(c.fileType);
    action.SetMultiPage(1);  // means nothing for these types
    action.SetCompressionRatio("10");
    outputFileName = c.name;
    AddPage(SmoothPage(8, 64, 48));
    AddPage(BusyPage(8, 48, 64, 5));
    ActionContext context = Context();
    ASSERT_EQ(RunSaveAction(context, 1, Ann()), 1);
    EXPECT_TRUE(DebugHas(c.logLine));

    // "Scan" and the extension with its dot, as every case name has a four-letter stem.
    const std::string stem = std::string(c.name).substr(0, 4);
    const std::string extension = std::string(c.name).substr(4);
    ASSERT_EQ(FilesIn(folder + "/out"),
              (std::vector<std::string>{stem + "-001" + extension, stem + "-002" + extension}));
    for (int page = 1; page <= 2; ++page) {
      const std::string file = Out(stem + "-00" + std::to_string(page) + extension);
      const Pixels& want = pages[static_cast<size_t>(page - 1)];
      std::string facts;
      const Pixels read = ReadWithPillow(file, 0, false, &facts);
      EXPECT_EQ(facts.substr(0, facts.find(' ')), c.pillowFormat) << facts;
      if (c.fileType == kOutputJpeg) {
        const Pixels decoded = ReadWithDjpeg(file);
        EXPECT_EQ(decoded.width, want.width);
        EXPECT_EQ(decoded.height, want.height);
        if (page == 1) {  // the smooth page survives quality 90 closely
          EXPECT_GE(MaxDifference(decoded, want), 0);
          EXPECT_LE(MaxDifference(decoded, want), 8);
        }
      } else {
        EXPECT_EQ(MaxDifference(read, want), 0);
      }
    }
  }

  // One page: the name as it stands.
  pages.clear();
  // With one page the name is used without a number.
  outputFileName = "Single.png";
  AddPage(SmoothPage(24, 20, 10));
  ActionContext single = Context();
  ASSERT_EQ(RunSaveAction(single, 2, Ann()), 1);
  EXPECT_EQ(MaxDifference(ReadWithPillow(Out("Single.png"), 0, true), pages[0]), 0);
}

// The number goes at the end of the file name, not after the ".2" of the folder.
TEST_F(SaveTest, NameWithoutExtensionInADottedFolderGetsNumberedFiles) {
  fs::create_directories(folder + "/out/v1.2");
  action.SetSaveFolder(folder + "/out/v1.2");
  action.SetFileType(kOutputPng);
  outputFileName = "Scan";
  AddPage(SmoothPage(8, 8, 8));
  AddPage(SmoothPage(8, 8, 8));
  ActionContext context = Context();
  ASSERT_EQ(RunSaveAction(context, 1, Ann()), 1);
  EXPECT_EQ(FilesIn(folder + "/out/v1.2"), (std::vector<std::string>{"Scan-001", "Scan-002"}));
}

TEST_F(SaveTest, PlaceholdersInTheFolderAreExpanded) {
  fs::create_directories(folder + "/out/ann-desk");
  // The folder is made beforehand, so this shows only that %un-%cn becomes "ann-desk".
  action.SetSaveFolder(folder + "/out/%un-%cn");
  outputFileName = "Scan.pdf";
  AddPage(SmoothPage(8, 16, 16));
  ActionContext context = Context();
  ASSERT_EQ(RunSaveAction(context, 1, Ann()), 1);
  EXPECT_EQ(QpdfProblems(folder + "/out/ann-desk/Scan.pdf"), "");
}

// Each case has two pages, multi-page off and the name "Scan.png" whatever the type, so every
// message names Scan-001.png. The missing folder is never created. ui.activityVisible is set
// before the run; afterwards it is still true only for PDF.
TEST_F(SaveTest, FailuresAreShownLoggedAndStopTheAction) {
  struct Case {
    const char* what;
    int fileType;
    int pageBits;
    bool missingFolder;
    bool missingSecondPage;
    std::string message;  // with {out} for the output folder, {page2} for page 2's file
  } cases[] = {
      {"jpeg of black and white", kOutputJpeg, 1, false, false,
       "Error when saving: You can't save a black and white scan as a JPEG file"},
      {"gif of colour", kOutputGif, 24, false, false,
       "Error when saving: You can't save a 24 bit color scan as a GIF file, because the GIF "
       "format only supports 1 and 8 bit images"},
      {"png into a missing folder", kOutputPng, 8, true, false,
       "Error -10 while saving image 1 as PNG file {out}/Scan-001.png"},
      {"jpeg into a missing folder", kOutputJpeg, 8, true, false,
       "Error -10 while saving image 1 as JPG file {out}/Scan-001.png"},
      {"gif into a missing folder", kOutputGif, 8, true, false,
       "Error -10 while saving image 1 as GIF file {out}/Scan-001.png"},
      {"tiff into a missing folder", kOutputTiff, 8, true, false,
       "Error -10 while saving image 1 in TIFF file {out}/Scan-001.png"},
      {"pdf into a missing folder", kOutputPdf, 8, true, false,
       "Could not create PDF file {out}/Scan-001.png (error 2), possibly because the file is in "
       "use by another application"},
      {"page file gone", kOutputPng, 8, false, true,
       "Error -4 while loading image 2 from temporary file {page2}"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    pages.clear();
    ui.messages.clear();
    fs::remove_all(folder + "/out");
    fs::create_directories(folder + "/out");
    action.SetFileType(c.fileType);
    action.SetMultiPage(0);
    const std::string out = folder + (c.missingFolder ? "/missing" : "/out");
    action.SetSaveFolder(out);
    outputFileName = "Scan.png";
    AddPage(SmoothPage(c.pageBits, 16, 16));
    AddPage(SmoothPage(c.pageBits, 16, 16));
    if (c.missingSecondPage) {
      fs::remove(PageFile(2));
    }
    ui.activityVisible = true;
    ActionContext context = Context();
    // Scan type 0 for bilevel pages, 1 otherwise; 0 from RunSaveAction means failure.
    EXPECT_EQ(RunSaveAction(context, c.pageBits == 1 ? 0 : 1, Ann()), 0);

    std::string message = c.message;
    // Only the first "{out}" is replaced; no message has more than one.
    if (auto at = message.find("{out}"); at != std::string::npos) {
      message.replace(at, 5, out);
    }
    if (auto at = message.find("{page2}"); at != std::string::npos) {
      message.replace(at, 7, PageFile(2));
    }
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, message);
    EXPECT_EQ(ui.messages[0].icon, MessageIcon::Warning);
    EXPECT_TRUE(DebugHas(message));
    EXPECT_EQ(ui.activityVisible, c.fileType == kOutputPdf);
    // What was written before the failure stays.
    EXPECT_EQ(FilesIn(folder + "/out"), c.missingSecondPage
                                            ? std::vector<std::string>{"Scan-001.png"}
                                            : std::vector<std::string>{});
  }
}

TEST_F(SaveTest, RunWithoutPagesSaysSo) {
  ActionContext context = Context();
  // No pages means pagesScanned 0, which fails with the message and writes nothing.
  EXPECT_EQ(RunSaveAction(context, 1, Ann()), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "No scanned document to process!");
  EXPECT_TRUE(DebugHas("No scanned document to process!"));
  EXPECT_EQ(FilesIn(folder + "/out"), std::vector<std::string>{});
}

TEST_F(SaveTest, PagesOfAGivenUpPdfDoNotTurnUpInTheNextOne) {
  action.SetMultiPage(1);
  AddPage(BusyPage(8, 30, 30, 1));
  AddPage(BusyPage(8, 30, 30, 2));
  AddPage(BusyPage(8, 30, 30, 3));
  // Page 3's file is gone, so the multi-page PDF is given up and no Scan.pdf is left.
  fs::remove(PageFile(3));
  ActionContext broken = Context();
  ASSERT_EQ(RunSaveAction(broken, 1, Ann()), 0);
  EXPECT_FALSE(fs::exists(Out("Scan.pdf")));

  // Page files 1 and 2 still exist; the next context sees two pages, and the new PDF must hold
  // just those two.
  pages.resize(2);
  ActionContext next = Context();
  ASSERT_EQ(RunSaveAction(next, 1, Ann()), 1);
  EXPECT_EQ(PdfPageCount(Out("Scan.pdf")), 2);
}

TEST_F(SaveTest, OtherFileTypesWriteNothingAndSucceed) {
  // A file type the save action writes nothing for still counts as success.
  action.SetFileType(9);
  AddPage(SmoothPage(8, 8, 8));
  ActionContext context = Context();
  EXPECT_EQ(RunSaveAction(context, 1, Ann()), 1);
  EXPECT_EQ(FilesIn(folder + "/out"), std::vector<std::string>{});
}

// What an outside reader says the file's resolution is, "x y" in dots per inch.
std::string ReaderResolution(const std::string& file) {
  // Pillow's dpi, rounded to whole numbers; "0 0" when the file records none, the whole output
  // when Python fails.
  const CommandResult r =
      Run("/usr/bin/python3 -c " +
          Quote("import sys; from PIL import Image\n"
                "im = Image.open(sys.argv[1]); d = im.info.get('dpi') or (0, 0)\n"
                "print('%d %d' % (round(float(d[0])), round(float(d[1]))))") +
          " " + Quote(file));
  return r.exitCode == 0 ? r.output.substr(0, r.output.find('\n')) : r.output;
}

// The page files say 300 dpi but the run says 150, and every file must carry 150. The black and
// white TIFF takes both pages, the other cases only the first, grey page.
TEST_F(SaveTest, EveryDocumentTypeCarriesTheScannedResolution) {
  // The page files say 300 dpi; the run was scanned at 150.
  resolution = 150;
  struct Case {
    int fileType;
    const char* name;
    int scanType;
  } cases[] = {
      {kOutputTiff, "Scan.tif", 1},
      {kOutputTiff, "Fax.tif", 0},
      {kOutputPng, "Scan.png", 1},
      {kOutputJpeg, "Scan.jpg", 1},
  };
  AddPage(SmoothPage(8, 40, 30));
  AddPage(BusyPage(1, 40, 30, 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    action.SetFileType(c.fileType);
    action.SetMultiPage(1);
    outputFileName = c.name;
    ActionContext context = Context();
    context.pagesScanned = c.scanType == 0 ? 2 : 1;
    ASSERT_EQ(RunSaveAction(context, c.scanType, Ann()), 1);
    EXPECT_EQ(ReaderResolution(Out(c.name)), "150 150");
  }
  std::string info;
  ASSERT_EQ(TiffPageCount(Out("Fax.tif"), &info), 2);
  EXPECT_NE(info.find("Resolution: 150, 150 pixels/inch"), std::string::npos) << info;
  const CommandResult png = vlm::testing::Run("pngcheck -v " + Quote(Out("Scan.png")));
  // 150 dpi is 150 / 0.0254 = 5905.5 pixels per metre, which PNG stores as 5906.
  EXPECT_NE(png.output.find("5906x5906 pixels/meter (150 dpi)"), std::string::npos) << png.output;
}

// Names that climb out of the folder or are absolute are refused with one warning that names the
// folder and writes nothing.
TEST_F(SaveTest, FileNamesThatLeaveTheFolderAreRefused) {
  fs::create_directories(folder + "/out/inner");
  action.SetSaveFolder(folder + "/out/inner");
  AddPage(SmoothPage(8, 16, 16));
  PlaceholderValues escaping = Ann();
  escaping.userName = "../../escaped";
  struct Case {
    std::string name;
    PlaceholderValues values;
    std::string shown;  // the name in the message, after expansion
  } cases[] = {
      {"../x.pdf", Ann(), "../x.pdf"},
      {"../../x", Ann(), "../../x"},
      {"sub/../../x.pdf", Ann(), "sub/../../x.pdf"},
      {"..", Ann(), ".."},
      {folder + "/absolute.pdf", Ann(), folder + "/absolute.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui.messages.clear();
    outputFileName = c.name;
    ActionContext context = Context();
    EXPECT_EQ(RunSaveAction(context, 1, c.values), 0);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, "The file name " + c.shown + " leads outside the folder " +
                                       folder + "/out/inner; nothing was written");
    EXPECT_EQ(ui.messages[0].icon, MessageIcon::Warning);
  }
  // Nothing was written anywhere: not in the folder, nor above it.
  EXPECT_TRUE(FilesIn(folder + "/out/inner").empty());
  EXPECT_EQ(FilesIn(folder + "/out"), (std::vector<std::string>{"inner"}));
  EXPECT_FALSE(fs::exists(folder + "/x.pdf"));
  EXPECT_FALSE(fs::exists(folder + "/absolute.pdf"));
  // The "../../escaped" user name must not have turned into a file above the test folder.
  EXPECT_FALSE(fs::exists(fs::path(folder).parent_path() / "escaped.pdf"));

  // Dots that are not a step up are names like any other, and a user name's "/" is no step.
  struct Kept {
    std::string pattern;
    PlaceholderValues values;
    std::string file;
  } kept[] = {
      {"..scan.pdf", Ann(), "..scan.pdf"},
      {"a..b.pdf", Ann(), "a..b.pdf"},
      {"%un.pdf", escaping, ".._.._escaped.pdf"},
  };
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.pattern);
    outputFileName = k.pattern;
    ActionContext context = Context();
    EXPECT_EQ(RunSaveAction(context, 1, k.values), 1);
    EXPECT_EQ(QpdfProblems(folder + "/out/inner/" + k.file), "");
  }
}

}  // namespace
}  // namespace vlm::testing
