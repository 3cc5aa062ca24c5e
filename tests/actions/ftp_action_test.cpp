/*
 * Tests the FTP action against a local FTP server. The cases cover FtpPortNumber parsing, one full
 * connect, login, upload and logout cycle per page file, active and passive mode, login and
 * permission failures, a cancel during upload, and an unreachable site. FtpActionTest sets a site,
 * a user, a scrambled password and passive mode. UseServer points the port at the server just
 * started, and Run calls RunFtpAction. TempFiles shows what is left in the private temporary
 * folder, and Count shows how often a given debug line was logged.
 */
#include "actions/ftp_action.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/scramble.h"
#include "tests/actions/actions_test_support.h"
#include "tests/platform/ftp/ftp_servers.h"

namespace vlm::testing {
namespace {

namespace fs = std::filesystem;
using ftp::LocalFtpServer;

// Unlike the SMTP port, an empty FTP port gives 0 rather than a default; a leading space is
// accepted, and 99999 is refused with 0.
TEST(FtpPortTest, DecimalValueAndZeroWithoutANumber) {
  EXPECT_EQ(FtpPortNumber("21"), 21);
  EXPECT_EQ(FtpPortNumber(" 2121"), 2121);
  EXPECT_EQ(FtpPortNumber(""), 0);
  EXPECT_EQ(FtpPortNumber("abc"), 0);
  EXPECT_EQ(FtpPortNumber("99999"), 0);
}

class FtpActionTest : public DocumentTest {
 protected:
  FtpActionTest() {
    action.SetActionType(3);
    action.SetFileType(3);
    action.SetFtpSite("127.0.0.1");
    action.SetFtpUserId("scan");
    action.SetFtpPassword(ScrambleText("s3cret"));
    action.SetFtpPassive(1);
    outputFileName = "Scan.jpg";
  }
  void UseServer(const LocalFtpServer& server) { action.SetFtpPort(std::to_string(server.port())); }
  // Files left in the private temporary folder.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> files;
    for (const auto& top : fs::directory_iterator(folder + "/tmp")) {
      if (top.path().filename().string().rfind("vellomar-", 0) != 0)
        continue;
      for (const auto& e : fs::recursive_directory_iterator(top.path()))
        if (!e.is_directory())
          files.push_back(e.path().string());
    }
    return files;
  }
  int Run() {
    ActionContext context = Context();
    return RunFtpAction(context, 1);
  }
  // Counts exact matches of whole debug lines, not prefixes, so a line logged once per page
  // reveals the number of cycles.
  int Count(const std::string& line) const {
    const auto lines = Debug();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
};

TEST_F(FtpActionTest, TwoJpegPagesGoAsTwoCompleteCyclesIntoTheFolder) {
  AddPage(SmoothPage(8, 40, 30));
  AddPage(SmoothPage(8, 60, 20));
  LocalFtpServer server;
  UseServer(server);
  action.SetFtpInitDir("incoming");
  ASSERT_EQ(Run(), 1) << (ui.messages.empty() ? "" : ui.messages[0].text);
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(server.Files(),
            (std::vector<std::string>{"incoming/Scan-001.jpg", "incoming/Scan-002.jpg"}));
  for (int i = 0; i < 2; ++i) {
    const Pixels read =
        ReadWithDjpeg(server.home() + "/incoming/Scan-00" + std::to_string(i + 1) + ".jpg");
    // JPEG is lossy, so each uploaded page is compared with its source pixels within a difference
    // of 12.
    EXPECT_LE(MaxDifference(read, pages[i]), 12) << i;
  }
  for (const char* line : {"Non-proxy connect...", "Connect successful", "Login successful",
                           "Changed to directory 'incoming'", "File successfully sent",
                           "Logged out", "Disconnected"}) {
    // Each of the two pages goes through its own connect, login, directory change, upload, logout
    // and disconnect, so every line appears exactly twice.
    EXPECT_EQ(Count(line), 2) << line;
  }
  EXPECT_TRUE(DebugHas("Sending document via FTP as type 3"));
  EXPECT_EQ(ui.activityStatus, "Sending document via FTP");
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
}

TEST_F(FtpActionTest, EmptyFolderUploadsToTheLoginFolderInActiveMode) {
  AddPage(SmoothPage(24, 40, 30));
  LocalFtpServer server;
  UseServer(server);
  action.SetFtpPassive(0);
  ASSERT_EQ(Run(), 1) << (ui.messages.empty() ? "" : ui.messages[0].text);
  // No init dir means no directory change; the file lands in the login folder, and a single page
  // keeps the plain name Scan.jpg.
  EXPECT_TRUE(DebugHas("No need to change directory"));
  EXPECT_EQ(server.Files(), std::vector<std::string>{"Scan.jpg"});
}

TEST_F(FtpActionTest, WrongPasswordShowsTheServersTextAndUploadsNothing) {
  AddPage(SmoothPage(8, 40, 30));
  LocalFtpServer server;
  UseServer(server);
  action.SetFtpPassword(ScrambleText("wrong"));
  EXPECT_EQ(Run(), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_NE(ui.messages[0].text.find("530 Authentication failed"), std::string::npos)
      << ui.messages[0].text;
  EXPECT_EQ(ui.messages[0].icon, MessageIcon::Warning);
  EXPECT_FALSE(ui.activityVisible);
  EXPECT_TRUE(server.Files().empty());
  EXPECT_FALSE(DebugHas("Login successful"));
  // A failure before the upload leaves the file in the temporary folder.
  EXPECT_EQ(TempFiles().size(), 1u);
}

TEST_F(FtpActionTest, ReadOnlyUserFailsWithThePermissionFaultAndTheLocalFileGoes) {
  AddPage(SmoothPage(8, 40, 30));
  LocalFtpServer server;
  UseServer(server);
  action.SetFtpUserId("reader");
  action.SetFtpPassword(ScrambleText("r3ad"));
  EXPECT_EQ(Run(), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_NE(ui.messages[0].text.find("550"), std::string::npos) << ui.messages[0].text;
  EXPECT_TRUE(server.Files().empty());
  // Here the upload step was reached and failed, and the local file is removed, unlike the login
  // failure above, which leaves it.
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
}

TEST_F(FtpActionTest, CancelDuringTheUploadFailsAndLeavesNoRemoteFile) {
  AddPage(BusyPage(24, 3000, 3000, 1));
  LocalFtpServer server;
  UseServer(server);
  action.SetFileType(1);  // one large PDF
  outputFileName = "Scan.pdf";
  ActionContext context = Context();
  // Sets the stop flag once progress passes zero, so the cancel lands during the transfer of the
  // large PDF.
  context.pumpMessages = [&] {
    if (ui.activityProgress > 0)
      stopRequested = 1;  // Cancel once the bar moves
  };
  EXPECT_EQ(RunFtpAction(context, 2), 0);
  EXPECT_FALSE(ui.activityVisible);
  EXPECT_FALSE(DebugHas("File successfully sent"));
  // No partial remote file may remain; if one does, the server's list is printed.
  EXPECT_TRUE(server.Files().empty()) << ::testing::PrintToString(server.Files());
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
}

TEST_F(FtpActionTest, AnUnreachableSiteIsReportedAndTheFileStays) {
  AddPage(SmoothPage(8, 40, 30));
  // Port 1 on the local address has no listener, so the connect fails.
  action.SetFtpPort("1");
  EXPECT_EQ(Run(), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_NE(ui.messages[0].text.find("Cannot connect to 127.0.0.1"), std::string::npos)
      << ui.messages[0].text;
  EXPECT_FALSE(DebugHas("Connect successful"));
  EXPECT_EQ(TempFiles().size(), 1u);
}

}  // namespace
}  // namespace vlm::testing
