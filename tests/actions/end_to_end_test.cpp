// A whole run: ten pages from the feeder of SANE's test scanner, four actions that produce
// documents, every document read back by independent readers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "actions/document_assembly.h"
#include "core/profiles.h"
#include "platform/scanner/scanner_control.h"
#include "run/executors/document_executors.h"
#include "run/run_pipeline.h"
#include "scan/scan_session.h"
#include "tests/actions/actions_test_support.h"

namespace vlm::testing {
namespace {

namespace fs = std::filesystem;

class EndToEndTest : public DocumentTest {
 protected:
  // The records folder is passed in VLM_TEST_RECORD_DIR, and the test later reads the .txt files
  // that appear there as the arguments of the started program; the destructor removes the
  // variable.
  EndToEndTest() {
    records = folder + "/records";
    fs::create_directories(records);
    setenv("VLM_TEST_RECORD_DIR", records.c_str(), 1);
    // When the scan session finishes, the pipeline is told to finish the run.
    session.onScanFinished = [this] { pipeline.FinishRun(); };
    pipeline.placeholderValues = [] {
      PlaceholderValues values;
      values.userName = "ann";
      values.computerName = "desk";
      return values;
    };
    pipeline.selectedProfile = [] { return std::string("Office"); };
    // Registers the document executors so that the profile's action types can run.
    RegisterDocumentExecutors(pipeline);
  }
  ~EndToEndTest() override { unsetenv("VLM_TEST_RECORD_DIR"); }

  void AddDocumentAction(const std::string& name, int type, int fileType, int multiPage,
                         const std::string& pattern, const std::string& ratio = "0") {
    ActionRecord record;
    record.SetActionType(type);
    record.SetFileType(fileType);
    record.SetMultiPage(multiPage);
    record.SetCompressionRatio(ratio);
    record.SetFileNamePattern(pattern);
    record.SetSaveFolder(folder + "/out");
    record.SetApplicationPath(std::string(VLM_TEST_DATA_DIR) + "/actions/record-arguments");
    // "%fn" is quoted so that a path is passed as one argument even if it contains spaces.
    record.SetApplicationParameters("\"%fn\"");
    ASSERT_EQ(AddAction(ui, "Office", name, record), Outcome::kDone);
  }

  std::string records;
  // Scanner callbacks are posted to the UI thread, which the test drives itself through
  // ui.WaitAndRunPosted.
  scanner::ScannerControl control{
      [this](std::function<void()> task) { ui.PostToUiThread(std::move(task)); }};
  ScanSession session{control, ui};
  RunPipeline pipeline{ui, session, control};
};

TEST_F(EndToEndTest, TenPagesFromTheFeederBecomeEveryDocumentOfTheProfile) {
  ProfileRecord profile;
  profile.Scanner = "frontend-tester (test:1)";  // a feeder of ten grey pages
  profile.ScanType = 1;
  profile.PageSize = 2;  // A4
  profile.Resolution = "30";
  ASSERT_EQ(SaveProfile(ui, "Office", profile, ProfileSave::kAdd), Outcome::kDone);
  AddDocumentAction("Archive", 2, kOutputPdf, 1, "%un-archive.pdf", "20");
  AddDocumentAction("Pages", 2, kOutputJpeg, 0, "page.jpg", "10");
  AddDocumentAction("Fax copy", 2, kOutputTiff, 1, "%cn.tif");
  AddDocumentAction("Viewer", 5, kOutputPdf, 1, "view.pdf");

  pipeline.RunProfile();
  // Runs posted UI tasks in 100 ms waits, up to 600 of them (about a minute), until the pipeline
  // stops.
  for (int i = 0; i < 600 && pipeline.running(); ++i) {
    ui.WaitAndRunPosted(100);
  }
  ASSERT_FALSE(pipeline.running());
  EXPECT_TRUE(pipeline.lastRunSucceeded());
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "All actions for profile 'Office' run successfully");

  // One ten-page PDF of JPEG pages at the size of A4.
  const std::string pdf = Out("ann-archive.pdf");
  EXPECT_EQ(QpdfProblems(pdf), "");
  EXPECT_EQ(PdfPageCount(pdf), 10);
  EXPECT_EQ(PdfImageEncodings(pdf), std::vector<std::string>(10, "jpeg"));
  const PageSize size = PdfPageSize(pdf, 10);
  // A4 is 210 x 297 mm, so the width is 210 / 25.4 * 72 ≈ 595.3 points; the tolerance of 72 / 30 =
  // 2.4 points is one pixel at 30 dpi.
  EXPECT_NEAR(size.width, 210 / 25.4 * 72, 72.0 / 30);  // within a pixel at 30 dpi
  EXPECT_NEAR(size.height, 297 / 25.4 * 72, 72.0 / 30);

  // Ten JPEG files, numbered.
  std::vector<std::string> jpegs;
  for (int page = 1; page <= 10; ++page) {
    // Pages get three-digit numbers: page-001.jpg through page-009.jpg, then page-010.jpg.
    jpegs.push_back(page < 10 ? "page-00" + std::to_string(page) + ".jpg" : "page-010.jpg");
  }
  // The expected names are listed in alphabetical order.
  std::vector<std::string> expected{"ann-archive.pdf", "desk.tif"};
  expected.insert(expected.end(), jpegs.begin(), jpegs.end());
  EXPECT_EQ(FilesIn(folder + "/out"), expected);
  for (const std::string& jpeg : jpegs) {
    const Pixels decoded = ReadWithDjpeg(Out(jpeg));
    // 210 mm at 30 dpi is about 248 pixels wide.
    EXPECT_NEAR(decoded.width, 210 / 25.4 * 30, 1.5) << jpeg;
  }

  // One ten-page TIFF.
  EXPECT_EQ(TiffPageCount(Out("desk.tif")), 10);

  // The program got the path of its own PDF, quoted into one argument.
  const std::string viewed = folder + "/tmp/vellomar-" + std::to_string(getuid()) + "/view.pdf";
  std::vector<std::string> started;
  // The program starts asynchronously, so the records folder is polled every 50 ms, for up to ten
  // seconds, until lines appear.
  for (int i = 0; i < 200 && started.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const std::string& name : FilesIn(records)) {
      if (name.ends_with(".txt")) {
        std::ifstream in(records + "/" + name);
        for (std::string line; std::getline(in, line);) {
          started.push_back(line);
        }
      }
    }
  }
  ASSERT_EQ(started.size(), 2u);
  // The second recorded line is the argument, which must be the full path of the view PDF.
  EXPECT_EQ(started[1], viewed);
  EXPECT_EQ(QpdfProblems(viewed), "");
  EXPECT_EQ(PdfPageCount(viewed), 10);

  // The page files and their folder are gone.
  EXPECT_FALSE(fs::exists(session.PageFilePath(1)));
  EXPECT_FALSE(fs::exists(session.PageFilePath(10)));
  EXPECT_FALSE(fs::exists(session.pageFolder()));
  const auto audit = LogLines(folder + "/audit.log");
  EXPECT_EQ(audit.back(), "Profile 'Office': all actions ended succcessfully");
}

}  // namespace
}  // namespace vlm::testing
