// The real vlm program, headless, printing what SANE's test scanner delivers on a cupsd of the
// test's own: line art and grey pages reach the queue as one job each, and a printer that is
// gone fails the run with its message.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/action_record.h"
#include "core/config_store.h"
#include "core/profiles.h"
#include "core/settings.h"
#include "tests/app/program_run_support.h"
#include "tests/core/temp_env_support.h"
#include "tests/platform/printer/cups_server_support.h"
#include "tests/support/command.h"
#include "tests/support/recording_user_interface.h"

namespace vlm {
namespace {

using testing::Quote;
using testing::ReadFile;

struct RunResult {
  int status = -1;
  std::string output;  // stdout and stderr
};

class PrintRunTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    ::setenv("SANE_CONFIG_DIR", VLM_TEST_DATA_DIR "/scanner", 1);
    TempEnvTest::SetUp();
    SetIniPath(ComputeIniPath());
    std::string error;
    server_ = testing::CupsServer::Start(&error);
    ASSERT_NE(server_, nullptr) << error;
    ASSERT_EQ(server_->AddQueue("office"), "");
  }
  void TearDown() override {
    server_.reset();
    TempEnvTest::TearDown();
  }

  // One page from the flatbed of the test scanner at 50 dpi, printed on `printer`.
  void AddProfile(const std::string& name, int scanType, const std::string& printer) {
    ProfileRecord p = testing::GreyTestProfile("test:0", "50", true);
    p.ScanType = scanType;
    ASSERT_EQ(SaveProfile(setup_, name, p, ProfileSave::kAdd), Outcome::kDone);
    ActionRecord record;
    record.SetActionType(1);
    record.SetPrinterName(printer);
    ASSERT_EQ(AddAction(setup_, name, "Print", record), Outcome::kDone);
  }

  // vlm --headless with no display; CUPS_SERVER (set by the server) goes with the environment.
  RunResult RunVlm(const std::string& profile) {
    const testing::CommandResult r =
        testing::Run("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + Quote(VLM_PROGRAM) +
                     " --headless " + Quote(profile));
    return {r.exitCode, r.output};
  }

  std::string Audit() { return ReadFile(Path("docs") + "/VLM_Audit.log"); }

  testing::RecordingUserInterface setup_;
  std::unique_ptr<testing::CupsServer> server_;
};

TEST_F(PrintRunTest, ScannedPagesArePrintedOneJobEach) {
  // Line art read from its page file; grey without JPEG copies, from its page file too.
  AddProfile("Line art", 0, "office");
  AddProfile("Grey", 1, "office");
  for (const char* profile : {"Line art", "Grey"}) {
    const RunResult r = RunVlm(profile);
    EXPECT_EQ(r.status, 0) << profile << ": " << r.output;
    EXPECT_NE(Audit().find(std::string("Profile '") + profile +
                           "': action 'Print' successfully completed"),
              std::string::npos);
  }
  ASSERT_TRUE(server_->WaitUntilIdle());
  const std::vector<std::string> spooled = server_->SpooledDocuments();
  ASSERT_EQ(spooled.size(), 2u);
  for (const std::string& document : spooled) {
    const testing::CommandResult pages = testing::Run("qpdf --show-npages " + Quote(document));
    EXPECT_EQ(pages.output, "1\n") << document;
  }
  // The last job went through the filters onto paper: the scanned page covers the printable
  // area (2450 x 3200 pixels at 300 dpi inside 50-pixel margins) and nothing outside it.
  testing::RenderedPage rendered;
  ASSERT_EQ(testing::RenderWithGhostscript(server_->OutputFile("office"), 300, rendered), "");
  const testing::RenderedPage::Box box = rendered.DarkBox();
  EXPECT_GE(box.left, 49);
  EXPECT_GE(box.top, 49);
  EXPECT_LE(box.right, 50 + 2450);
  EXPECT_LE(box.bottom, 50 + 3200);
  EXPECT_GT(box.right - box.left, 2000) << "the page is not spread over the printable area";
}

TEST_F(PrintRunTest, PrinterThatIsGoneFailsTheRun) {
  AddProfile("Gone", 0, "removed-printer");
  const RunResult r = RunVlm("Gone");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("Couldn't create printer device context"), std::string::npos) << r.output;
  EXPECT_NE(Audit().find("Profile 'Gone': action 'Print' failed"), std::string::npos);
  EXPECT_TRUE(server_->Jobs().empty());
}

}  // namespace
}  // namespace vlm
