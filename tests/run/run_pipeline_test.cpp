#include "run/run_pipeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config_store.h"
#include "core/logs.h"
#include "core/profiles.h"
#include "core/scramble.h"
#include "core/settings.h"
#include "platform/scanner/scanner_control.h"
#include "scan/scan_session.h"
#include "tests/support/recording_user_interface.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> LogEntries(const fs::path& file) {
  std::vector<std::string> entries;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // "MM/DD/YY HH:MM:SS - text\r"
    auto dash = line.find(" - ");
    std::string text = dash == std::string::npos ? line : line.substr(dash + 3);
    if (!text.empty() && text.back() == '\r') {
      text.pop_back();
    }
    entries.push_back(text);
  }
  return entries;
}

ProfileRecord ScanProfile() {
  ProfileRecord p;
  p.Scanner = "frontend-tester (test:1)";  // feeder of ten grey pages
  p.ScanType = 1;
  p.PageSize = 2;
  p.Resolution = "25";
  return p;
}

class RunPipelineTest : public ::testing::Test {
 protected:
  RunPipelineTest() {
    folder_ = fs::temp_directory_path() /
              ("vlm-run-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "tmp");
    setenv("TMPDIR", (folder_ / "tmp").c_str(), 1);
    SetIniPath((folder_ / "vlm.ini").string());
    SetLogPaths((folder_ / "debug.log").string(), (folder_ / "audit.log").string());
    SetDebugLogEnabled(1);
    pipeline.enableMainWindow = [this](bool enable) { mainEnabled = enable; };
    pipeline.closeMainWindow = [this] { ++closes; };
    pipeline.selectedProfile = [this] { return selected; };
    pipeline.placeholderValues = [] {
      PlaceholderValues values;
      values.computerName = "desk";
      values.userName = "ann";
      return values;
    };
    session.onScanFinished = [this] {
      ++finished;
      pipeline.FinishRun();
    };
    session.enableMainWindow = [this](bool enable) { mainEnabled = enable; };
    // Run programs record what they were given; a parameter text of "fail" fails.
    pipeline.SetExecutor(5, [this](ActionContext& context) {
      executed.push_back(context.actionName);
      outputNames.push_back(context.outputFileName);
      pagesSeen.push_back(context.pagesScanned);
      if (context.pagesScanned > 0) {
        pageFilesThere.push_back(fs::exists(context.pageFilePath(context.pagesScanned)));
      }
      return context.action.ApplicationParameters() == "fail" ? 0 : 1;
    });
  }
  ~RunPipelineTest() override {
    unsetenv("TMPDIR");
    fs::remove_all(folder_);
  }

  void AddProfile(const std::string& name) {
    ASSERT_EQ(SaveProfile(ui, name, ScanProfile(), ProfileSave::kAdd), Outcome::kDone);
  }
  void AddRunAction(const std::string& profile, const std::string& name,
                    const std::string& parameters = "\"%fn\"", int type = 5) {
    ActionRecord record;
    record.SetActionType(type);
    record.SetFileNamePattern("%cn-%un.PDF");
    record.SetApplicationPath("/bin/true");
    record.SetApplicationParameters(parameters);
    ASSERT_EQ(AddAction(ui, profile, name, record), Outcome::kDone);
  }

  // Runs events until the run has ended.
  void RunToEnd() {
    for (int i = 0; i < 600 && pipeline.running(); ++i) {
      ui.WaitAndRunPosted(100);
    }
    ui.RunPosted();
    ASSERT_FALSE(pipeline.running());
  }

  std::vector<std::string> Audit() { return LogEntries(folder_ / "audit.log"); }
  std::vector<std::string> Debug() { return LogEntries(folder_ / "debug.log"); }
  bool DebugHas(const std::string& line) {
    auto entries = Debug();
    return std::find(entries.begin(), entries.end(), line) != entries.end();
  }

  fs::path folder_;
  testing::RecordingUserInterface ui;
  scanner::ScannerControl control{
      [this](std::function<void()> task) { ui.PostToUiThread(std::move(task)); }};
  ScanSession session{control, ui};
  RunPipeline pipeline{ui, session, control};
  std::string selected;
  bool mainEnabled = true;
  int closes = 0;
  int finished = 0;
  std::vector<std::string> executed, outputNames;
  std::vector<int> pagesSeen;
  std::vector<bool> pageFilesThere;
};

TEST_F(RunPipelineTest, FailedActionDoesNotStopTheOthersAndWithholdsTheConfirmation) {
  AddProfile("Daily scan");
  AddRunAction("Daily scan", "First");
  AddRunAction("Other", "Foreign");  // lies between this profile's actions in the file
  AddRunAction("Daily scan", "Second", "fail");
  AddRunAction("Daily scan", "Third");
  selected = "Daily scan";

  pipeline.RunProfile();
  EXPECT_TRUE(pipeline.running());
  EXPECT_FALSE(mainEnabled);  // while the scanner works
  RunToEnd();

  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(mainEnabled);
  EXPECT_EQ(executed, (std::vector<std::string>{"First", "Second", "Third"}));
  EXPECT_EQ(outputNames,
            (std::vector<std::string>{"desk-ann.PDF", "desk-ann.PDF", "desk-ann.PDF"}));
  EXPECT_EQ(pagesSeen, (std::vector<int>{10, 10, 10}));
  EXPECT_EQ(pageFilesThere, (std::vector<bool>{true, true, true}));
  auto audit = Audit();
  auto tail = std::vector<std::string>(audit.end() - 5, audit.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Profile 'Daily scan': started",
                      "Profile 'Daily scan': 10 pages scanned",
                      "Profile 'Daily scan': action 'First' successfully completed",
                      "Profile 'Daily scan': action 'Second' failed",
                      "Profile 'Daily scan': action 'Third' successfully completed",
                  }));
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_FALSE(pipeline.lastRunSucceeded());
  EXPECT_EQ(closes, 0);

  // The page files and the run's private folder are gone.
  EXPECT_TRUE(DebugHas("Deleting temporary files"));
  EXPECT_TRUE(DebugHas("Deleting image 10: " + session.PageFilePath(10)));
  EXPECT_FALSE(fs::exists(session.PageFilePath(1)));
  EXPECT_FALSE(fs::exists(session.pageFolder()));
  EXPECT_TRUE(DebugHas("Running action Second for profile Daily scan, action type = 5"));
}

TEST_F(RunPipelineTest, PagesReadBeforeAPaperJamStillGoThroughTheActions) {
  AddProfile("Jam");
  AddRunAction("Jam", "Keep");
  selected = "Jam";
  control.SetDeviceOptionsBeforePage(4, {{"read-return-value", "SANE_STATUS_JAMMED"}});
  pipeline.RunProfile();
  RunToEnd();
  EXPECT_EQ(finished, 1);
  // The jam is told, then the actions run on the three pages read before it.
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[0].text, "7: Paper jam in the document feeder");
  EXPECT_EQ(ui.messages[1].text, "All actions for profile 'Jam' run successfully");
  EXPECT_EQ(executed, (std::vector<std::string>{"Keep"}));
  EXPECT_EQ(pagesSeen, (std::vector<int>{3}));
  EXPECT_EQ(pageFilesThere, (std::vector<bool>{true}));
  EXPECT_TRUE(pipeline.lastRunSucceeded());
  EXPECT_FALSE(fs::exists(session.PageFilePath(1)));  // cleaned up after the actions
}

TEST_F(RunPipelineTest, ProfileWithoutActionsNeverTouchesTheScanner) {
  AddProfile("Empty");
  selected = "Empty";
  pipeline.RunProfile();
  EXPECT_FALSE(pipeline.running());
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text,
            "Cannot run profile 'Empty' because no actions are defined for it");
  EXPECT_EQ(ui.messages[0].icon, MessageIcon::Warning);
  EXPECT_TRUE(session.pageFolder().empty());  // no scan was set up
  EXPECT_FALSE(DebugHas("In OnScan"));
  EXPECT_EQ(closes, 0);
}

TEST_F(RunPipelineTest, AutoRunOfAMissingProfileSaysSoAndEnds) {
  pipeline.autoRunMode = true;
  int hides = 0;
  pipeline.hideMainWindow = [&] { ++hides; };
  pipeline.state().profileName = "Nowhere";
  pipeline.RunProfile();
  EXPECT_EQ(hides, 1);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text,
            "Cannot run profile 'Nowhere' because no actions are defined for it");
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(ui.passwordPrompts, 0);
}

TEST_F(RunPipelineTest, AutoRunConfirmsBrieflySendsTheMailAndEnds) {
  AddProfile("Night");
  AddRunAction("Night", "Only");
  WriteIniInt(kSettingsSection, "ConfirmationEmail", 1, IniPath());
  std::vector<std::string> mails;
  pipeline.sendConfirmationEmail = [&](std::string_view text) {
    mails.emplace_back(text);
    return 1;
  };
  pipeline.autoRunMode = true;
  pipeline.state().profileName = "Night";
  pipeline.RunProfile();
  RunToEnd();
  EXPECT_TRUE(pipeline.lastRunSucceeded());
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "All actions for profile 'Night' run successfully");
  EXPECT_EQ(ui.messages[0].closesAfterSeconds, 5);
  EXPECT_EQ(mails, (std::vector<std::string>{"Profile 'Night' run successfully"}));
  EXPECT_EQ(Audit().back(), "Profile 'Night': all actions ended succcessfully");
  EXPECT_EQ(closes, 1);
}

TEST_F(RunPipelineTest, InteractiveRunAsksThePasswordAndConfirmsByMailOnlyWhenPopupIsOff) {
  AddProfile("Day");
  AddRunAction("Day", "Only");
  WriteIniInt(kSettingsSection, "ConfirmationPopup", 0, IniPath());
  WriteIniInt(kSettingsSection, "ConfirmationEmail", 1, IniPath());
  WriteIniString(kSettingsSection, "PW", ScrambleText("secret"), IniPath());
  int mails = 0;
  pipeline.sendConfirmationEmail = [&](std::string_view) { return ++mails; };
  selected = "Day";

  ui.passwordReplies.push_back(std::string("wrong"));
  pipeline.RunProfile();
  EXPECT_FALSE(pipeline.running());
  EXPECT_TRUE(executed.empty());

  ui.passwordReplies.push_back(std::string("secret"));
  pipeline.RunProfile();
  RunToEnd();
  EXPECT_EQ(executed, (std::vector<std::string>{"Only"}));
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(mails, 1);
}

TEST_F(RunPipelineTest, ActionTypeWithoutExecutorFailsAndUnknownTypeSucceeds) {
  AddProfile("Mixed");
  AddRunAction("Mixed", "Print it", "", 1);  // no printing in this pipeline
  // A type from a later program version, written as that version would.
  ActionRecord future;
  future.SetProfileName("Mixed");
  future.SetActionType(9);
  WriteIniString(kActionsSection, "Mixed_____Future",
                 ScrambleBytes(future.bytes().data(), future.bytes().size()), IniPath());
  selected = "Mixed";
  pipeline.RunProfile();
  RunToEnd();
  auto audit = Audit();
  EXPECT_EQ(std::vector<std::string>(audit.end() - 2, audit.end()),
            (std::vector<std::string>{"Profile 'Mixed': action 'Print it' failed",
                                      "Profile 'Mixed': action 'Future' successfully completed"}));
  EXPECT_TRUE(DebugHas("Actions of type 1 cannot run in this build"));
  EXPECT_FALSE(pipeline.lastRunSucceeded());
}

}  // namespace
}  // namespace vlm
