/*
 * Drives the main window, its activity window, the help page and the platform check through real
 * Qt widgets in a temporary environment. MainDialogTest builds an Application and a CBrfDlg over
 * one shared QtUserInterface and seeds profiles through a separate recording interface. Modal
 * boxes are answered by a ModalScript whose seen list records each box, mostly as title|text|icon.
 * Runs use SANE's test scanner, and SetExecutor swaps in a counting function for an action type so
 * outcomes can be checked without real actions. The dialog must be destroyed before the
 * application it references, and the INI file is compared as text to prove that commands left it
 * alone.
 */
#include "ui/main_dialog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/config_store.h"
#include "core/logs.h"
#include "core/profiles.h"
#include "core/scramble.h"
#include "core/settings.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/recording_user_interface.h"
#include "tests/support/sane_shim.h"
#include "tests/ui/ui_test_support.h"
#include "ui/help.h"
#include "ui/qt_platform.h"

namespace vlm::ui {
namespace {

using testing::ModalScript;
using testing::ReadFile;
using testing::WaitUntil;

class MainDialogTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    testing::EnsureQtApplication();
    // Set here as well: the windows must never meet the machine's own scanners.
    ::setenv("SANE_CONFIG_DIR", VLM_TEST_DATA_DIR "/scanner", 1);
    TempEnvTest::SetUp();
    // This is taken after the base SetUp, so the path is computed from the environment that SetUp
    // has just prepared.
    SetIniPath(ComputeIniPath());
  }
  void TearDown() override {
    // The dialog was built over *app and ui, so it goes first, and the application follows before
    // the base tear-down runs.
    dialog.reset();
    app.reset();
    TempEnvTest::TearDown();
  }

  // Starts the program's windows as main() does; interactive starts wait for the window.
  void Open(const std::string& commandLine = "") {
    app = std::make_unique<Application>(ui, commandLine);
    dialog = std::make_unique<CBrfDlg>(*app, ui);
    // This counts each finished signal, whether it comes from Exit or from an auto-run ending, so
    // tests can check that the window closed exactly once.
    QObject::connect(dialog.get(), &QDialog::finished, [this](int) { ++finished; });
    // A profile name on the command line starts an auto-run that may never show the window, so
    // waiting for it would only time out.
    if (commandLine.empty()) {
      ASSERT_TRUE(WaitUntil([this] { return dialog->isVisible(); }));
    }
  }

  void AddProfile(const std::string& name) {
    ProfileRecord p;
    p.Scanner = "frontend-tester (test:1)";
    p.ScanType = 1;
    p.PageSize = 2;
    p.Resolution = "25";
    ASSERT_EQ(SaveProfile(setup, name, p, ProfileSave::kAdd), Outcome::kDone);
  }

  // The names are read in display order from the list widget, so comparisons see what the user
  // sees rather than what the file holds.
  QStringList ListedProfiles() const {
    QStringList names;
    for (int i = 0; i < dialog->profileList()->count(); ++i) {
      names << dialog->profileList()->item(i)->text();
    }
    return names;
  }

  // Profiles are written through this interface so that the fixture's set-up never shows Qt boxes.
  testing::RecordingUserInterface setup;  // for storing the fixture's profiles
  QtUserInterface ui;
  std::unique_ptr<Application> app;
  std::unique_ptr<CBrfDlg> dialog;
  // This is the number of finished signals since Open connected to the dialog.
  int finished = 0;
};

TEST_F(MainDialogTest, FreshStartShowsAnEmptyListWithOnlyTheAlwaysUsableButtons) {
  Open();
  EXPECT_EQ(dialog->windowTitle(), "Vellomar - Tamberlo Software");
  EXPECT_EQ(dialog->profileList()->count(), 0);
  // Each entry gives a command's button, its label (the ampersand marks the mnemonic) and whether
  // it may be used with no profile selected; the four profile commands start disabled.
  struct Case {
    int command;
    const char* text;
    bool enabled;
  } cases[] = {
      {kAddProfileCommand, "&Add profile", true},
      {kEditProfileCommand, "&Edit profile", false},
      {kRemoveProfileCommand, "&Remove profile", false},
      {kRunProfileCommand, "R&un profile", false},
      {kCreateShortcutCommand, "Create sh&ortcut for profile", false},
      {kHelpCommand, "&Help", true},
      {kInfoCommand, "&Info", true},
      {kSettingsCommand, "&Settings", true},
      {kExitCommand, "E&xit", true},
  };
  for (const Case& c : cases) {
    QPushButton* button = dialog->button(c.command);
    ASSERT_NE(button, nullptr) << c.command;
    EXPECT_EQ(button->text(), c.text);
    EXPECT_EQ(button->isEnabled(), c.enabled) << c.text;
    // Every button carries an icon, whatever its state.
    EXPECT_FALSE(button->icon().isNull()) << c.text;
  }
  EXPECT_TRUE(dialog->button(kExitCommand)->isDefault());
  EXPECT_FALSE(dialog->activity()->isVisible());
  EXPECT_FALSE(dialog->activity()->progressBar()->isVisibleTo(dialog->activity()));
  // Even a first start with nothing to list leaves the settings section in the INI file.
  EXPECT_TRUE(ReadIniDocument().HasSection(kSettingsSection));
}

TEST_F(MainDialogTest, ProfilesAreListedAlphabeticallyWhateverTheirOrderInTheFile) {
  for (const char* name : {"gamma", "Alpha", "beta"}) {
    AddProfile(name);
  }
  Open();
  // The profiles were stored as gamma, Alpha, beta and are listed as Alpha, beta, gamma; the first
  // row is selected, which enables the profile commands.
  EXPECT_EQ(ListedProfiles(), (QStringList{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(dialog->profileList()->currentRow(), 0);
  for (int command :
       {kEditProfileCommand, kRemoveProfileCommand, kRunProfileCommand, kCreateShortcutCommand}) {
    EXPECT_TRUE(dialog->button(command)->isEnabled()) << command;
  }
}

TEST_F(MainDialogTest, WrongOrCancelledPasswordLeavesListAndFileUntouched) {
  AddProfile("Alpha");
  AddProfile("beta");
  ASSERT_NE(WriteIniInt(kSettingsSection, "wp.showCmd", 1), 0);  // an initialised file
  // The stored password makes every command in the loop below ask for it first.
  ASSERT_NE(WriteIniString(kSettingsSection, "PW", ScrambleText("secret")), 0);
  Open();
  const std::string before = ReadFile(IniPath());
  const QStringList listed = ListedProfiles();

  for (int command : {kAddProfileCommand, kEditProfileCommand, kRemoveProfileCommand,
                      kRunProfileCommand, kCreateShortcutCommand, kSettingsCommand}) {
    for (bool cancel : {false, true}) {
      // Secret differs from secret only in case, so both this wrong entry and Cancel must stop
      // each command at the prompt: 6 commands times 2 answers make 12 attempts.
      ModalScript script({cancel ? ModalScript::Cancel() : ModalScript::EnterPassword("Secret")});
      dialog->OnCommand(command);
      // The prompt, and nothing after it: no message, no question, no run.
      EXPECT_EQ(script.seen, (std::vector<QString>{"password"})) << command << cancel;
      EXPECT_EQ(script.unexpected, 0);
      EXPECT_FALSE(app->pipeline().running());
      // The whole file contents are compared, so any changed key fails.
      EXPECT_EQ(ReadFile(IniPath()), before) << command;
      EXPECT_EQ(ListedProfiles(), listed);
    }
  }

  // The right password gets through: the question, then the profile goes.
  ModalScript script({ModalScript::EnterPassword("secret"), ModalScript::Press(QMessageBox::Yes)});
  dialog->OnCommand(kRemoveProfileCommand);
  // With the right password two boxes appear: the prompt, then the deletion question answered Yes.
  ASSERT_EQ(script.seen.size(), 2u);
  EXPECT_TRUE(script.seen[1].startsWith("Vellomar|")) << script.seen[1].toStdString();
  EXPECT_EQ(ListedProfiles(), (QStringList{"beta"}));
  // ListProfiles reads storage, so the removal reached the file as well as the list.
  EXPECT_EQ(ListProfiles(), (std::vector<std::string>{"beta"}));
}

TEST_F(MainDialogTest, CommandsThatWouldStartARunOrChangeProfilesWaitForTheRunningOne) {
  AddProfile("Alpha");
  ActionRecord action;
  action.SetActionType(5);
  ASSERT_EQ(AddAction(setup, "Alpha", "Hand over", action), Outcome::kDone);
  Open();
  int runs = 0;
  // While the action works, the window is usable again; its commands must not interfere.
  app->pipeline().SetExecutor(5, [&](ActionContext&) {
    ++runs;
    for (int command :
         {kRunProfileCommand, kRemoveProfileCommand, kAddProfileCommand, kEditProfileCommand}) {
      dialog->OnCommand(command);
    }
    // Returning 1 lets the run end as a success, as the confirmation text and lastOutcome below
    // show.
    return 1;
  });
  const std::string refusal =
      "Vellomar|A profile is being run. Please wait until it has finished.|" +
      std::to_string(QMessageBox::Information);
  // There are four Ok presses for the four refusals, and a fifth for the box the finished run
  // shows.
  ModalScript script;
  for (int i = 0; i < 4; ++i) {
    script.Add(ModalScript::Press(QMessageBox::Ok));
  }
  script.Add(ModalScript::Press(QMessageBox::Ok));  // the confirmation
  dialog->OnCommand(kRunProfileCommand);
  ASSERT_TRUE(WaitUntil([&] { return !app->pipeline().running(); }, 30000));

  // A single executor call proves that the inner Run command did not start a second run.
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(script.seen.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(script.seen[i].toStdString(), refusal);
  }
  EXPECT_EQ(script.seen[4].toStdString(),
            "Vellomar|All actions for profile 'Alpha' run successfully|" +
                std::to_string(QMessageBox::NoIcon));
  EXPECT_EQ(ListedProfiles(), (QStringList{"Alpha"}));
  EXPECT_EQ(app->pipeline().lastOutcome(), RunOutcome::kSucceeded);
  // The main window is usable again once the run is over.
  EXPECT_TRUE(dialog->isEnabled());
}

TEST_F(MainDialogTest, AutoRunOfAMissingProfileNeverShowsTheWindowAndEnds) {
  ModalScript script({ModalScript::Press(QMessageBox::Ok)});
  // Nowhere is not a stored profile, so the warning below is the only box, and the dialog finishes
  // by itself.
  Open("Nowhere");
  // This is taken after the start, so the end of the auto-run must add nothing, not even the
  // placement that Exit saves.
  const std::string before = ReadFile(IniPath());
  ASSERT_TRUE(WaitUntil([this] { return finished > 0; }));
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(script.seen,
            (std::vector<QString>{
                "Vellomar|Cannot run profile 'Nowhere' because no actions are defined for it|" +
                QString::number(QMessageBox::Warning)}));
  EXPECT_EQ(ReadFile(IniPath()), before);  // no placement written
}

TEST_F(MainDialogTest, WindowPlacementIsKeptAtExitAndRestoredAtTheNextStart) {
  Open();
  // No default of the placement keys (0, 0, 640, 400) is among these edges, so each value read
  // back was written at exit.
  dialog->setGeometry(137, 83, 517, 389);
  ASSERT_TRUE(WaitUntil([this] { return dialog->geometry() == QRect(137, 83, 517, 389); }));
  dialog->OnCommand(kExitCommand);
  // Exit finishes the dialog at once, before the checks below read the file.
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(ReadIniInt(kSettingsSection, "wp.showCmd", -1), 1);
  EXPECT_EQ(ReadIniInt(kSettingsSection, "wp.left", -1), 137);
  EXPECT_EQ(ReadIniInt(kSettingsSection, "wp.top", -1), 83);
  // Right and bottom are stored as left plus width and top plus height: 137 + 517 = 654 and 83 +
  // 389 = 472.
  EXPECT_EQ(ReadIniInt(kSettingsSection, "wp.right", -1), 654);
  EXPECT_EQ(ReadIniInt(kSettingsSection, "wp.bottom", -1), 472);

  dialog.reset();
  app.reset();
  // The second start reads the saved edges back, giving a width of 654 - 137 = 517 and a height of
  // 472 - 83 = 389.
  Open();
  EXPECT_EQ(dialog->geometry(), QRect(137, 83, 517, 389));
}

TEST_F(MainDialogTest, ActivityWindowShowsTheRunAndCancelOnlyAsksToStop) {
  Open();
  CActivityDialog* activity = dialog->activity();
  EXPECT_EQ(activity->windowTitle(), "Vellomar");
  EXPECT_EQ(activity->statusLine()->text(), "Looking for scanner...");
  ui.ShowActivity(true);
  ui.SetActivityProfile("Daily scan");
  ui.SetActivityAction("Upload");
  // The trailing CR LF is stripped before the text reaches the status line.
  ui.SetActivityStatus("Running action\r\n");
  ui.SetActivityProgress(40);
  EXPECT_EQ(activity->profileField()->text(), "Daily scan");
  EXPECT_EQ(activity->actionField()->text(), "Upload");
  EXPECT_EQ(activity->statusLine()->text(), "Running action");
  EXPECT_TRUE(activity->progressBar()->isVisible());
  EXPECT_EQ(activity->progressBar()->value(), 40);

  activity->cancelButton()->click();
  // Cancel only sets stopRequested in the pipeline's state; the window stays open until the run
  // hides it.
  EXPECT_EQ(app->pipeline().state().stopRequested.load(), 1);
  EXPECT_TRUE(activity->isVisible());
  activity->close();  // the window's own close button asks the same and keeps it
  EXPECT_TRUE(activity->isVisible());

  // A negative progress hides the bar instead of setting a value.
  ui.SetActivityProgress(-1);
  EXPECT_FALSE(activity->progressBar()->isVisible());
  ui.ShowActivity(false);
  EXPECT_FALSE(activity->isVisible());
}

// The main window is disabled while pages come in; the activity window is a window of its own
// and its Cancel still works then: the scan ends and the run with it, without its actions.
TEST_F(MainDialogTest, CancelInTheActivityWindowEndsARunningScan) {
  AddProfile("Slow");
  ActionRecord action;
  action.SetActionType(5);
  ASSERT_EQ(AddAction(setup, "Slow", "Hand over", action), Outcome::kDone);
  Open();
  int runs = 0;
  app->pipeline().SetExecutor(5, [&](ActionContext&) { return ++runs, 1; });
  // These test-scanner options slow each read, which keeps the scan busy long enough for Cancel to
  // arrive while it is still running.
  app->control().SetDeviceOptions({{"read-delay", "yes"}, {"read-delay-duration", "20000"}});
  dialog->OnCommand(kRunProfileCommand);
  // The wait lasts until the session's page counter reaches 2, so the scan is under way, with a
  // limit of 30 seconds.
  ASSERT_TRUE(WaitUntil([&] { return app->session().pageCounter() >= 2; }, 30000));
  CActivityDialog* activity = dialog->activity();
  EXPECT_FALSE(dialog->isEnabled());
  EXPECT_TRUE(activity->isWindow());
  EXPECT_TRUE(activity->isVisible());
  EXPECT_TRUE(activity->cancelButton()->isEnabled());
  activity->cancelButton()->click();
  ASSERT_TRUE(WaitUntil([&] { return !app->pipeline().running(); }, 30000));
  // The cancelled scan reaches no action, leaves the outcome at kNotRun and removes the folder the
  // pages were stored in.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(app->pipeline().lastOutcome(), RunOutcome::kNotRun);
  EXPECT_TRUE(dialog->isEnabled());
  EXPECT_FALSE(activity->isVisible());
  EXPECT_FALSE(QDir(QString::fromStdString(app->session().pageFolder())).exists());
}

// A scanner fault during the scan is shown in a message box that can be answered, and the run
// ends without its actions.
TEST_F(MainDialogTest, ScannerFaultIsShownAndTheRunEndsWithoutActions) {
  AddProfile("Jam");
  ActionRecord action;
  action.SetActionType(5);
  ASSERT_EQ(AddAction(setup, "Jam", "Hand over", action), Outcome::kDone);
  Open();
  int runs = 0;
  app->pipeline().SetExecutor(5, [&](ActionContext&) { return ++runs, 1; });
  // The shim makes SANE report a paper jam when a scan starts, according to its arguments.
  vlm::testing::SaneShim shim;
  shim.Fail("SANE_STATUS_JAMMED", 3, vlm::testing::SaneShim::When::kStart);
  bool answerable = false;
  // This step records whether the box could be used when it appeared, while the main window is
  // disabled for the scan, and then answers Ok.
  ModalScript script({[&](QWidget* box) {
    answerable = box->isEnabled();
    ModalScript::Press(QMessageBox::Ok)(box);
  }});
  dialog->OnCommand(kRunProfileCommand);
  ASSERT_TRUE(WaitUntil([&] { return !app->pipeline().running(); }, 30000));
  ASSERT_EQ(script.seen.size(), 1u);
  EXPECT_EQ(script.seen[0].toStdString(),
            "Vellomar|7: Paper jam in the document feeder|" + std::to_string(QMessageBox::Warning));
  EXPECT_TRUE(answerable);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(app->pipeline().lastOutcome(), RunOutcome::kNotRun);
  EXPECT_TRUE(dialog->isEnabled());
}

TEST_F(MainDialogTest, ActivityWindowSitsJustBelowTheMainWindowsTopEdge) {
  WindowPlacement placement;
  placement.left = 133;
  placement.top = 72;
  placement.right = 553;
  placement.bottom = 412;
  // The edges 133, 72, 553 and 412 give a 420 x 340 window at (133, 72), which Open applies before
  // the activity window is placed against it.
  ASSERT_NE(WriteWindowPlacement(placement), 0);
  Open();
  ASSERT_EQ(dialog->geometry().topLeft(), QPoint(133, 72));
  // Window edges are the frame's: the same left edge, the top edge 5 pixels lower.
  EXPECT_EQ(dialog->activity()->frameGeometry().topLeft(),
            dialog->frameGeometry().topLeft() + QPoint(0, 5));
}

TEST_F(MainDialogTest, SelfClosingMessageClosesWithoutAnAnswer) {
  Open();
  // Watch only records the box, which must close by itself because nothing presses a button.
  ModalScript script({ModalScript::Watch()});
  ui.ShowSelfClosingMessage("All actions for profile 'Night' run successfully", 1);
  EXPECT_EQ(script.seen,
            (std::vector<QString>{"Vellomar|All actions for profile 'Night' run successfully|" +
                                  QString::number(QMessageBox::NoIcon)}));
}

TEST(HelpTest, HelpPageIsFoundBesideTheProgramAndItsLinksLeadSomewhere) {
  // The build folder has help/index.html beside the program; a folder that does not exist yields
  // an empty path.
  QString index = HelpIndexPath(VLM_BINARY_DIR "/app");
  ASSERT_FALSE(index.isEmpty());
  EXPECT_TRUE(index.endsWith("/help/index.html"));
  EXPECT_TRUE(HelpIndexPath(QDir::tempPath() + "/no-such-folder").isEmpty());

  QFile file(index);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString page = QString::fromUtf8(file.readAll());
  int links = 0;
  // Each href either names an anchor, which must appear as an id on the same page, or names a
  // file, which must exist relative to the index's folder.
  for (const auto& match : QRegularExpression("href=\"([^\"]+)\"").globalMatch(page)) {
    const QString target = match.captured(1);
    ++links;
    if (target.startsWith('#')) {
      EXPECT_TRUE(page.contains("id=\"" + target.mid(1) + "\"")) << target.toStdString();
    } else {
      EXPECT_TRUE(QFile::exists(QFileInfo(index).dir().filePath(target))) << target.toStdString();
    }
  }
  // More than five links rules out a page whose links the expression no longer finds.
  EXPECT_GT(links, 5);
}

}  // namespace
}  // namespace vlm::ui

namespace vlm::ui {
namespace {

TEST_F(MainDialogTest, AccentedNamesOfAWindowsFileAreShownReadablyAndEveryCommandFindsThem) {
  // The copied INI file holds names that are not UTF-8, so the program must convert them for
  // display and map them back when it acts.
  testing::WriteFile(IniPath(), ReadFile(VLM_TEST_DATA_DIR "/core/records/accented_vlm.ini"));
  Open();
  const QString buero = QString::fromUtf8("B\xC3\xBCro");
  EXPECT_EQ(ListedProfiles(), (QStringList{buero, "Daily scan",
                                           QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                                             "e")}));
  // The first sorted name is selected, so Edit, Run and Remove below all act on it.
  ASSERT_EQ(dialog->profileList()->currentRow(), 0);

  // Edit reaches the editor only when the stored record was found.
  {
    ModalScript script({ModalScript::Cancel()});
    dialog->OnCommand(kEditProfileCommand);
    EXPECT_EQ(script.seen,
              (std::vector<QString>{"Profile properties - Definition of scan action"}));
  }
  // Run runs the Windows-1252 profile's own action.
  std::string ranFor;
  app->pipeline().SetExecutor(kActionSaveAsFile, [&](ActionContext& context) {
    ranFor = context.profileName + "/" + context.actionName;
    return 1;
  });
  {
    ModalScript script({ModalScript::Press(QMessageBox::Ok)});
    dialog->OnCommand(kRunProfileCommand);
    ASSERT_TRUE(WaitUntil([&] { return !app->pipeline().running(); }, 30000));
    // The executor receives the names as stored in the file, not the UTF-8 text shown in the list.
    EXPECT_EQ(ranFor, "B\xFCro/Ablage f\xFCr Rechnungen");
    EXPECT_EQ(script.seen,
              (std::vector<QString>{"Vellomar|All actions for profile '" + buero +
                                    "' run successfully|" + QString::number(QMessageBox::NoIcon)}));
  }
  // Remove asks with the readable name and takes the stored one.
  {
    ModalScript script({ModalScript::Press(QMessageBox::Yes)});
    dialog->OnCommand(kRemoveProfileCommand);
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_TRUE(script.seen[0].contains("delete profile '" + buero + "'?"))
        << script.seen[0].toStdString();
  }
  // Storage has lost exactly the selected profile, so Remove found the record under its stored
  // name.
  EXPECT_EQ(ListProfiles(), (std::vector<std::string>{"Daily scan",
                                                      "Gr\xC3\xBC\xC3\x9F"
                                                      "e"}));
  EXPECT_EQ(ListedProfiles(), (QStringList{"Daily scan", QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                                                           "e")}));
}

TEST_F(MainDialogTest, EveryMessageBoxIsAlsoWrittenToTheDebugLog) {
  ASSERT_NE(WriteIniInt(kSettingsSection, "wp.showCmd", 1), 0);  // an initialised file
  // This turns on the debug log at DebugLogPath, and every box must also be written there.
  ASSERT_NE(WriteIniInt(kSettingsSection, "Log", 1), 0);
  Open();
  ModalScript script({ModalScript::Press(QMessageBox::Ok), ModalScript::Press(QMessageBox::No)});
  ui.ShowMessage("The scanner is out of paper");
  // The script's second step presses No, so AskYesNo returns false.
  EXPECT_FALSE(ui.AskYesNo("Are you sure you want to delete action 'B\xFCro'?"));
  // Closes at once, before anything could answer it.
  ui.ShowSelfClosingMessage("All actions for profile 'Night' run successfully", 0);
  // Only two steps were used: the self-closing box took none, and no box went unanswered.
  EXPECT_EQ(script.seen.size(), 2u);
  EXPECT_EQ(script.unexpected, 0);
  const std::string debug = ReadFile(DebugLogPath());
  for (const char* text :
       {"The scanner is out of paper", "Are you sure you want to delete action 'B\xFCro'?",
        "All actions for profile 'Night' run successfully"}) {
    // Each entry follows " - " and ends with CR LF, so the search matches the tail of a whole log
    // line.
    EXPECT_TRUE(debug.find(std::string(" - ") + text + "\r\n") != std::string::npos) << text << "\n"
                                                                                     << debug;
  }
}

}  // namespace
}  // namespace vlm::ui

namespace vlm::ui {
namespace {

// The platform check that keeps Qt from aborting vlm, under the variables of each case only.
TEST(QtPlatformCheckTest, StartsOnlyWhereQtCan) {
  // These are the variables the check may read; all are saved here and put back at the end,
  // because each case clears them.
  const char* names[] = {
      "DISPLAY",          "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM",
      "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  // A Wayland socket that answers, in a runtime folder of the test's own.
  const std::string runtime =
      QDir::tempPath().toStdString() + "/vlm-qpa-" + std::to_string(getpid());
  std::filesystem::create_directories(runtime);
  // A listening socket named wayland-live makes that display reachable; wayland-gone is left
  // without a socket.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = runtime + "/wayland-live";
  // At most one byte less than sun_path is copied, so the zero-initialised address keeps its
  // terminator.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Where Qt's Wayland platform plugin would be, when one is installed here.
  const std::string plugins = runtime + "/plugins";
  std::filesystem::create_directories(plugins + "/platforms");
  // An empty file at the plugin's path is enough for the check, as the usable Wayland cases below
  // show.
  testing::WriteFile(plugins + "/platforms/libqwayland-generic.so", "");

  // Each case lists the only variables that are set, whether Qt can start, whether a display was
  // named and, for failures, the expected message.
  struct Case {
    std::vector<std::pair<const char*, std::string>> environment;
    bool usable;
    // This is true in every case except the one with nothing set.
    bool displayNamed;
    std::string problem;
  } cases[] = {
      {{{"DISPLAY", ":4711"}}, false, true, "cannot open the X display \":4711\""},
      {{}, false, false, "no X display (DISPLAY is not set)"},
      {{{"QT_QPA_PLATFORM", "offscreen"}}, true, true, ""},
      {{{"QT_QPA_PLATFORM", "minimal"}, {"DISPLAY", ":4711"}}, true, true, ""},
      {{{"QT_QPA_PLATFORM", "xcb;offscreen"}, {"DISPLAY", ":4711"}}, true, true, ""},
      {{{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":4711"}},
       false,
       true,
       "cannot open the X display \":4711\""},
      {{{"WAYLAND_DISPLAY", "wayland-gone"},
        {"XDG_RUNTIME_DIR", runtime},
        {"QT_PLUGIN_PATH", plugins}},
       false,
       true,
       "cannot reach the Wayland display \"" + runtime +
           "/wayland-gone\", and no X display (DISPLAY is not set)"},
      {{{"WAYLAND_DISPLAY", "wayland-live"},
        {"XDG_RUNTIME_DIR", runtime},
        {"QT_PLUGIN_PATH", plugins}},
       true,
       true,
       ""},
      {{{"WAYLAND_DISPLAY", socketPath}, {"QT_PLUGIN_PATH", plugins}}, true, true, ""},
      // A live Wayland display does not help a Qt without its Wayland platform.
      {{{"WAYLAND_DISPLAY", "wayland-live"},
        {"XDG_RUNTIME_DIR", runtime},
        {"QT_QPA_PLATFORM_PLUGIN_PATH", runtime + "/none"},
        {"QT_PLUGIN_PATH", runtime + "/none"},
        {"DISPLAY", ":4711"}},
       QFile::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                     "/platforms/libqwayland-generic.so"),
       true,
       ""},
  };
  // All names are unset before each case, so no variable leaks in from the previous case or from
  // the machine.
  for (const Case& c : cases) {
    for (const char* name : names) {
      ::unsetenv(name);
    }
    std::string shown;
    for (const auto& [name, value] : c.environment) {
      ::setenv(name, value.c_str(), 1);
      shown += std::string(name) + "=" + value + " ";
    }
    const QtPlatformCheck check = CheckQtPlatform();
    EXPECT_EQ(check.usable, c.usable) << shown << check.problem;
    EXPECT_EQ(check.displayNamed, c.displayNamed) << shown;
    // Messages are compared only for failures that give one; the last case's outcome depends on
    // the installed Qt, so it carries no message.
    if (!c.usable && !c.problem.empty()) {
      EXPECT_EQ(check.problem, c.problem) << shown;
    }
  }
  ::close(listener);
  std::filesystem::remove_all(runtime);
  // Each variable gets its saved value back, or is unset again if it had none.
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

}  // namespace
}  // namespace vlm::ui
