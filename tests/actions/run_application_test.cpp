#include "actions/run_application_action.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "actions/document_assembly.h"
#include "tests/actions/actions_test_support.h"

namespace vlm::testing {
namespace {

namespace fs = std::filesystem;

const std::string kRecorder = std::string(VLM_TEST_DATA_DIR) + "/actions/record-arguments";

TEST(ApplicationArgumentsTest, DocumentPathArrivesAsOneArgumentWhateverItHolds) {
  struct Case {
    const char* parameters;
    const char* document;
    std::vector<std::string> expected;  // after the program
  } cases[] = {
      {"\"%fn\"", "/tmp/My Scan.pdf", {"/tmp/My Scan.pdf"}},
      {"%fn", "/tmp/My Scan.pdf", {"/tmp/My Scan.pdf"}},
      {"-o \"%fn\" --copy=%fn", "/t/a.pdf", {"-o", "/t/a.pdf", "--copy=/t/a.pdf"}},
      // Quotes and blanks in the path cannot make arguments of their own.
      {"%fn", "/t/x\" --delete \"y.pdf", {"/t/x\" --delete \"y.pdf"}},
      // Inserted text is not searched again.
      {"%fn", "/t/%fn.pdf", {"/t/%fn.pdf"}},
      {"", "/t/a.pdf", {}},
      {"\"two words\" %fn", "/t/a.pdf", {"two words", "/t/a.pdf"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected{"/usr/bin/viewer"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(ApplicationArguments("/usr/bin/viewer", c.parameters, c.document), expected)
        << c.parameters;
  }
}

class RunApplicationTest : public DocumentTest {
 protected:
  RunApplicationTest() {
    records = folder + "/records";
    fs::create_directories(records);
    setenv("VLM_TEST_RECORD_DIR", records.c_str(), 1);
    action.SetActionType(5);
    action.SetApplicationPath(kRecorder);
    action.SetApplicationParameters("\"%fn\"");
  }
  ~RunApplicationTest() override { unsetenv("VLM_TEST_RECORD_DIR"); }

  // The argument lists of the starts recorded once `count` have arrived, sorted by document.
  std::vector<std::vector<std::string>> Starts(size_t count) {
    auto recorded = [&] {
      std::vector<std::string> done;
      for (const std::string& name : FilesIn(records)) {
        if (name.ends_with(".txt")) {
          done.push_back(name);
        }
      }
      return done;
    };
    for (int i = 0; i < 200 && recorded().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // no start beyond those
    std::vector<std::vector<std::string>> starts;
    for (const std::string& name : recorded()) {
      std::ifstream in(records + "/" + name);
      std::vector<std::string> arguments;
      for (std::string line; std::getline(in, line);) {
        arguments.push_back(line);
      }
      starts.push_back(arguments);
    }
    std::sort(starts.begin(), starts.end(),
              [](const auto& a, const auto& b) { return a.back() < b.back(); });
    return starts;
  }

  std::string TempFolder() const { return folder + "/tmp/vellomar-" + std::to_string(getuid()); }

  std::string records;
};

TEST_F(RunApplicationTest, OnePagePdfStartsTheProgramWithThePathQuoted) {
  outputFileName = "My Scan.pdf";
  AddPage(SmoothPage(24, 40, 30));
  ActionContext context = Context();
  ASSERT_EQ(RunApplicationAction(context, 2), 1);

  const auto starts = Starts(1);
  const std::string pdf = TempFolder() + "/My Scan.pdf";
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (std::vector<std::string>{kRecorder, pdf}));
  // Left in the temporary folder for the program.
  EXPECT_EQ(QpdfProblems(pdf), "");
  EXPECT_EQ(PdfPageCount(pdf), 1);
  EXPECT_EQ(ui.statusHistory.back(), "Starting application for scanned document...");
  EXPECT_TRUE(DebugHas("Starting application for type 1"));
  EXPECT_FALSE(DebugHas("Save as PDF"));  // only the save action says that
}

TEST_F(RunApplicationTest, OneStartPerFileForJpegAndPathGivenTwice) {
  action.SetFileType(kOutputJpeg);
  action.SetApplicationParameters("--in \"%fn\" --out=\"%fn.done\"");
  outputFileName = "Page.jpg";
  for (int i = 0; i < 3; ++i) {
    AddPage(SmoothPage(8, 20, 20));
  }
  ActionContext context = Context();
  ASSERT_EQ(RunApplicationAction(context, 1), 1);

  const auto starts = Starts(3);
  ASSERT_EQ(starts.size(), 3u);
  for (int page = 1; page <= 3; ++page) {
    const std::string jpeg = TempFolder() + "/Page-00" + std::to_string(page) + ".jpg";
    EXPECT_EQ(starts[static_cast<size_t>(page - 1)],
              (std::vector<std::string>{kRecorder, "--in", jpeg, "--out=" + jpeg + ".done"}));
    EXPECT_EQ(ReadWithDjpeg(jpeg).width, 20u);
  }
}

TEST_F(RunApplicationTest, TiffIsAlwaysOneFileStartedOnceAndNeverHoldsAnEarlierRun) {
  action.SetFileType(kOutputTiff);
  action.SetMultiPage(0);
  outputFileName = "Fax.tif";
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    AddPage(BusyPage(1, 40, 30, seed));
  }
  const std::string tiff = TempFolder() + "/Fax.tif";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    fs::remove_all(records);
    fs::create_directories(records);
    ActionContext context = Context();
    ASSERT_EQ(RunApplicationAction(context, 0), 1);
    const auto starts = Starts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], (std::vector<std::string>{kRecorder, tiff}));
    EXPECT_EQ(TiffPageCount(tiff), 3);
  }
  EXPECT_EQ(MaxDifference(ReadWithPillow(tiff, 2, false), AsChannels(pages[2], false)), 0);
}

TEST_F(RunApplicationTest, ProgramThatCannotStartDoesNotFailTheAction) {
  action.SetApplicationPath(folder + "/no-such-program");
  AddPage(SmoothPage(8, 16, 16));
  ActionContext context = Context();
  EXPECT_EQ(RunApplicationAction(context, 1), 1);
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_TRUE(fs::exists(TempFolder() + "/Scan.pdf"));
}

TEST_F(RunApplicationTest, FailedAssemblyFailsTheActionAndStartsNothing) {
  action.SetMultiPage(1);
  AddPage(SmoothPage(8, 16, 16));
  AddPage(SmoothPage(8, 16, 16));
  fs::remove(PageFile(2));
  ActionContext context = Context();
  EXPECT_EQ(RunApplicationAction(context, 1), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text,
            "Error -4 while loading image 2 from temporary file " + PageFile(2));
  EXPECT_TRUE(Starts(0).empty());
}

TEST_F(RunApplicationTest, PdfWriterTextIsShownWithoutIconOutsideTheSaveAction) {
  action.SetMultiPage(1);  // a run without pages hands the writer an empty document
  ActionContext context = Context();
  EXPECT_EQ(RunApplicationAction(context, 1), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text,
            "No pages were added to the PDF file " + TempFolder() + "/Scan.pdf");
  EXPECT_EQ(ui.messages[0].icon, MessageIcon::None);
  EXPECT_TRUE(Starts(0).empty());
}

}  // namespace
}  // namespace vlm::testing
