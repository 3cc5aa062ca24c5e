#include "core/logs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/config_store.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/recording_user_interface.h"

namespace vlm {
namespace {

using testing::FileExists;
using testing::ReadFile;

std::tm At(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LogEntry, LineFormatAndLineEnds) {
  const std::tm when = At(2011, 2, 3, 9, 5, 7);
  struct Case {
    std::string text;
    std::string entry;
  } cases[] = {
      {"abc", "02/03/11 09:05:07 - abc\r\n"},
      {"abc\n", "02/03/11 09:05:07 - abc\r\n"},
      {"abc\r\n", "02/03/11 09:05:07 - abc\r\n"},
      {"", "02/03/11 09:05:07 - \r\n"},
      {"two\nlines\n", "02/03/11 09:05:07 - two\nlines\r\n"},
      {"Stop\r\n", "02/03/11 09:05:07 - Stop\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogEntry(when, c.text), c.entry) << c.text;
  }
  EXPECT_EQ(FormatLogEntry(At(1999, 12, 31, 23, 59, 58), "x"), "12/31/99 23:59:58 - x\r\n");
}

TEST(LogEntry, MessagesAreCutTo255Characters) {
  const std::tm when = At(2011, 2, 3, 9, 5, 7);
  const std::string prefix = "02/03/11 09:05:07 - ";
  EXPECT_EQ(FormatLogEntry(when, std::string(300, 'x')), prefix + std::string(255, 'x') + "\r\n");
  // A CR LF split by the cut still leaves one line end.
  EXPECT_EQ(FormatLogEntry(when, std::string(254, 'x') + "\r\n"),
            prefix + std::string(254, 'x') + "\r\n");
}

class LogsTest : public testing::TempEnvTest {};

TEST_F(LogsTest, LogsLiveInTheDocumentsFolderElseTheUserConfigFolder) {
  EXPECT_EQ(AuditLogPath(), Path("docs/VLM_Audit.log"));
  EXPECT_EQ(DebugLogPath(), Path("docs/VLM_log.mdm"));
  ::unsetenv("XDG_DOCUMENTS_DIR");
  ::setenv("HOME", Path("home").c_str(), 1);
  EXPECT_EQ(LogFolder(), Path("config/vellomar"));
  testing::WriteFile(Path("config/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(LogFolder(), Path("home/Dokumente"));
}

TEST_F(LogsTest, DebugLogFollowsTheSwitchAuditLogAlwaysWrites) {
  ASSERT_NE(WriteIniInt("Settings", "Log", 0), 0);
  ReadDebugLogSwitch();
  EXPECT_EQ(DebugLogEnabled(), 0);
  WriteDebugLog("hidden\n");
  WriteAuditLog("Profile 'A' added\n");
  EXPECT_FALSE(FileExists(DebugLogPath()));
  std::string audit = ReadFile(AuditLogPath());
  ASSERT_EQ(audit.size(), std::string("02/03/11 09:05:07 - Profile 'A' added\r\n").size());
  EXPECT_EQ(audit.substr(17), " - Profile 'A' added\r\n");

  ASSERT_NE(WriteIniInt("Settings", "Log", 1), 0);
  ReadDebugLogSwitch();
  WriteDebugLog("one\r\n");
  WriteDebugLog("two\n");
  LogWindowsVersion();
  std::string debug = ReadFile(DebugLogPath());
  EXPECT_NE(debug.find(" - one\r\n"), std::string::npos);
  EXPECT_NE(debug.find(" - two\r\n"), std::string::npos);
  EXPECT_NE(debug.find(" - Running on "), std::string::npos);
  EXPECT_NE(debug.find(", kernel "), std::string::npos);
}

TEST_F(LogsTest, UnwritableLogIsDroppedSilently) {
  SetLogPaths(Path("missing/VLM_log.mdm"), Path("missing/VLM_Audit.log"));
  SetDebugLogEnabled(1);
  WriteAuditLog("x");
  WriteDebugLog("y");
  EXPECT_FALSE(FileExists(Path("missing")));
}

TEST_F(LogsTest, SystemDescriptionNamesDistributionAndKernel) {
  testing::WriteFile(Path("os-release"),
                     "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  std::string line = SystemDescription(Path("os-release"));
  EXPECT_EQ(line.rfind("Running on Debian GNU/Linux 12 (bookworm), kernel ", 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(SystemDescription(Path("none")).rfind("Running on Linux, kernel ", 0), 0u);
}

TEST(ShowLastSystemError, ShowsTheErrorTextWithTheErrorIcon) {
  testing::RecordingUserInterface ui;
  errno = ENOENT;
  std::string text = ShowLastSystemError(ui);
  EXPECT_EQ(text, std::strerror(ENOENT));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, text);
  EXPECT_EQ(ui.messages[0].icon, MessageIcon::Error);
}

}  // namespace
}  // namespace vlm
