// The real vlm program, headless, sending the scanned document to a local SMTP server; and a
// failed send reported on stderr with exit status 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/config_store.h"
#include "core/profiles.h"
#include "core/settings.h"
#include "tests/app/program_run_support.h"
#include "tests/core/temp_env_support.h"
#include "tests/platform/mail/mail_servers.h"
#include "tests/support/recording_user_interface.h"

namespace vlm {
namespace {

class EmailHeadlessTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    ::setenv("SANE_CONFIG_DIR", VLM_TEST_DATA_DIR "/scanner", 1);
    TempEnvTest::SetUp();
    SetIniPath(ComputeIniPath());
    ASSERT_EQ(SaveProfile(setup_, "Mail scan", testing::GreyTestProfile("test:1", "25"),
                          ProfileSave::kAdd),
              Outcome::kDone);
    // A file without a window placement counts as never started and gets default settings.
    WriteIniInt(kSettingsSection, "wp.showCmd", 1);
    WriteIniInt(kSettingsSection, "ConfirmationPopup", 0);
  }
  void AddMailAction(int port) {
    ActionRecord record;
    record.SetActionType(4);
    record.SetFileType(1);
    record.SetMultiPage(1);
    record.SetFileNamePattern("scan.pdf");
    record.SetMailTo("office@x.test");
    record.SetMailFrom("scanner@x.test");
    record.SetMailSubject("Scanned");
    record.SetSmtpServer("localhost");
    record.SetSmtpPort(std::to_string(port));
    ASSERT_EQ(vlm::AddAction(setup_, "Mail scan", "Mail", record), Outcome::kDone);
  }
  int Run(std::string& err) {
    const testing::ProgramRun run =
        testing::RunProgram({VLM_PROGRAM, "--headless", "Mail scan"}, {}, Path(""));
    err = run.err;
    return run.status;
  }
  testing::RecordingUserInterface setup_;
};

TEST_F(EmailHeadlessTest, ScannedDocumentArrivesAsPdfAttachment) {
  testing::mail::LocalSmtpServer server({});
  AddMailAction(server.port());
  std::string err;
  EXPECT_EQ(Run(err), 0) << err;
  const auto received = server.Messages();
  ASSERT_EQ(received.size(), 1u) << err;
  const auto read = testing::mail::ReadWithPython(received[0], Path("docs"));
  ASSERT_EQ(read.attachments.size(), 1u) << read.raw;
  EXPECT_EQ(read.attachments[0].fileName, "scan.pdf");
  // The attachment is the whole document: the ten pages of the test scanner's feeder.
  std::string check;
  EXPECT_EQ(testing::mail::Shell("qpdf --check '" + Path("docs") + "/scan.pdf'", &check), 0)
      << check;
  std::string info;
  testing::mail::Shell("pdfinfo '" + Path("docs") + "/scan.pdf'", &info);
  EXPECT_NE(info.find("Pages:           10\n"), std::string::npos) << info;
  EXPECT_EQ(read.attachments[0].contentType, "application/pdf");
  EXPECT_EQ(read.headers.at("Subject"), "Scanned");
}

TEST_F(EmailHeadlessTest, RefusedLoginGoesToStderrWithStatusOne) {
  testing::mail::LocalSmtpServer::Options options;
  options.auth = "plain-text";
  testing::mail::LocalSmtpServer server(options);
  AddMailAction(server.port());  // no user id for a server that asks for a login
  std::string err;
  EXPECT_EQ(Run(err), 1);
  EXPECT_NE(err.find("SMTP server requires authentication"), std::string::npos) << err;
  EXPECT_TRUE(server.Messages().empty());
}

// After a fully successful run the confirmation goes to the address of the settings; a failed
// confirmation is reported but leaves the run's result alone.
TEST_F(EmailHeadlessTest, ConfirmationEmailFollowsASuccessfulRunAndNeverChangesItsResult) {
  testing::mail::LocalSmtpServer server({});
  AddMailAction(server.port());
  WriteIniInt(kSettingsSection, "ConfirmationEmail", 1);
  WriteIniString(kSettingsSection, "SMTP Server", "localhost");
  WriteIniString(kSettingsSection, "SMTP Port", std::to_string(server.port()));
  WriteIniString(kSettingsSection, "SMTP Email address", "office@x.test");
  std::string err;
  EXPECT_EQ(Run(err), 0) << err;
  const auto received = server.Messages();
  ASSERT_EQ(received.size(), 2u) << err;
  const auto confirmation = testing::mail::ReadWithPython(received[1]);
  EXPECT_EQ(confirmation.headers.at("Subject").rfind("Profile 'Mail scan' run successfully on ", 0),
            0u)
      << confirmation.raw;

  WriteIniString(kSettingsSection, "SMTP Port", "1");  // nobody listens there
  EXPECT_EQ(Run(err), 0) << err;
  EXPECT_NE(err.find("port 1"), std::string::npos) << err;
  EXPECT_EQ(server.Messages().size(), 3u);
}

}  // namespace
}  // namespace vlm
