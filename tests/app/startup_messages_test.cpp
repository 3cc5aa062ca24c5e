// The vlm program started as people and daemons start it: with a display that is gone or never
// was, under a comma-decimal language, against a vlm.ini from Windows or one that cannot serve,
// and without a scanner. Each run must end with a status and a reason, never a crash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "core/profiles.h"
#include "core/scramble.h"
#include "core/settings.h"
#include "tests/app/program_run_support.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/comma_locale.h"
#include "tests/support/command.h"
#include "tests/support/recording_user_interface.h"

namespace vlm {
namespace {

using testing::ReadFile;

using Result = testing::ProgramRun;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class StartupMessagesTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    ::setenv("SANE_CONFIG_DIR", VLM_TEST_DATA_DIR "/scanner", 1);
    TempEnvTest::SetUp();
    SetIniPath(ComputeIniPath());
  }

  // Runs vlm with the test's folders and none of the display, language or Qt variables of the
  // machine; extra sets those the case needs, in place of any the test program has.
  Result Run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{VLM_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(
        argv, extra, Path(""),
        {"DISPLAY=", "WAYLAND_DISPLAY=", "WAYLAND_SOCKET=", "QT_QPA_PLATFORM=", "XDG_SESSION_TYPE=",
         "LC_", "LANG=", "LANGUAGE=", "LOCPATH="});
  }

  // One grey page from the test scanner's flatbed.
  void AddProfile(const std::string& name, ProfileRecord p = {}) {
    p.Scanner = "frontend-tester (test:1)";
    p.ScanType = 1;
    p.DisableAdf = 1;
    if (p.PageSize == 0) {
      p.PageSize = 2;
      p.Resolution = "25";
    }
    ASSERT_EQ(SaveProfile(setup_, name, p, ProfileSave::kAdd), Outcome::kDone);
  }
  void AddSavePdf(const std::string& profile, const std::string& folder) {
    ActionRecord record;
    record.SetActionType(kActionSaveAsFile);
    record.SetFileType(1);
    record.SetFileNamePattern("scan.pdf");
    record.SetSaveFolder(folder);
    ASSERT_EQ(AddAction(setup_, profile, "Save", record), Outcome::kDone);
  }
  std::string Audit() { return ReadFile(Path("docs") + "/VLM_Audit.log"); }

  testing::RecordingUserInterface setup_;
};

TEST_F(StartupMessagesTest, AStaleOrMissingDisplaySendsTheRunToTheConsole) {
  AddProfile("Daily scan");
  AddSavePdf("Daily scan", Path("out"));
  std::filesystem::create_directory(Path("out"));
  const std::string stale = "vlm: cannot open the X display \":4711\"";
  struct Case {
    std::vector<std::string> environment;
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // of stderr
  } cases[] = {
      {{"DISPLAY=:4711"},
       {"Daily scan"},
       0,
       stale + "; running profile 'Daily scan' without windows"},
      {{"DISPLAY=:4711", "QT_QPA_PLATFORM=xcb"},
       {"Daily scan"},
       0,
       stale + "; running profile 'Daily scan' without windows"},
      {{"DISPLAY=:4711"},
       {},
       3,
       stale + ", so the main window cannot be shown; name a profile to run it without windows "
               "(vlm --help)"},
      // No display at all is the ordinary unattended case: nothing to remark on.
      {{}, {"Daily scan"}, 0, "Daily scan - Scan document: Setting up scanner... "},
      {{},
       {},
       3,
       "vlm: no display to show the main window on; name a profile to run it without windows "
       "(vlm --help)"},
  };
  for (const Case& c : cases) {
    const Result r = Run(c.args, c.environment);
    SCOPED_TRACE(c.environment.empty() ? "no display" : c.environment[0]);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine) << r.err;
    EXPECT_FALSE(Contains(r.err, "qt.qpa")) << "Qt was started: " << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, "All actions for profile 'Daily scan' run successfully\n");
    }
  }
  EXPECT_EQ(testing::Run("qpdf --check " + testing::Quote(Path("out/scan.pdf"))).exitCode, 0);
}

// Qt takes the C library's locale from the environment; the page size stays 4.5 x 5.5 inches.
TEST_F(StartupMessagesTest, AWindowedRunUnderACommaLocaleWritesAValidPdfOfTheCustomSize) {
  const auto locale = testing::PrepareCommaLocale(VLM_BINARY_DIR "/test-locales");
  if (locale.unavailable) {
    GTEST_SKIP() << "no comma-decimal locale can be made: " << locale.error;
  }
  ASSERT_TRUE(locale.error.empty()) << locale.error;
  ProfileRecord custom;
  custom.PageSize = 5;
  custom.Resolution = "50";
  custom.CustomWidth = "4.5";
  custom.CustomHeight = "5.5";
  AddProfile("Custom", custom);
  AddSavePdf("Custom", Path("out"));
  std::filesystem::create_directory(Path("out"));
  // A windowed auto-run confirms in a box that waits five seconds; this one need not. (The
  // placement key marks the file as set up, so start-up keeps the setting.)
  ASSERT_NE(WriteIniInt(kSettingsSection, "ConfirmationPopup", 0), 0);
  ASSERT_NE(WriteIniInt(kSettingsSection, "wp.showCmd", 1), 0);

  const Result r = Run({"Custom"}, {"QT_QPA_PLATFORM=offscreen", "LOCPATH=" + locale.path,
                                    "LC_ALL=" + std::string(testing::kCommaLocale)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Contains(r.err, "Vellomar:")) << "the console took the run: " << r.err;
  const std::string pdf = Path("out/scan.pdf");
  const testing::CommandResult check = testing::Run("qpdf --check " + testing::Quote(pdf));
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_FALSE(Contains(check.output, "WARNING")) << check.output;
  std::smatch box;
  const std::string bytes = ReadFile(pdf);
  ASSERT_TRUE(std::regex_search(bytes, box, std::regex(R"(/MediaBox \[0 0 ([0-9.]+) ([0-9.]+)\])")))
      << bytes.substr(0, 600);
  // 4.5 x 5.5 inches are 324 x 396 points; a scanner may round to a whole pixel (1.44 pt).
  EXPECT_NEAR(std::stod(box[1]), 324, 1.5) << box[0];
  EXPECT_NEAR(std::stod(box[2]), 396, 1.5) << box[0];
}

TEST_F(StartupMessagesTest, ConsoleMessagesSayWhatIsWrongAndEndWithStatusTwo) {
  const std::string ini = IniPath();
  const std::string cannot =
      "Vellomar: Cannot run profile 'Dialy scan' because no actions are defined for it\n";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string command;
    std::vector<std::string> environment;
    std::string says;  // on stderr, whole lines
  } cases[] = {
      {"a mistyped name",
       [&] {
         AddProfile("Daily scan");
         AddProfile("Invoices");
       },
       "Dialy scan",
       {},
       cannot + "Vellomar: There is no profile 'Dialy scan' in " + ini +
           "; its profiles are 'Daily scan' and 'Invoices'\n"},
      {"a folder where vlm.ini should be",
       [&] { std::filesystem::create_directory(ini); },
       "Dialy scan",
       {},
       cannot + "Vellomar: " + ini +
           " is not a regular file, so it cannot be read; no profile can be found in it\n"},
      {"a damaged profile record",
       [&] {
         AddProfile("Broken");
         AddSavePdf("Broken", Path("out"));
         ASSERT_NE(WriteIniString(kProfilesSection, "Broken", "7A7B"), 0);
       },
       "Broken",
       {},
       "Vellomar: The stored record of profile 'Broken' in " + ini +
           " is damaged (it does not read as a profile record), so the profile cannot run\n"},
      {"a damaged action record",
       [&] {
         AddProfile("Mixed");
         AddSavePdf("Mixed", Path("out"));
         ASSERT_NE(WriteIniString(kActionsSection, "Mixed_____Mail", "0102"), 0);
       },
       "Mixed",
       {},
       "Vellomar: The action record 'Mixed_____Mail' in " + ini +
           " is damaged (not a whole action record), so profile 'Mixed' does not run until the "
           "action is removed or made again\n"},
      {"no scanner",
       [&] {
         AddProfile("Daily scan");
         AddSavePdf("Daily scan", Path("out"));
         std::filesystem::create_directory(Path("no-scanners"));
       },
       "Daily scan",
       {"SANE_CONFIG_DIR=" + Path("no-scanners")},
       "Vellomar: No TWAIN supported scanner found\nVellomar: SANE reports no scanner: "
       "`scanimage -L` lists the scanners SANE can reach, and SANE_CONFIG_DIR chooses the SANE "
       "configuration (now " +
           Path("no-scanners") + ")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ini);
    c.prepare();
    const Result r = Run({c.command}, c.environment);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(Contains(Audit(), "pages scanned")) << Audit();
}

TEST_F(StartupMessagesTest, AUtf8NameRunsTheWindows1252ProfileOfAFileFromWindows) {
  testing::WriteFile(IniPath(), ReadFile(VLM_TEST_DATA_DIR "/core/records/accented_vlm.ini"));
  // The Windows folder of its one action becomes one of ours; the key and the name stay.
  auto entry = ListActions("B\xFCro", ActionOrder::kRun).at(0);
  entry.record.SetSaveFolder(Path("out"));
  ASSERT_EQ(EditAction(setup_, entry), Outcome::kDone);
  std::filesystem::create_directory(Path("out"));

  const Result r = Run({"B\xC3\xBCro"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "All actions for profile 'B\xC3\xBCro' run successfully\n");
  EXPECT_TRUE(Contains(r.err, "B\xC3\xBCro - Ablage f\xC3\xBCr Rechnungen: Running action"))
      << r.err;
  EXPECT_TRUE(Contains(Audit(),
                       "Profile 'B\xFCro': action 'Ablage f\xFCr Rechnungen' "
                       "successfully completed"));
  const auto written = std::filesystem::directory_iterator(Path("out"));
  ASSERT_NE(written, std::filesystem::directory_iterator());
  EXPECT_EQ(written->path().filename().string().rfind("Rechnung-", 0), 0u);
}

}  // namespace
}  // namespace vlm
