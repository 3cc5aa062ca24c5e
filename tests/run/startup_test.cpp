/*
 * Tests how the application starts and ends. It covers taking over the old registry settings,
 * listing profiles and repairing old action keys, and auto-running a profile named on the command
 * line. It also covers keeping the window placement, joining command-line words, and the lines a
 * console run prints when a profile cannot run. Each StartupTest case builds an Application over a
 * recording interface and installs close and hide hooks before calling StartUp. Auto-run cases
 * then call StartupStep and run posted work until the close hook fires. ConsoleStartupTest gives
 * the console interface temporary files and reads back what was written to stderr.
 */
#include "run/startup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/config_store.h"
#include "core/legacy_migration.h"
#include "core/logs.h"
#include "core/profiles.h"
#include "core/scramble.h"
#include "core/settings.h"
#include "platform/shell/legacy_registry.h"
#include "run/console_user_interface.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/recording_user_interface.h"

namespace vlm {
namespace {

using testing::ReadFile;
using testing::WriteFile;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The hooks only count calls, so a test can check that the window was asked to end exactly once
// and hidden exactly once.
class StartupTest : public testing::TempEnvTest {
 protected:
  // Start-up with a window that counts how often it was asked to end.
  std::unique_ptr<Application> Start(const std::string& commandLine) {
    auto app = std::make_unique<Application>(ui, commandLine);
    MainWindowHooks hooks;
    hooks.close = [this] { ++closes; };
    hooks.hide = [this] { ++hides; };
    // The hooks are installed before StartUp, so a close or hide requested at any point afterwards
    // is counted.
    app->SetMainWindow(std::move(hooks));
    app->StartUp();
    return app;
  }

  testing::RecordingUserInterface ui;
  int closes = 0;
  int hides = 0;
};

TEST_F(StartupTest, FirstStartTakesOverTheOldSettingsBeforeReadingTheLogSwitch) {
  // The old storage switches the debug log on: the very first start must already write it.
  WriteFile(shell::LegacyRegistry::DefaultPath(),
            "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tamberlo\\VLM\\Settings]\n"
            "\"Log\"=dword:00000001\n");
  // An empty command line means an interactive start: no profile is auto-run and nothing is logged
  // as "Should run profile".
  auto app = Start("");

  EXPECT_EQ(IniPath(), Path("allusers") + "/VLM/vlm.ini");
  EXPECT_EQ(ReadSettingInt("Log"), 1);
  // Besides moving the old values across, the first start writes defaults such as SMTP Port 25 and
  // wp.showCmd 5.
  EXPECT_EQ(ReadIniString(kSettingsSection, "SMTP Port", "missing"), "25");
  EXPECT_EQ(ReadIniString(kSettingsSection, "wp.showCmd", "missing"), "5");
  shell::LegacyRegistry registry(shell::LegacyRegistry::DefaultPath());
  ASSERT_TRUE(registry.Load());
  // Taking over the old settings removes their key from the old storage.
  EXPECT_FALSE(registry.KeyExists(kLegacyRegistryKey));
  EXPECT_TRUE(app->profiles().empty());
  EXPECT_FALSE(app->autoRunMode());

  EXPECT_EQ(DebugLogPath(), Path("docs") + "/VLM_log.mdm");
  std::string debug = ReadFile(DebugLogPath());
  EXPECT_TRUE(Contains(debug, " - Vellomar 1.11 - Starting application\r\n"));
  EXPECT_FALSE(Contains(debug, "Should run profile"));
}

TEST_F(StartupTest, ProfilesAreListedSortedAndOldActionKeysRepaired) {
  testing::RecordingUserInterface setup;
  SetIniPath(ComputeIniPath());
  for (const char* name : {"beta", "Alpha", "gamma"}) {
    ASSERT_EQ(SaveProfile(setup, name, ProfileRecord{}, ProfileSave::kAdd), Outcome::kDone);
  }
  ActionRecord action;
  action.SetActionType(5);
  ASSERT_EQ(AddAction(setup, "beta", "Open", action), Outcome::kDone);
  // An older version stored the action under its bare name.
  std::string value = ReadIniDocument().Get(kActionsSection, "beta_____Open").value();
  DeleteIniKey(kActionsSection, "beta_____Open");
  ASSERT_NE(WriteIniString(kActionsSection, "Open", value), 0);

  auto app = Start("");
  // "Alpha" was added second but is listed first, so the list is sorted and not kept in insertion
  // order.
  EXPECT_EQ(app->profiles(), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  IniDocument doc = ReadIniDocument();
  // Start-up moves the bare key back under its profile-prefixed key and drops the bare one.
  EXPECT_EQ(doc.Get(kActionsSection, "beta_____Open"), value);
  EXPECT_FALSE(doc.Get(kActionsSection, "Open").has_value());
}

TEST_F(StartupTest, AutoRunOfAMissingProfileSaysSoEndsOnceAndKeepsThePlacement) {
  auto app = Start("No such profile");
  EXPECT_TRUE(app->autoRunMode());
  EXPECT_TRUE(app->pipeline().autoRunMode);
  std::string before = ReadFile(IniPath());

  // In auto-run the step returns false; hiding and closing happen in posted work that RunPosted
  // runs.
  EXPECT_FALSE(app->StartupStep());  // the main window stays hidden
  ui.RunPosted();
  EXPECT_EQ(hides, 1);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(app->endRequested());
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text,
            "Cannot run profile 'No such profile' because no actions are defined for it");
  EXPECT_EQ(ui.passwordPrompts, 0);
  EXPECT_EQ(app->pipeline().lastOutcome(), RunOutcome::kNotRun);

  // After an auto-run, ShutDown leaves the file byte for byte as it was, even when it is given a
  // placement.
  app->ShutDown(WindowPlacement{1, -1, -1, -1, -1, 10, 20, 300, 400});
  EXPECT_EQ(ReadFile(IniPath()), before);
  std::string audit = ReadFile(AuditLogPath());
  // The audit log records the start even for a profile that does not exist.
  EXPECT_TRUE(Contains(audit, "Profile 'No such profile': started\r\n"));
}

TEST_F(StartupTest, AutoRunScansRunsTheActionsAndEndsByItself) {
  SetIniPath(ComputeIniPath());
  // A stored wp.showCmd marks the file as already set up, so start-up does not treat this as a
  // first start.
  WriteIniInt(kSettingsSection, "wp.showCmd", 1);  // an initialised file
  WriteIniInt(kSettingsSection, "Log", 1);
  ProfileRecord profile;
  profile.Scanner = "frontend-tester (test:1)";
  profile.ScanType = 1;
  profile.PageSize = 2;
  profile.Resolution = "25";
  ASSERT_EQ(SaveProfile(ui, "Daily scan", profile, ProfileSave::kAdd), Outcome::kDone);
  ActionRecord action;
  action.SetActionType(5);
  ASSERT_EQ(AddAction(ui, "Daily scan", "Hand over", action), Outcome::kDone);

  auto app = Start("Daily scan");
  int pagesSeen = -1;
  // The executor for action type 5 replaces the real action and records how many pages reached it;
  // returning 1 leads to kSucceeded.
  app->pipeline().SetExecutor(5, [&](ActionContext& context) {
    pagesSeen = context.pagesScanned;
    return 1;
  });
  EXPECT_FALSE(app->StartupStep());
  // Waits at most 600 x 100 ms, or 60 seconds, for the run to close the window.
  for (int i = 0; i < 600 && closes == 0; ++i) {
    ui.WaitAndRunPosted(100);
  }
  // One more pass runs whatever was posted together with the close.
  ui.RunPosted();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(pagesSeen, 10);
  EXPECT_EQ(app->pipeline().lastOutcome(), RunOutcome::kSucceeded);
  ASSERT_EQ(ui.messages.size(), 1u);
  // The single closing message dismisses itself after 5 seconds.
  EXPECT_EQ(ui.messages[0].closesAfterSeconds, 5);
  EXPECT_NE(app->currentScannerName(), "Unknown");  // the probe found a scanner

  app->ShutDown(std::nullopt);
  std::string debug = ReadFile(DebugLogPath());
  EXPECT_TRUE(Contains(debug, " - Should run profile 'Daily scan'\r\n"));
  EXPECT_TRUE(Contains(debug, " - Stop\r\n"));
  EXPECT_LT(debug.find("Should run profile"), debug.find("Running profile Daily scan"));
}

TEST_F(StartupTest, InteractiveShutDownKeepsThePlacementForTheNextStart) {
  auto app = Start("");
  // A new file's default placement was never a window's.
  EXPECT_FALSE(ReadWindowPlacement().has_value());
  WindowPlacement placement{3, -1, -1, -1, -1, 40, 50, 700, 560};
  app->ShutDown(placement);
  // Only the first ShutDown stores a placement; the later call changes nothing.
  app->ShutDown(WindowPlacement{1, -1, -1, -1, -1, 0, 0, 10, 10});  // only the first counts

  auto stored = ReadWindowPlacement();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->showCmd, 3);
  EXPECT_EQ(stored->left, 40);
  EXPECT_EQ(stored->top, 50);
  EXPECT_EQ(stored->right, 700);
  EXPECT_EQ(stored->bottom, 560);
  // The keys keep the order the file has always had.
  std::vector<std::string> keys;
  // The entries come back in file order, and the rfind(..., 0) test keeps only keys that start
  // with "wp.".
  for (const auto& [key, value] : ReadIniSectionEntries(kSettingsSection)) {
    if (key.rfind("wp.", 0) == 0) {
      keys.push_back(key);
    }
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"wp.showCmd", "wp.ptMinPosition.x", "wp.ptMinPosition.y",
                                      "wp.ptMaxPosition.x", "wp.ptMaxPosition.y", "wp.left",
                                      "wp.top", "wp.right", "wp.bottom"}));
}

// A placement is restored only when its rectangle has positive width and height and it is not the
// default of a new file (showCmd 5, 0, 0, 640, 400).
TEST_F(StartupTest, StoredPlacementIsRestoredOnlyWhenAWindowCouldHaveLeftIt) {
  SetIniPath(ComputeIniPath());
  struct Case {
    const char* name;
    int showCmd, left, top, right, bottom;
    bool restored;
  } cases[] = {
      {"normal", 1, 10, 20, 410, 320, true},
      {"minimised", 2, 10, 20, 410, 320, true},
      {"maximised", 3, -4, -4, 1924, 1084, true},
      {"default of a new file", 5, 0, 0, 640, 400, false},
      {"empty rectangle", 1, 100, 100, 100, 300, false},
      {"upside down", 1, 100, 300, 400, 200, false},
  };
  for (const Case& c : cases) {
    WriteWindowPlacement({c.showCmd, -1, -1, -1, -1, c.left, c.top, c.right, c.bottom});
    EXPECT_EQ(ReadWindowPlacement().has_value(), c.restored) << c.name;
  }
  // With one of the nine keys gone, no placement is restored at all.
  DeleteIniKey(kSettingsSection, "wp.bottom");
  EXPECT_FALSE(ReadWindowPlacement().has_value()) << "a key missing";
}

// Words are joined with one blank between them, without trimming, quote handling or
// de-duplication; no words give an empty string.
TEST(CommandLineTest, WordsAfterTheProgramNameAreJoinedBySingleBlanks) {
  struct Case {
    std::vector<std::string> words;
    std::string text;
  } cases[] = {
      {{"Daily", "scan"}, "Daily scan"},
      {{"Daily scan"}, "Daily scan"},
      {{}, ""},
      {{"\"Daily", "scan\""}, "\"Daily scan\""},  // quotes the shell left are the name's own
      {{" padded "}, " padded "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinCommandLine(c.words), c.text);
  }
}

}  // namespace
}  // namespace vlm

namespace vlm {
namespace {

// What a console run prints on stderr, from the same wiring as vlm's own (app/main.cpp).
class ConsoleStartupTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // Both console streams go to temporary files, and the assertion stops the test if either
    // cannot be opened.
    err_ = std::tmpfile();
    out_ = std::tmpfile();
    ASSERT_TRUE(err_ && out_);
  }
  void TearDown() override {
    std::fclose(err_);
    std::fclose(out_);
    TempEnvTest::TearDown();
  }
  // Starts vlm with commandLine and lets it end; returns what it printed on stderr.
  std::string RunConsole(const std::string& commandLine) {
    // The same err_ file serves every RunConsole call, so it is emptied first and each call
    // returns only its own output.
    std::rewind(err_);
    ::ftruncate(::fileno(err_), 0);
    ConsoleUserInterface console(out_, err_);
    Application app(console, commandLine);
    bool ended = false;
    MainWindowHooks hooks;
    hooks.close = [&ended] { ended = true; };
    // The explain hook passes detail lines to the console, which prints them after the main
    // message.
    hooks.explain = [&console](const std::string& line) { console.ShowDetail(line); };
    app.SetMainWindow(std::move(hooks));
    app.StartUp();
    // StartupStep starts the auto-run; RunUntil then keeps the console loop going until the close
    // hook sets ended.
    app.StartupStep();
    console.RunUntil([&ended] { return ended; });
    // The outcome is read while app is still alive, for the test to check after the call.
    outcome_ = app.pipeline().lastOutcome();
    // The file is flushed before it is rewound and read back, so the buffered text is included.
    std::fflush(err_);
    std::string text;
    std::rewind(err_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, err_)) > 0;) {
      text.append(buffer, n);
    }
    return text;
  }
  // Profiles are saved through setup_, so any messages from saving stay out of the console output.
  void AddProfile(const std::string& name) {
    ProfileRecord profile;
    profile.Scanner = "frontend-tester (test:1)";
    ASSERT_EQ(SaveProfile(setup_, name, profile, ProfileSave::kAdd), Outcome::kDone);
  }
  void AddLaterAction(const std::string& profile, const std::string& name) {
    ActionRecord later;
    later.SetProfileName(profile);
    later.SetActionType(9);  // a type of a later version: does nothing, counts as done
    // The record is scrambled and written directly under profile + "_____" + name, as AddAction
    // would store it.
    ASSERT_NE(WriteIniString(kActionsSection, profile + "_____" + name,
                             ScrambleBytes(later.bytes().data(), later.bytes().size())),
              0);
  }

  std::FILE* err_ = nullptr;
  std::FILE* out_ = nullptr;
  RunOutcome outcome_ = RunOutcome::kNone;
  testing::RecordingUserInterface setup_;
};

TEST_F(ConsoleStartupTest, AProfileThatCannotRunIsExplainedInASecondLine) {
  const std::string ini = IniPath();
  const std::string cannot =
      "Vellomar: Cannot run profile 'Dialy scan' because no actions are "
      "defined for it\n";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string printed;
  } cases[] = {
      {"a mistyped name",
       [&] {
         AddProfile("Invoices");
         AddProfile("Daily scan");
         // The name is stored in Windows-1252 ("\xFC"), and the explanation lists it in UTF-8
         // ("\xC3\xBC"), sorted and joined with commas and "and".
         AddProfile("B\xFCro");
       },
       cannot + "Vellomar: There is no profile 'Dialy scan' in " + ini +
           "; its profiles are 'B\xC3\xBCro', 'Daily scan' and 'Invoices'\n"},
      {"an empty file", [&] { testing::WriteFile(ini, ""); },
       cannot + "Vellomar: There is no profile 'Dialy scan': " + ini +
           " was empty (0 bytes), so no profiles are defined\n"},
      {"a folder in the file's place", [&] { std::filesystem::create_directory(ini); },
       cannot + "Vellomar: " + ini +
           " is not a regular file, so it cannot be read; no profile can be found in it\n"},
      {"a file too large to read",
       [&] {
         testing::WriteFile(ini, "[Profiles]\n");
         // One byte over kMaxIniFileSize is enough for the file to be refused as too large.
         std::filesystem::resize_file(ini, kMaxIniFileSize + 1);
       },
       cannot + "Vellomar: " + ini + " is larger than 64 MiB, so it is not read; no profile can " +
           "be found in it\n"},
      {"a profile that has no actions", [&] { AddProfile("Dialy scan"); }, cannot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no file or folder at the ini path.
    std::filesystem::remove_all(ini);
    c.prepare();
    // Every case prints the "Cannot run" line first; only some add a second line that explains it.
    EXPECT_EQ(RunConsole("Dialy scan"), c.printed);
    EXPECT_EQ(outcome_, RunOutcome::kNotRun);
  }
}

TEST_F(ConsoleStartupTest, DamagedRecordsAreNamedAndTheProfileDoesNotRun) {
  AddProfile("Broken");
  AddLaterAction("Broken", "Keep");
  ASSERT_NE(WriteIniString(kProfilesSection, "Broken", "7A7B"), 0);  // no TAB after a scanner
  AddProfile("Mixed");
  AddLaterAction("Mixed", "Keep");
  ASSERT_NE(WriteIniString(kActionsSection, "Mixed_____Archive", "0102"), 0);  // 2 bytes
  AddLaterAction("Mixed", "Keep too");

  EXPECT_EQ(RunConsole("Broken"), "Vellomar: The stored record of profile 'Broken' in " +
                                      IniPath() +
                                      " is damaged (it does not read as a profile record), so "
                                      "the profile cannot run\n");
  // One damaged action record stops the whole profile, although its other two actions are intact.
  EXPECT_EQ(RunConsole("Mixed"),
            "Vellomar: The action record 'Mixed_____Archive' in " + IniPath() +
                " is damaged (not a whole action record), so profile 'Mixed' does not run until "
                "the action is removed or made again\n");
  // kNone, not kNotRun: neither damaged profile started, and the audit log shows no start.
  EXPECT_EQ(outcome_, RunOutcome::kNone);
  const std::string audit = ReadFile(AuditLogPath());
  EXPECT_FALSE(Contains(audit, "started")) << audit;
}

TEST_F(StartupTest, AutoRunWithAUtf8NameRunsTheWindows1252ProfileOfAFileFromWindows) {
  WriteFile(IniPath(), ReadFile(VLM_TEST_DATA_DIR "/core/records/accented_vlm.ini"));
  // The command line gives the name in UTF-8, while the file from Windows stores it in
  // Windows-1252.
  auto app = Start("B\xC3\xBCro");
  std::string ranFor;
  app->pipeline().SetExecutor(2, [&](ActionContext& context) {
    ranFor = context.profileName + "/" + context.actionName;
    return 1;
  });
  EXPECT_FALSE(app->StartupStep());
  for (int i = 0; i < 600 && closes == 0; ++i) {
    ui.WaitAndRunPosted(100);
  }
  // The executor receives the profile and action names as the file stores them, in Windows-1252
  // bytes.
  EXPECT_EQ(ranFor, "B\xFCro/Ablage f\xFCr Rechnungen");
  EXPECT_EQ(app->pipeline().lastOutcome(), RunOutcome::kSucceeded);
}

}  // namespace
}  // namespace vlm
