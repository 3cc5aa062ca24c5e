/*
 * Tests the run-application action in two layers. ApplicationArguments turns a parameter string
 * into an argument list, with the document path put in for each %fn. The fixture drives
 * RunApplicationAction with a recorder program, which it points at a records folder through
 * VLM_TEST_RECORD_DIR. Starts then reads each .txt file in that folder as one start's arguments.
 * Each test builds pages, calls the action, and then checks the starts, the files left in
 * TempFolder, and the messages shown.
 */
#include "actions/run_application_action.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "actions/document_assembly.h"
#include "tests/actions/actions_test_support.h"

namespace vlm::testing {
namespace {

namespace fs = std::filesystem;

// The recorder is both the program the fixture sets on the action and the first argument every
// recorded start is expected to have.
const std::string kRecorder = std::string(VLM_TEST_DATA_DIR) + "/actions/record-arguments";

// The path replaces each %fn and stays one argument even when it holds blanks or quotes. Quotes in
// the parameter string group words. Empty parameters leave only the program.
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
    // The program path always comes first. For example, "-o \"%fn\" --copy=%fn" with /t/a.pdf
    // gives {viewer, -o, /t/a.pdf, --copy=/t/a.pdf}.
    std::vector<std::string> expected{"/usr/bin/viewer"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    // Streaming the parameters names the failing case in the report.
    EXPECT_EQ(ApplicationArguments("/usr/bin/viewer", c.parameters, c.document), expected)
        << c.parameters;
  }
}

class RunApplicationTest : public DocumentTest {
 protected:
  // The records folder and the variable are set before any test calls the action, so every start
  // it makes can be recorded. Type 5 with "\"%fn\"" passes the document as the only parameter.
  RunApplicationTest() {
    records = folder + "/records";
    fs::create_directories(records);
    // The last argument 1 replaces a value that is already set.
    setenv("VLM_TEST_RECORD_DIR", records.c_str(), 1);
    action.SetActionType(5);
    action.SetApplicationPath(kRecorder);
    action.SetApplicationParameters("\"%fn\"");
  }
  // Unsetting the variable keeps later tests from writing into this test's folder.
  ~RunApplicationTest() override { unsetenv("VLM_TEST_RECORD_DIR"); }

  // The argument lists of every start the action made, sorted by document, read once every
  // program it started has ended (so a start that should not have happened has been recorded).
  std::vector<std::vector<std::string>> Starts() {
    // A timeout fails the test but the records are still read, so the starts that did get recorded
    // are reported.
    EXPECT_TRUE(WaitForStartedApplications(std::chrono::seconds(20)));
    std::vector<std::string> recorded;
    for (const std::string& name : FilesIn(records)) {
      // Only .txt files count as starts; any other file in the folder is ignored.
      if (name.ends_with(".txt")) {
        recorded.push_back(name);
      }
    }
    std::vector<std::vector<std::string>> starts;
    for (const std::string& name : recorded) {
      std::ifstream in(records + "/" + name);
      std::vector<std::string> arguments;
      // Each line of a record is one argument, in order.
      for (std::string line; std::getline(in, line);) {
        arguments.push_back(line);
      }
      starts.push_back(arguments);
    }
    // Sorting by the last argument orders starts by document. For JPEG pages
    // "--out=.../Page-001.jpg.done" sorts before Page-002, so the list index matches the page.
    std::sort(starts.begin(), starts.end(),
              [](const auto& a, const auto& b) { return a.back() < b.back(); });
    return starts;
  }

  // With uid 1000 this is folder + "/tmp/vellomar-1000", where the action leaves documents for the
  // program.
  std::string TempFolder() const { return folder + "/tmp/vellomar-" + std::to_string(getuid()); }

  std::string records;
};

TEST_F(RunApplicationTest, OnePagePdfStartsTheProgramWithThePathQuoted) {
  outputFileName = "My Scan.pdf";
  AddPage(SmoothPage(24, 40, 30));
  ActionContext context = Context();
  // A return of 1 means the action succeeded; the failure tests expect 0.
  ASSERT_EQ(RunApplicationAction(context, 2), 1);

  const auto starts = Starts();
  // The blank in "My Scan.pdf" must reach the program inside a single argument.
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

// A JPEG run writes one file per page and starts the program once for each file. Both %fn
// insertions in one parameter string get the same path.
TEST_F(RunApplicationTest, OneStartPerFileForJpegAndPathGivenTwice) {
  action.SetFileType(kOutputJpeg);
  action.SetApplicationParameters("--in \"%fn\" --out=\"%fn.done\"");
  outputFileName = "Page.jpg";
  for (int i = 0; i < 3; ++i) {
    AddPage(SmoothPage(8, 20, 20));
  }
  ActionContext context = Context();
  ASSERT_EQ(RunApplicationAction(context, 1), 1);

  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 3u);
  for (int page = 1; page <= 3; ++page) {
    // The "Page-00" prefix fits pages 1 to 9 only, which covers the three built here.
    const std::string jpeg = TempFolder() + "/Page-00" + std::to_string(page) + ".jpg";
    EXPECT_EQ(starts[static_cast<size_t>(page - 1)],
              (std::vector<std::string>{kRecorder, "--in", jpeg, "--out=" + jpeg + ".done"}));
    // A width of 20 shows that the file the program got is the scanned page.
    EXPECT_EQ(ReadWithDjpeg(jpeg).width, 20u);
  }
}

// Even with SetMultiPage(0), TIFF gives one three-page file and one start. The second run must
// replace the file, so it counts 3 pages and not 6.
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
    // Clearing the records lets the second run's Starts see only that run's start.
    fs::remove_all(records);
    fs::create_directories(records);
    ActionContext context = Context();
    ASSERT_EQ(RunApplicationAction(context, 0), 1);
    const auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], (std::vector<std::string>{kRecorder, tiff}));
    EXPECT_EQ(TiffPageCount(tiff), 3);
  }
  // The third page read back after the second run must equal pages[2] pixel for pixel.
  EXPECT_EQ(MaxDifference(ReadWithPillow(tiff, 2, false), AsChannels(pages[2], false)), 0);
}

TEST_F(RunApplicationTest, ProgramThatCannotStartFailsTheActionWithItsNameAndReason) {
  const std::string script = folder + "/not-executable.sh";
  { std::ofstream(script) << "#!/bin/sh\nexit 0\n"; }
  // Mode 0644 leaves the script without an execute bit.
  ASSERT_EQ(chmod(script.c_str(), 0644), 0);
  const std::string noInterpreter = folder + "/no-interpreter.sh";
  { std::ofstream(noInterpreter) << "#!/nonexistent/interpreter\n"; }
  // The script is executable, but its interpreter is missing, so the start fails with "No such
  // file or directory".
  ASSERT_EQ(chmod(noInterpreter.c_str(), 0755), 0);
  struct Case {
    std::string program;
    std::string message;
  } cases[] = {
      {folder + "/no-such-program",
       "Cannot start " + folder + "/no-such-program: No such file or directory"},
      // Not handed to the desktop's opener, which would open the script and drop the scan.
      {script, "Cannot start " + script + ": it is not an executable program"},
      {folder, "Cannot start " + folder + ": it is a folder"},
      {"vellomar-no-such-program-in-path",
       "Cannot start vellomar-no-such-program-in-path: No such file or directory"},
      {noInterpreter, "Cannot start " + noInterpreter + ": No such file or directory"},
      {"", "Cannot start : no program is set"},
  };
  AddPage(SmoothPage(8, 16, 16));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // Messages are cleared so each case is checked against exactly one message.
    ui.messages.clear();
    action.SetApplicationPath(c.program);
    ActionContext context = Context();
    EXPECT_EQ(RunApplicationAction(context, 1), 0);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, c.message);
    EXPECT_EQ(ui.messages[0].icon, MessageIcon::Warning);
    EXPECT_TRUE(DebugHas(c.message));
    // The document is written before the start is tried, so it exists even when the start fails.
    EXPECT_TRUE(fs::exists(TempFolder() + "/Scan.pdf"));
  }
  // No case may have started anything, not even the desktop's opener.
  EXPECT_TRUE(Starts().empty());
}

// Page 1 is written and its start fails, so the action ends before page 2 is written and shows one
// message.
TEST_F(RunApplicationTest, FirstFailedStartStopsThePagesThatFollow) {
  action.SetFileType(kOutputJpeg);
  action.SetApplicationPath(folder + "/gone");
  outputFileName = "Page.jpg";
  AddPage(SmoothPage(8, 20, 20));
  AddPage(SmoothPage(8, 20, 20));
  ActionContext context = Context();
  EXPECT_EQ(RunApplicationAction(context, 1), 0);
  EXPECT_EQ(ui.messages.size(), 1u);
  EXPECT_TRUE(fs::exists(TempFolder() + "/Page-001.jpg"));
  EXPECT_FALSE(fs::exists(TempFolder() + "/Page-002.jpg"));
}

TEST_F(RunApplicationTest, FailedAssemblyFailsTheActionAndStartsNothing) {
  action.SetMultiPage(1);
  AddPage(SmoothPage(8, 16, 16));
  AddPage(SmoothPage(8, 16, 16));
  // Removing page 2's temporary file makes assembly fail with the error -4 shown below.
  fs::remove(PageFile(2));
  ActionContext context = Context();
  EXPECT_EQ(RunApplicationAction(context, 1), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text,
            "Error -4 while loading image 2 from temporary file " + PageFile(2));
  EXPECT_TRUE(Starts().empty());
}

TEST_F(RunApplicationTest, PdfWriterTextIsShownWithoutIconOutsideTheSaveAction) {
  action.SetMultiPage(1);  // a run without pages hands the writer an empty document
  ActionContext context = Context();
  EXPECT_EQ(RunApplicationAction(context, 1), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text,
            "No pages were added to the PDF file " + TempFolder() + "/Scan.pdf");
  // This text comes from the PDF writer and carries no warning icon, unlike the failed starts
  // above.
  EXPECT_EQ(ui.messages[0].icon, MessageIcon::None);
  EXPECT_TRUE(Starts().empty());
}

}  // namespace
}  // namespace vlm::testing
