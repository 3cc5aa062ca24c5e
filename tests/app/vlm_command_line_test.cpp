// The vlm program run from the command line without a display, as a shortcut, a cron job or a
// scanner button daemon would start it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "core/logs.h"
#include "core/profiles.h"
#include "core/scramble.h"
#include "core/settings.h"
#include "tests/app/program_run_support.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/recording_user_interface.h"

namespace vlm {
namespace {

using testing::ReadFile;

using Result = testing::ProgramRun;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class VlmCommandLineTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    // The program must only ever meet the suite's own scanners.
    ::setenv("SANE_CONFIG_DIR", VLM_TEST_DATA_DIR "/scanner", 1);
    TempEnvTest::SetUp();
    SetIniPath(ComputeIniPath());
  }

  // Runs vlm with the test's folders; display variables are dropped unless given in extra.
  Result Run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{VLM_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(argv, extra, Path(""), testing::kDisplayVariables,
                               addressSpaceLimit_);
  }

  void AddProfile(const std::string& name) {
    // A feeder of ten grey pages.
    ASSERT_EQ(
        SaveProfile(setup_, name, testing::GreyTestProfile("test:1", "25"), ProfileSave::kAdd),
        Outcome::kDone);
  }
  void AddAction(const std::string& profile, const std::string& name, int type,
                 const std::string& saveFolder = "") {
    ActionRecord record;
    record.SetActionType(type);
    record.SetFileType(1);
    record.SetFileNamePattern("scan.pdf");
    record.SetSaveFolder(saveFolder);
    ASSERT_EQ(vlm::AddAction(setup_, profile, name, record), Outcome::kDone);
  }
  // An action of a type from a later version, which does nothing here and counts as done.
  void AddLaterTypeAction(const std::string& profile, const std::string& name) {
    ActionRecord later;
    later.SetProfileName(profile);
    later.SetActionType(9);
    ASSERT_NE(WriteIniString(kActionsSection, profile + "_____" + name,
                             ScrambleBytes(later.bytes().data(), later.bytes().size())),
              0);
  }
  std::string Audit() { return ReadFile(Path("docs") + "/VLM_Audit.log"); }
  // Only the user's private temporary folder itself may stay; each run's folder goes.
  bool TmpIsEmpty() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Path("tmp"))) {
      if (entry.path().parent_path() != Path("tmp") || !entry.is_directory() ||
          entry.path().filename().string().rfind("vellomar-", 0) != 0) {
        return false;
      }
    }
    return true;
  }

  testing::RecordingUserInterface setup_;
  rlim_t addressSpaceLimit_ = 0;  // for vlm, when not 0
};

TEST_F(VlmCommandLineTest, ProfileNameFromSeparateWordsOrOneQuotedWordRunsAndSucceeds) {
  AddProfile("Daily scan");
  AddLaterTypeAction("Daily scan", "Later");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> environment;
  } cases[] = {
      {{"Daily", "scan"}, {}},
      {{"Daily scan"}, {}},
      // --headless wins over a display, which here does not even exist.
      {{"--headless", "--", "Daily", "scan"}, {"DISPLAY=:99"}},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args, c.environment);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "All actions for profile 'Daily scan' run successfully\n");
  }
  std::string audit = Audit();
  std::size_t runs = 0;
  for (std::size_t at = 0;
       (at = audit.find("Profile 'Daily scan': 10 pages scanned", at)) != std::string::npos; ++at) {
    ++runs;
  }
  EXPECT_EQ(runs, 3u);
  EXPECT_TRUE(Contains(audit, "Profile 'Daily scan': action 'Later' successfully completed"));
  EXPECT_TRUE(TmpIsEmpty()) << "page files left behind";
}

TEST_F(VlmCommandLineTest, FailedActionGivesStatusOneAfterTheOtherActionsRan) {
  AddProfile("Mixed");
  // Fails in every build: the folder it saves into does not exist.
  AddAction("Mixed", "Missing folder", 2, "/nonexistent/vellomar-test-folder");
  AddLaterTypeAction("Mixed", "Later");
  Result r = Run({"Mixed"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");  // no confirmation
  std::string audit = Audit();
  EXPECT_TRUE(Contains(audit, "Profile 'Mixed': action 'Missing folder' failed"));
  EXPECT_TRUE(Contains(audit, "Profile 'Mixed': action 'Later' successfully completed"));
  EXPECT_FALSE(Contains(audit, "all actions ended"));
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(VlmCommandLineTest, MissingProfileIsReportedOnStandardErrorWithStatusTwo) {
  WriteIniInt(kSettingsSection, "wp.showCmd", 1);
  WriteIniInt(kSettingsSection, "Log", 1);
  Result r = Run({"No", "such", "profile"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Contains(
      r.err, "Cannot run profile 'No such profile' because no actions are defined for it\n"));
  std::string debug = ReadFile(Path("docs") + "/VLM_log.mdm");
  EXPECT_TRUE(Contains(debug, "Should run profile 'No such profile'"));
  EXPECT_TRUE(Contains(debug, "Message: Cannot run profile 'No such profile'"));
  EXPECT_TRUE(Contains(debug, " - Stop\r\n"));
  // Unattended runs leave the window placement alone.
  EXPECT_EQ(ReadIniString(kSettingsSection, "wp.showCmd"), "1");
}

TEST_F(VlmCommandLineTest, VlmIniLargerThanTheMemoryIsReportedAndEndsWithStatusTwo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit does not fit the sanitizer's reservations";
#endif
  AddProfile("Big");
  AddLaterTypeAction("Big", "Later");
  {
    // Some 48 MiB of a section nobody asks for: a vlm.ini the store still reads whole.
    std::ofstream out(IniPath(), std::ios::binary | std::ios::app);
    out << "[Archive]\n";
    const std::string value(60000, 'x');
    for (int i = 0; i < 800; ++i) {
      out << "entry" << i << '=' << value << '\n';
    }
  }
  // The least address space in which vlm starts at all on this machine, to within 4 MiB.
  rlim_t fits = rlim_t{4} << 30, fails = rlim_t{16} << 20;
  while (fits - fails > (rlim_t{4} << 20)) {
    addressSpaceLimit_ = fails + (fits - fails) / 2;
    (Run({"--version"}).status == 0 ? fits : fails) = addressSpaceLimit_;
  }
  ASSERT_LT(fits, rlim_t{4} << 30) << "vlm --version does not start even with 4 GiB";
  // Too little room to read the file whole, at start-up or later in the run.
  for (rlim_t extra : {rlim_t{8} << 20, rlim_t{24} << 20, rlim_t{40} << 20}) {
    addressSpaceLimit_ = fits + extra;
    Result r = Run({"Big"});
    EXPECT_EQ(r.status, 2) << "extra " << (extra >> 20) << " MiB: " << r.err;
    EXPECT_TRUE(Contains(r.err, "Error allocating memory")) << r.err;
    EXPECT_FALSE(Contains(r.err, "terminate called")) << r.err;
  }
  EXPECT_FALSE(Contains(Audit(), "all actions ended"));
}

TEST_F(VlmCommandLineTest, UsageErrorsAndHelp) {
  Result help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* part : {"Usage: vlm", "--headless", "Exit status:", "  0  ", "  1  ", "  2  ",
                           "  3  ", "vlm \"Daily scan\""}) {
    EXPECT_TRUE(Contains(help.out, part)) << part;
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{}, 3, "no display"},
      {{"--headless"}, 3, "no display"},
      {{"--frobnicate", "Daily"}, 3, "unknown option --frobnicate"},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.says;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
  }
  EXPECT_FALSE(Contains(Audit(), "started"));
}

}  // namespace
}  // namespace vlm
