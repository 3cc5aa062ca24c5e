/*
 * Tests RunPipeline end to end against the frontend-tester scanner, which feeds ten pages. The
 * fixture gives each test its own folder for vlm.ini, the logs and TMPDIR, and it records the
 * window callbacks. An executor for action type 5 records each action's name, output file name,
 * page count and whether the last page file exists. Scanner events reach the pipeline through the
 * recording interface's posted queue, so tests pump that queue with RunToEnd. The checks then read
 * the audit and debug logs, the messages shown and the files left behind.
 */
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
#include "tests/support/sane_shim.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// Splits each log line after its first " - ", dropping the timestamp and a trailing \r. A line
// without " - " is kept whole.
std::vector<std::string> LogEntries(const fs::path& file) {
  std::vector<std::string> entries;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // "MM/DD/YY HH:MM:SS - text\r"
    auto dash = line.find(" - ");
    // For example, "01/02/03 10:00:00 - Deleting temporary files\r" becomes "Deleting temporary
    // files".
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
    // With the debug log switched on, DebugHas can see the pipeline's steps.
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
        // The last page file still existing when an action runs shows that cleanup waits until
        // after the actions.
        pageFilesThere.push_back(fs::exists(context.pageFilePath(context.pagesScanned)));
      }
      // Returning 0 for the parameter text "fail" makes that action fail.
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
    // RunToEnd fails the test if the run is still going after about a minute of waiting.
    ASSERT_FALSE(pipeline.running());
  }

  std::vector<std::string> Audit() { return LogEntries(folder_ / "audit.log"); }
  std::vector<std::string> Debug() { return LogEntries(folder_ / "debug.log"); }
  bool DebugHas(const std::string& line) {
    auto entries = Debug();
    // DebugHas compares whole entries, so a partial match does not count.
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
  // The failure of Second does not keep Third from running, and the actions run in their order in
  // the file.
  EXPECT_EQ(executed, (std::vector<std::string>{"First", "Second", "Third"}));
  EXPECT_EQ(outputNames,
            (std::vector<std::string>{"desk-ann.PDF", "desk-ann.PDF", "desk-ann.PDF"}));
  EXPECT_EQ(pagesSeen, (std::vector<int>{10, 10, 10}));
  EXPECT_EQ(pageFilesThere, (std::vector<bool>{true, true, true}));
  auto audit = Audit();
  // Only the last five entries are compared, because the audit log may hold earlier lines.
  auto tail = std::vector<std::string>(audit.end() - 5, audit.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Profile 'Daily scan': started",
                      "Profile 'Daily scan': 10 pages scanned",
                      "Profile 'Daily scan': action 'First' successfully completed",
                      "Profile 'Daily scan': action 'Second' failed",
                      "Profile 'Daily scan': action 'Third' successfully completed",
                  }));
  // A failed action withholds the confirmation message.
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

// A scan ended by the scanner is no document: the fault is told, no action runs, nothing
// claims success and no page file stays. The jam as the fourth sheet starts used to be lost:
// the run ended on the third page's "no more pages" before the fault arrived.
TEST_F(RunPipelineTest, ScannerFaultEndsTheRunWithoutActionsAndLeavesNoPages) {
  // page is the page at which the shim fails, and when says whether it fails as the page starts or
  // in the middle of it. The audit reports page minus one pages, so the jam at page 4 gives "after
  // 3 pages".
  struct Case {
    const char* profile;
    const char* status;
    int page;
    testing::SaneShim::When when;
    std::string text;
  };
  using When = testing::SaneShim::When;
  const Case cases[] = {
      {"Jam", "SANE_STATUS_JAMMED", 4, When::kStart, "7: Paper jam in the document feeder"},
      {"Cover", "SANE_STATUS_COVER_OPEN", 1, When::kStart, "8: The scanner cover is open"},
      {"Cable", "SANE_STATUS_IO_ERROR", 2, When::kMidPage,
       "9: Error communicating with the scanner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    AddProfile(c.profile);
    AddRunAction(c.profile, "Keep");
    selected = c.profile;
    ui.messages.clear();
    executed.clear();
    finished = 0;
    // A new shim for each case, which ends with its scope.
    testing::SaneShim shim;
    shim.Fail(c.status, c.page, c.when);
    pipeline.RunProfile();
    RunToEnd();
    EXPECT_EQ(finished, 1);
    ASSERT_EQ(ui.messages.size(), 1u);  // the fault, no confirmation
    EXPECT_EQ(ui.messages[0].text, c.text);
    EXPECT_TRUE(executed.empty());
    EXPECT_EQ(pipeline.lastOutcome(), RunOutcome::kNotRun);
    EXPECT_FALSE(pipeline.lastRunSucceeded());
    EXPECT_TRUE(mainEnabled);
    const std::string name = c.profile;
    auto audit = Audit();
    EXPECT_EQ(audit.back(), "Profile '" + name + "': scanning failed after " +
                                std::to_string(c.page - 1) + " pages: " + c.text);
    // No success line may appear for this profile.
    EXPECT_EQ(std::count(audit.begin(), audit.end(),
                         "Profile '" + name + "': all actions ended succcessfully"),
              0);
    EXPECT_TRUE(DebugHas("No actions run"));
    EXPECT_FALSE(fs::exists(session.PageFilePath(1)));
    EXPECT_FALSE(fs::exists(session.pageFolder()));
  }
}

// Cancel while pages come in ends the scan and the run like a fault, told by nobody but the
// person who pressed it.
TEST_F(RunPipelineTest, CancelWhileScanningEndsTheRunWithoutActionsAndLeavesNoPages) {
  AddProfile("Stop");
  AddRunAction("Stop", "Keep");
  selected = "Stop";
  // The read delay slows each page enough for the cancel to land while pages are still coming in.
  control.SetDeviceOptions({{"read-delay", "yes"}, {"read-delay-duration", "20000"}});
  pipeline.RunProfile();
  ASSERT_TRUE(pipeline.running());
  // The loop waits until the page counter moves past 1. The counter at 2 matches the audit's
  // "after 1 pages".
  for (int i = 0; i < 500 && session.pageCounter() == 1; ++i) {
    ui.WaitAndRunPosted(100);
  }
  ASSERT_EQ(session.pageCounter(), 2);
  pipeline.RequestStop();  // what the activity window's Cancel does
  RunToEnd();
  EXPECT_TRUE(executed.empty());
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(pipeline.lastOutcome(), RunOutcome::kNotRun);
  EXPECT_EQ(Audit().back(), "Profile 'Stop': scanning cancelled after 1 pages");
  EXPECT_FALSE(fs::exists(session.PageFilePath(1)));
  EXPECT_FALSE(fs::exists(session.pageFolder()));
}

// A device that holds on to a read for long does not hold the run up: the cancel ends the run,
// the session closes, and all that happens while the device still sits in its read.
TEST_F(RunPipelineTest, CancelEndsTheRunWhileTheDeviceStillHoldsARead) {
  AddProfile("Held");
  AddRunAction("Held", "Keep");
  selected = "Held";
  fs::path record = folder_ / "device.txt";
  testing::SaneShim shim;
  // The shim holds the device in a read at page 2 and writes what happens to the record file.
  shim.Hold(2, 20000).Record(record.string());
  pipeline.RunProfile();
  auto held = [&] {
    std::ifstream in(record);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
  };
  for (int i = 0; i < 500 && held().find("hold-begin") == std::string::npos; ++i) {
    ui.WaitAndRunPosted(100);
  }
  ASSERT_EQ(held(), "hold-begin\n");
  // Page 1 was announced before page 2 began; on a busy machine that event may still wait.
  ui.RunPosted();
  pipeline.RequestStop();
  RunToEnd();
  // Still only "hold-begin": the run ended while the read was held.
  EXPECT_EQ(held(), "hold-begin\n");  // the device has not let go yet
  EXPECT_TRUE(executed.empty());
  EXPECT_EQ(Audit().back(), "Profile 'Held': scanning cancelled after 1 pages");
  EXPECT_FALSE(fs::exists(session.PageFilePath(1)));
  // The control no longer counts as acquiring even though the device has not returned.
  EXPECT_FALSE(control.Acquiring());
}

// Asked to end while the actions run (a signal): the action under way ends whole, the next does
// not start, and the run does not pass for a success.
TEST_F(RunPipelineTest, AbandonedRunStartsNoFurtherAction) {
  AddProfile("Two");
  AddRunAction("Two", "First");
  AddRunAction("Two", "Second");
  selected = "Two";
  // This executor asks the pipeline to abandon the run while the first action is under way.
  pipeline.SetExecutor(5, [this](ActionContext& context) {
    executed.push_back(context.actionName);
    pipeline.Abandon();
    return 1;
  });
  pipeline.RunProfile();
  RunToEnd();
  EXPECT_EQ(executed, std::vector<std::string>{"First"});
  // An abandoned run counts as kActionFailed, not as a success, and shows no message.
  EXPECT_EQ(pipeline.lastOutcome(), RunOutcome::kActionFailed);
  EXPECT_TRUE(ui.messages.empty());
  auto audit = Audit();
  EXPECT_EQ(audit.back(), "Profile 'Two': stopped before all actions ran");
  EXPECT_FALSE(fs::exists(session.PageFilePath(1)));
}

TEST_F(RunPipelineTest, ProfileWithoutActionsNeverTouchesTheScanner) {
  AddProfile("Empty");
  selected = "Empty";
  // With no actions, RunProfile returns at once with a warning and sets up no scan.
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
  // In auto-run mode the window is hidden, the missing profile is reported, the window is closed,
  // and no password is asked.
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
  // The mail confirmation is switched on, so a successful run also sends one mail.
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
  // In auto-run mode the confirmation closes by itself after 5 seconds.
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

  // The wrong password stops the run before it starts, so nothing runs and nothing scans.
  ui.passwordReplies.push_back(std::string("wrong"));
  pipeline.RunProfile();
  EXPECT_FALSE(pipeline.running());
  EXPECT_TRUE(executed.empty());

  ui.passwordReplies.push_back(std::string("secret"));
  pipeline.RunProfile();
  RunToEnd();
  EXPECT_EQ(executed, (std::vector<std::string>{"Only"}));
  // With ConfirmationPopup 0, no message is shown, and only the mail confirms the run.
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(mails, 1);
}

TEST_F(RunPipelineTest, ActionTypeWithoutExecutorFailsAndUnknownTypeSucceeds) {
  AddProfile("Mixed");
  // Type 1 has no executor registered, so this action fails and is logged as unable to run.
  AddRunAction("Mixed", "Print it", "", 1);  // no printing in this pipeline
  // A type from a later program version, written as that version would.
  ActionRecord future;
  future.SetProfileName("Mixed");
  // An action type the pipeline does not know is treated as completed successfully.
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
  // The one failed action is enough for the run not to count as a success.
  EXPECT_FALSE(pipeline.lastRunSucceeded());
}

}  // namespace
}  // namespace vlm
