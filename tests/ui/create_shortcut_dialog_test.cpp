// The shortcut request: what the dialog offers, what it leaves in vlm.ini, and that the shortcut
// maker is started only for Create and its failures reach the user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/recording_user_interface.h"
#include "tests/ui/ui_test_support.h"
#include "ui/create_shortcut_dialog.h"

namespace vlm::ui {
namespace {

class CreateShortcutDialogTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    // Every widget built in these tests needs a QApplication to exist first.
    testing::EnsureQtApplication();
    TempEnvTest::SetUp();
    // getenv returns null when PATH is unset, so an empty string is kept and TearDown then sets
    // PATH to empty rather than dereferencing null.
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    // A stand-in Vlmlink on PATH that notes that it ran and what the request held.
    ::mkdir(Path("bin").c_str(), 0755);
    // The script copies vlm.ini at the moment it runs, so seen.ini shows the request as Vlmlink
    // found it and not as vlm.ini looks after the command returns.
    testing::WriteFile(Path("bin/Vlmlink"),
                       "#!/bin/sh\ncp '" + IniPath() + "' '" + Path("seen.ini") + "'\n");
    ::chmod(Path("bin/Vlmlink").c_str(), 0755);
    ::setenv("PATH", (Path("bin") + ":" + oldPath_).c_str(), 1);
  }
  // PATH is put back so later tests no longer find this test's bin folder first.
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    TempEnvTest::TearDown();
  }

  // Runs the command with the dialog answered by the given button of the open dialog.
  void RunCommand(const std::function<void(CCreateShortcutDialog&)>& answer) {
    // The answer is queued with a zero timer because CreateShortcutForProfile blocks in the modal
    // dialog; the timer fires from inside that loop, while the command is still running.
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(testing::WaitUntil([] { return QApplication::activeModalWidget() != nullptr; }));
      // dynamic_cast gives null if the modal window is not the shortcut dialog, for example a
      // message box, so the test fails instead of driving the wrong window.
      auto* dialog = dynamic_cast<CCreateShortcutDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      answer(*dialog);
    });
    CreateShortcutForProfile(ui, "Daily scan");
  }

  std::string oldPath_;
  // Collects every message the command shows, so tests can check which failures reached the user.
  testing::RecordingUserInterface ui;
};

// The ids are not the button positions: the second button has id 25, and the fourth, id 24, is the
// one a later test clicks.
TEST_F(CreateShortcutDialogTest, OffersTheEightPlacesWithTheDefaultTitle) {
  CCreateShortcutDialog dialog("Daily scan");
  EXPECT_EQ(dialog.windowTitle(), "Create shortcut for profile");
  EXPECT_EQ(dialog.titleField()->text(), "Run profile 'Daily scan'");
  const std::vector<std::pair<QString, int>> expected = {
      {"On desktop for current user", 0},
      {"On desktop for all users", 25},
      {"In startup program group for current user", 7},
      {"In startup group for all users", 24},
      {"In start menu for current user", 11},
      {"In start menu for all users", 22},
      {"In program groups menu for current user", 2},
      {"In program groups menu for all users", 23},
  };
  const QList<QAbstractButton*> buttons = dialog.places()->buttons();
  ASSERT_EQ(buttons.size(), 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(buttons[i]->text(), expected[i].first);
    EXPECT_EQ(dialog.places()->id(buttons[i]), expected[i].second);
  }
  // The first button is checked from the start, so place() gives its id 0 without any click.
  EXPECT_TRUE(buttons[0]->isChecked());
  EXPECT_EQ(dialog.place(), 0);
  EXPECT_TRUE(dialog.createButton()->isDefault());
  // The ampersand marks the mnemonic letter, so Alt+R presses Create.
  EXPECT_EQ(dialog.createButton()->text(), "C&reate");
  EXPECT_EQ(dialog.cancelButton()->text(), "&Cancel");
  EXPECT_EQ(dialog.helpButton()->text(), "&Help");
}

TEST_F(CreateShortcutDialogTest, HelpButtonAndF1OpenTheShortcutHelpPage) {
  CCreateShortcutDialog dialog("Daily scan");
  std::vector<QUrl> opened;
  // Both ways to help go through this hook, so no browser opens; returning true reports that the
  // page was opened.
  dialog.openUrl = [&](const QUrl& url) {
    opened.push_back(url);
    return true;
  };
  // The help pages are copied beside vlm when it is built.
  dialog.programFolder = VLM_BINARY_DIR "/app";
  dialog.helpButton()->click();
  QTest::keyClick(&dialog, Qt::Key_F1);
  // One URL for the Help click and one for F1.
  ASSERT_EQ(opened.size(), 2u);
  for (const QUrl& url : opened) {
    EXPECT_TRUE(url.isLocalFile());
    EXPECT_EQ(QFileInfo(url.toLocalFile()).fileName(), "create-shortcut.html");
    EXPECT_TRUE(QFileInfo(url.toLocalFile()).isFile()) << url.toLocalFile().toStdString();
  }
  // Without the help nothing is opened, and the dialog stays.
  dialog.programFolder = Path("nowhere").c_str();
  QTest::keyClick(&dialog, Qt::Key_F1);
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(CreateShortcutDialogTest, CancelWritesAndStartsNothing) {
  // An absent vlm.ini reads as empty, so the comparison holds whether or not the file existed
  // before.
  const std::string before = testing::FileExists(IniPath()) ? testing::ReadFile(IniPath()) : "";
  RunCommand([](CCreateShortcutDialog& dialog) { dialog.cancelButton()->click(); });
  EXPECT_EQ(testing::FileExists(IniPath()) ? testing::ReadFile(IniPath()) : "", before);
  // seen.ini only appears if Vlmlink was started.
  EXPECT_FALSE(testing::FileExists(Path("seen.ini")));
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(CreateShortcutDialogTest, CreateLeavesTheRequestBeforeVlmlinkRuns) {
  RunCommand([](CCreateShortcutDialog& dialog) {
    // The doubled space checks that the title is stored exactly as typed, with nothing trimmed or
    // collapsed.
    dialog.titleField()->setText("Morning  scan");
    // The button is picked by its id, not its position.
    dialog.places()->button(24)->click();
    dialog.createButton()->click();
  });
  // What Vlmlink found when it ran.
  ASSERT_TRUE(testing::FileExists(Path("seen.ini")));
  const std::string seen = Path("seen.ini");
  EXPECT_EQ(ReadIniString("Settings", "ShortCutName", "", seen), "Morning  scan");
  EXPECT_EQ(ReadIniString("Settings", "ShortCutProfile", "", seen), "Daily scan");
  // The place is stored as the decimal text of the button's id.
  EXPECT_EQ(ReadIniString("Settings", "ShortCutLocation", "", seen), "24");
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(CreateShortcutDialogTest, AVlmlinkThatCannotRunOrFailsSilentlyIsReported) {
  // RequestShortcut is called directly with the program to start, so no dialog is shown; a program
  // that does not exist must give one message naming Vlmlink.
  RequestShortcut(ui, "Daily scan", "Run", 0, Path("missing/Vlmlink"));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_NE(ui.messages[0].text.find("Vlmlink"), std::string::npos) << ui.messages[0].text;

  // The script ends itself by a signal, so it has no exit code to report.
  testing::WriteFile(Path("bin/crash"), "#!/bin/sh\nkill -SEGV $$\n");
  ::chmod(Path("bin/crash").c_str(), 0755);
  RequestShortcut(ui, "Daily scan", "Run", 0, Path("bin/crash"));
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_NE(ui.messages[1].text.find("ended unexpectedly"), std::string::npos)
      << ui.messages[1].text;

  // Vlmlink's own refusal (exit code 1) was already shown by Vlmlink.
  testing::WriteFile(Path("bin/refuse"), "#!/bin/sh\nexit 1\n");
  ::chmod(Path("bin/refuse").c_str(), 0755);
  RequestShortcut(ui, "Daily scan", "Run", 0, Path("bin/refuse"));
  // Exit code 1 adds no message, so the count stays at 2.
  EXPECT_EQ(ui.messages.size(), 2u);
}

}  // namespace
}  // namespace vlm::ui
