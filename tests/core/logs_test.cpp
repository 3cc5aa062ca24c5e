/*
 * Tests of log line formatting, log file places and log writing. FormatLogEntry is checked with
 * fixed calendar values built by At. LogsInAZone sets a fixed zone of UTC+05:45 so that StampAt
 * can work out expected stamps without the C library. Entries splits a log at each CR LF, and
 * StampedEntry accepts any second between two clock readings taken around the writes. The debug
 * log obeys the Log switch read from vlm.ini, while the audit log is written regardless.
 */
#include "core/logs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/config_store.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/recording_user_interface.h"

namespace vlm {
namespace {

using testing::FileExists;
using testing::ReadFile;

// Only the fields the stamp prints are set; the rest stay zero.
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
  // The year is printed with two digits, so 1999 gives "99".
  EXPECT_EQ(FormatLogEntry(At(1999, 12, 31, 23, 59, 58), "x"), "12/31/99 23:59:58 - x\r\n");
}

TEST(LogEntry, MessagesAreCutTo255Characters) {
  const std::tm when = At(2011, 2, 3, 9, 5, 7);
  const std::string prefix = "02/03/11 09:05:07 - ";
  // 300 characters are cut to 255, and the CR LF is added after the cut.
  EXPECT_EQ(FormatLogEntry(when, std::string(300, 'x')), prefix + std::string(255, 'x') + "\r\n");
  // A CR LF split by the cut still leaves one line end.
  EXPECT_EQ(FormatLogEntry(when, std::string(254, 'x') + "\r\n"),
            prefix + std::string(254, 'x') + "\r\n");
}

class LogsTest : public testing::TempEnvTest {};

TEST_F(LogsTest, LogsLiveInTheDocumentsFolderElseTheUserConfigFolder) {
  // These paths come from the documents folder the temporary environment gives; unsetting
  // XDG_DOCUMENTS_DIR below changes the answer.
  EXPECT_EQ(AuditLogPath(), Path("docs/VLM_Audit.log"));
  EXPECT_EQ(DebugLogPath(), Path("docs/VLM_log.mdm"));
  ::unsetenv("XDG_DOCUMENTS_DIR");
  ::setenv("HOME", Path("home").c_str(), 1);
  // Without the variable or a user-dirs file, logs go to the vellomar folder under the config
  // folder.
  EXPECT_EQ(LogFolder(), Path("config/vellomar"));
  testing::WriteFile(Path("config/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  // $HOME in the user-dirs.dirs value is expanded to the HOME set above.
  EXPECT_EQ(LogFolder(), Path("home/Dokumente"));
}

// "MM/DD/YY HH:MM:SS" of moment t in the zone UTC+05:45, worked out without the C library's
// zone handling.
std::string StampAt(std::time_t t) {
  std::tm utc{};
  // Example: t = 0 is shifted by 20700 s, giving "01/01/70 05:45:00".
  const std::time_t shifted = t + 5 * 3600 + 45 * 60;
  ::gmtime_r(&shifted, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", utc.tm_mon + 1, utc.tm_mday,
                utc.tm_year % 100, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// The log's text split after each CR LF.
std::vector<std::string> Entries(const std::string& log) {
  std::vector<std::string> entries;
  for (std::size_t start = 0; start < log.size();) {
    std::size_t end = log.find("\r\n", start);
    // A last piece without CR LF still becomes an entry, so a missing line end shows up as a
    // mismatch.
    end = end == std::string::npos ? log.size() : end + 2;
    entries.push_back(log.substr(start, end - start));
    start = end;
  }
  return entries;
}

// Whether entry is "<stamp> - text" CR LF, stamped at a second from `from` to `to`.
::testing::AssertionResult StampedEntry(const std::string& entry, const std::string& text,
                                        std::time_t from, std::time_t to) {
  // Trying each second in the range lets the clock tick between the readings without failing the
  // check.
  for (std::time_t t = from; t <= to; ++t) {
    if (entry == StampAt(t) + " - " + text + "\r\n") {
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure()
         << "entry \"" << entry << "\" is not \"" << StampAt(from) << " - " << text << "\\r\\n\"";
}

class LogsInAZone : public LogsTest {
 protected:
  void SetUp() override {
    LogsTest::SetUp();
    if (const char* tz = std::getenv("TZ")) {
      savedZone_ = tz;
    }
    ::setenv("TZ", "VLM-5:45", 1);  // local time is UTC+05:45
    ::tzset();
  }
  void TearDown() override {
    if (savedZone_) {
      ::setenv("TZ", savedZone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    LogsTest::TearDown();
  }

 private:
  std::optional<std::string> savedZone_;
};

TEST_F(LogsInAZone, DebugLogFollowsTheSwitchAuditLogAlwaysWrites) {
  // A vlm.ini without the key: the debug log is off, whatever it was before.
  ASSERT_NE(WriteIniInt("Settings", "ConfirmationPopup", 1), 0);
  SetDebugLogEnabled(1);
  ReadDebugLogSwitch();
  EXPECT_EQ(DebugLogEnabled(), 0);

  const std::time_t before = std::time(nullptr);
  WriteDebugLog("hidden\n");
  WriteAuditLog("Profile 'A' added\n");
  std::time_t after = std::time(nullptr);
  // With the switch off, the debug log file is never even created.
  EXPECT_FALSE(FileExists(DebugLogPath()));
  const auto audit = Entries(ReadFile(AuditLogPath()));
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_TRUE(StampedEntry(audit[0], "Profile 'A' added", before, after));

  ASSERT_NE(WriteIniInt("Settings", "Log", 1), 0);
  ReadDebugLogSwitch();
  EXPECT_EQ(DebugLogEnabled(), 1);
  WriteDebugLog("one\r\n");
  WriteDebugLog("two\n");
  WriteDebugLogFormat("Deleting image %d: %s\n", 3, "/tmp/x/CP3.tif");
  after = std::time(nullptr);
  const auto debug = Entries(ReadFile(DebugLogPath()));
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_TRUE(StampedEntry(debug[0], "one", before, after));
  EXPECT_TRUE(StampedEntry(debug[1], "two", before, after));
  EXPECT_TRUE(StampedEntry(debug[2], "Deleting image 3: /tmp/x/CP3.tif", before, after));

  ASSERT_NE(WriteIniInt("Settings", "Log", 0), 0);
  ReadDebugLogSwitch();
  WriteDebugLog("after the switch\n");
  // After the switch goes off, no fourth entry is added.
  EXPECT_EQ(Entries(ReadFile(DebugLogPath())).size(), 3u);
}

TEST_F(LogsTest, WindowsVersionLineNamesTheSystem) {
  SetDebugLogEnabled(1);
  LogWindowsVersion();
  const std::string debug = ReadFile(DebugLogPath());
  EXPECT_NE(debug.find(" - Running on "), std::string::npos) << debug;
  EXPECT_NE(debug.find(", kernel "), std::string::npos) << debug;
}

TEST_F(LogsTest, UnwritableLogIsDroppedSilently) {
  SetLogPaths(Path("missing/VLM_log.mdm"), Path("missing/VLM_Audit.log"));
  SetDebugLogEnabled(1);
  WriteAuditLog("x");
  WriteDebugLog("y");
  // Writing fails because the folder is missing, and the folder is not created.
  EXPECT_FALSE(FileExists(Path("missing")));
}

TEST_F(LogsTest, SystemDescriptionNamesDistributionAndKernel) {
  testing::WriteFile(Path("os-release"),
                     "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  std::string line = SystemDescription(Path("os-release"));
  EXPECT_EQ(line.rfind("Running on Debian GNU/Linux 12 (bookworm), kernel ", 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n');
  // Without an os-release file, the system is named "Linux".
  EXPECT_EQ(SystemDescription(Path("none")).rfind("Running on Linux, kernel ", 0), 0u);
}

TEST(ShowLastSystemError, ShowsTheErrorTextWithTheErrorIcon) {
  testing::RecordingUserInterface ui;
  // errno is set just before the call, which reads the error from it.
  errno = ENOENT;
  std::string text = ShowLastSystemError(ui);
  EXPECT_EQ(text, std::strerror(ENOENT));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, text);
  EXPECT_EQ(ui.messages[0].icon, MessageIcon::Error);
}

}  // namespace
}  // namespace vlm
