// The real vlm program, headless, uploading the scanned document to a local FTP server; and a
// failed upload reported on stderr with exit status 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/config_store.h"
#include "core/profiles.h"
#include "core/scramble.h"
#include "core/settings.h"
#include "tests/app/program_run_support.h"
#include "tests/core/temp_env_support.h"
#include "tests/platform/ftp/ftp_servers.h"
#include "tests/support/recording_user_interface.h"

namespace vlm {
namespace {

// Each test saves the profile "Ftp scan" in SetUp, adds one upload action aimed at its own local
// server's port, then runs the real program headless on that profile.
class FtpHeadlessTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    ::setenv("SANE_CONFIG_DIR", VLM_TEST_DATA_DIR "/scanner", 1);
    TempEnvTest::SetUp();
    SetIniPath(ComputeIniPath());
    ASSERT_EQ(SaveProfile(setup_, "Ftp scan", testing::GreyTestProfile("test:1", "25"),
                          ProfileSave::kAdd),
              Outcome::kDone);
    // A file without a window placement counts as never started and gets default settings.
    WriteIniInt(kSettingsSection, "wp.showCmd", 1);
    WriteIniInt(kSettingsSection, "ConfirmationPopup", 0);
  }
  // Action type 3 saves one multi-page PDF named scan.pdf; the password goes into the record
  // through ScrambleText rather than as typed, so a wrong password here is still refused by the
  // server.
  void AddFtpAction(int port, const std::string& password) {
    ActionRecord record;
    record.SetActionType(3);
    record.SetFileType(1);
    record.SetMultiPage(1);
    record.SetFileNamePattern("scan.pdf");
    record.SetFtpSite("127.0.0.1");
    record.SetFtpPort(std::to_string(port));
    record.SetFtpUserId("scan");
    record.SetFtpPassword(ScrambleText(password));
    record.SetFtpPassive(1);
    // The upload lands below this folder of the server's home, which is why the first test expects
    // "incoming/scan.pdf".
    record.SetFtpInitDir("incoming");
    ASSERT_EQ(vlm::AddAction(setup_, "Ftp scan", "Upload", record), Outcome::kDone);
  }
  int Run(std::string& err) {
    const testing::ProgramRun run =
        testing::RunProgram({VLM_PROGRAM, "--headless", "Ftp scan"}, {}, Path(""));
    err = run.err;
    return run.status;
  }
  testing::RecordingUserInterface setup_;
};

TEST_F(FtpHeadlessTest, ScannedDocumentArrivesAsOnePdf) {
  testing::ftp::LocalFtpServer server;
  AddFtpAction(server.port(), "s3cret");
  std::string err;
  EXPECT_EQ(Run(err), 0) << err;
  // Exactly one file must arrive: one PDF for all pages, not one file per page.
  ASSERT_EQ(server.Files(), std::vector<std::string>{"incoming/scan.pdf"}) << err;
  std::string check;
  const std::string pdf = server.home() + "/incoming/scan.pdf";
  EXPECT_EQ(testing::mail::Shell("qpdf --check '" + pdf + "'", &check), 0) << check;
  std::string info;
  testing::mail::Shell("pdfinfo '" + pdf + "'", &info);
  // pdfinfo pads the label to this width; ten pages are the whole of the test scanner's feeder at
  // "test:1".
  EXPECT_NE(info.find("Pages:           10\n"), std::string::npos) << info;
}

TEST_F(FtpHeadlessTest, RefusedLoginGoesToStderrWithStatusOne) {
  testing::ftp::LocalFtpServer server;
  // The server refuses this password, so the run must end with status 1, its 530 reply must reach
  // stderr and no file may be stored.
  AddFtpAction(server.port(), "wrong");
  std::string err;
  EXPECT_EQ(Run(err), 1);
  EXPECT_NE(err.find("530 Authentication failed"), std::string::npos) << err;
  EXPECT_TRUE(server.Files().empty());
}

}  // namespace
}  // namespace vlm
