/*
 * Tests the settings dialog in two ways. Through the main window, the settings command first asks
 * for the access password when one is stored and then shows the dialog; a ModalScript answers each
 * modal window in turn and records titles and message boxes in seen. Directly, a CSettingsDialog
 * is built from ReadSettings over its Keys, edited with simulated keystrokes and clicks, accepted,
 * and its values passed to WriteSettings. Results are read back from vlm.ini, the audit log and
 * the debug log, covering defaults, password scrambling, input limits, firewall type, Windows-1252
 * bytes, a failed save, switching the debug log on and off, and the help page.
 */
#include "ui/settings_dialog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <memory>

#include "core/config_store.h"
#include "core/logs.h"
#include "core/profiles.h"
#include "core/scramble.h"
#include "core/settings.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/recording_user_interface.h"
#include "tests/ui/ui_test_support.h"
#include "ui/main_dialog.h"

namespace vlm::ui {
namespace {

using testing::FileExists;
using testing::ModalScript;
using testing::ReadFile;
using testing::WaitUntil;

// Looks up a control by the dialog's numeric id. qobject_cast yields null when the control is
// missing or is not a line edit.
QLineEdit* Field(CSettingsDialog* dialog, int id) {
  return qobject_cast<QLineEdit*>(dialog->control(id));
}
// The same lookup for check boxes and radio buttons.
QAbstractButton* Button(CSettingsDialog* dialog, int id) {
  return qobject_cast<QAbstractButton*>(dialog->control(id));
}

// Types as a person would, so the fields' input rules apply.
void Type(CSettingsDialog* dialog, int id, const QString& text) {
  // Each character is sent as a key click, with the key code taken from its upper-case form and
  // the character itself as the text. So 'a' goes as Qt::Key_A with text "a". The field's
  // validator and length limit then judge it as they would a real keystroke, which setText would
  // bypass.
  QLineEdit* field = Field(dialog, id);
  field->clear();
  for (QChar c : text) {
    QTest::sendKeyEvent(QTest::Click, field, static_cast<Qt::Key>(c.toUpper().unicode()),
                        QString(c), Qt::NoModifier);
  }
}

// Overlapping matches count too, because each search resumes one past the last hit: Count("aaa",
// "aa") is 2.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Each test runs in its own temporary environment. Open brings up the main window, whose settings
// command shows the password prompt, if any, and the dialog as modal windows for a ModalScript to
// drive.
class SettingsDialogTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    testing::EnsureQtApplication();
    ::setenv("SANE_CONFIG_DIR", VLM_TEST_DATA_DIR "/scanner", 1);
    TempEnvTest::SetUp();
  }
  void TearDown() override {
    // The window is destroyed before the Application it was built with.
    window.reset();
    app.reset();
    TempEnvTest::TearDown();
  }

  void Open() {
    app = std::make_unique<Application>(ui, "");
    window = std::make_unique<CBrfDlg>(*app, ui);
    // Help links are answered true without opening anything.
    window->openUrl = [](const QUrl&) { return true; };
    ASSERT_TRUE(WaitUntil([this] { return window->isVisible(); }));
  }

  // A file that has been started before, so start-up keeps the settings written here.
  void Initialised() { ASSERT_NE(WriteIniInt(kSettingsSection, "wp.showCmd", 1), 0); }

  // A step for the script that works on the settings dialog, then leaves it with OK or Cancel.
  static ModalScript::Step InSettings(std::function<void(CSettingsDialog*)> work, bool ok) {
    // Checks that the window really is the settings dialog, naming the window it got instead, then
    // runs the work and closes the dialog. When the cast fails, the ASSERT leaves the step before
    // any work runs.
    return [work, ok](QWidget* w) {
      auto* dialog = dynamic_cast<CSettingsDialog*>(w);
      ASSERT_NE(dialog, nullptr) << w->windowTitle().toStdString();
      work(dialog);
      if (ok) {
        dialog->accept();
      } else {
        dialog->reject();
      }
    };
  }

  // Used only to store the debug-log test's profile and action before the window opens.
  testing::RecordingUserInterface setup;
  QtUserInterface ui;
  std::unique_ptr<Application> app;
  std::unique_ptr<CBrfDlg> window;
};

// A new vlm.ini: the settings open without a prompt and show the defaults; Cancel after edits
// writes nothing, yet the audit log says the settings were changed.
TEST_F(SettingsDialogTest, NewFileShowsDefaultsAndCancelWritesNothingButIsLogged) {
  Open();
  // The ini as it was, to show that Cancel writes nothing.
  const std::string before = ReadFile(IniPath());
  bool checked = false;
  ModalScript script({InSettings(
      [&](CSettingsDialog* d) {
        // On a new file the ports default to 25 and 21, and every other text field is empty.
        EXPECT_EQ(Field(d, kSmtpPortControl)->text(), "25");
        EXPECT_EQ(Field(d, kFtpPortControl)->text(), "21");
        for (int id : {kSmtpServerControl, kSmtpUserControl, kSmtpPasswordControl,
                       kSmtpAddressControl, kFtpSiteControl, kFtpUserControl, kFtpPasswordControl,
                       kFtpInitDirControl, kFirewallAddressControl, kFirewallPortControl,
                       kFirewallUserControl, kFirewallPasswordControl, kAccessPasswordControl}) {
          EXPECT_EQ(Field(d, id)->text(), "") << id;
        }
        // Of the check boxes, only the popup confirmation starts checked.
        EXPECT_TRUE(Button(d, kConfirmationPopupControl)->isChecked());
        for (int id : {kConfirmationEmailControl, kLogControl, kFtpAnonymousControl,
                       kFirewallControl, kKeepAliveControl, kPassiveControl}) {
          EXPECT_FALSE(Button(d, id)->isChecked()) << id;
        }
        // Buttons 3080 to 3083 choose the firewall type, and the first is selected on a new file.
        EXPECT_EQ(Button(d, 3080)->text(), "SITE site");
        EXPECT_TRUE(Button(d, 3080)->isChecked());
        for (int id : {3081, 3082, 3083}) {
          EXPECT_FALSE(Button(d, id)->isChecked()) << id;
        }
        // Every password field hides its text.
        for (int id : {kSmtpPasswordControl, kFtpPasswordControl, kFirewallPasswordControl,
                       kAccessPasswordControl}) {
          EXPECT_EQ(Field(d, id)->echoMode(), QLineEdit::Password) << id;
        }
        // Edits to several kinds of control, all of which Cancel throws away.
        Type(d, kSmtpServerControl, "mail.example.org");
        Type(d, kAccessPasswordControl, "s3cret");
        Button(d, kLogControl)->click();
        Button(d, 3082)->click();
        checked = true;
      },
      false)});
  window->OnCommand(kSettingsCommand);
  EXPECT_TRUE(checked);
  // Only one window appears, because a new file has no access password to ask for.
  EXPECT_EQ(script.seen, (std::vector<QString>{"Settings"}));  // no password prompt
  EXPECT_EQ(ReadFile(IniPath()), before);
  const std::string audit = ReadFile(AuditLogPath());
  // Exactly one audit record, even though nothing was written.
  EXPECT_EQ(Count(audit, " - Settings changed\r\n"), 1u) << audit;
  // The Log box was ticked before Cancel, yet debug logging stays off and no debug log appears.
  EXPECT_EQ(DebugLogEnabled(), 0);
  EXPECT_FALSE(FileExists(DebugLogPath()));
}

// With an access password, a wrong entry or Cancel opens nothing, says nothing and logs
// nothing; the right one opens the settings.
TEST_F(SettingsDialogTest, AccessPasswordGuardsTheSettings) {
  // Marks the file as already started, so Open keeps the password written next.
  Initialised();
  // Stored scrambled, the way the dialog stores it.
  ASSERT_NE(WriteIniString(kSettingsSection, "PW", ScrambleText("Geheim")), 0);
  Open();
  const std::string before = ReadFile(IniPath());
  // Wrong case, a trailing space, an empty entry and Cancel are all refused; only the exact text
  // opens. The opening case comes last, so the running audit count is 0 for the refused cases and
  // 1 at the end.
  struct Case {
    ModalScript::Step answer;
    bool opens;
  } cases[] = {
      {ModalScript::EnterPassword("geheim"), false}, {ModalScript::EnterPassword("Geheim "), false},
      {ModalScript::EnterPassword(""), false},       {ModalScript::Cancel(), false},
      {ModalScript::EnterPassword("Geheim"), true},
  };
  int i = 0;
  for (Case& c : cases) {
    // After a refusal only the prompt is seen and the Cancel step goes unused. After the right
    // answer, Cancel closes the settings dialog, which writes nothing but is logged.
    ModalScript script({c.answer, ModalScript::Cancel()});
    window->OnCommand(kSettingsCommand);
    EXPECT_EQ(script.seen.size(), c.opens ? 2u : 1u) << i;
    EXPECT_EQ(script.seen.front(), "password") << i;
    EXPECT_EQ(script.seen.back(), c.opens ? "Settings" : "password") << i;
    EXPECT_EQ(script.unexpected, 0) << i;
    EXPECT_EQ(ReadFile(IniPath()), before) << i;
    EXPECT_EQ(Count(ReadFile(AuditLogPath()), "Settings changed"), c.opens ? 1u : 0u) << i;
    ++i;
  }
}

// Passwords typed into the dialog reach the file only scrambled, and no log ever sees them.
TEST_F(SettingsDialogTest, TypedPasswordsLandOnlyScrambled) {
  Initialised();
  // Debug logging is on from start-up, so the secret checks below search a debug log that exists.
  ASSERT_NE(WriteIniInt(kSettingsSection, "Log", 1), 0);
  Open();
  ASSERT_EQ(DebugLogEnabled(), 1);
  {
    ModalScript script(
        {[](QWidget* w) {
           auto* d = dynamic_cast<CSettingsDialog*>(w);
           ASSERT_NE(d, nullptr);
           Type(d, kSmtpPasswordControl, "abc");
           Type(d, kFtpPasswordControl, "Pa55word");
           Type(d, kFirewallPasswordControl, "xyz");
           Type(d, kAccessPasswordControl, "N3u!geheim");
           // Five digits get past the field, but the value is out of range, so accept shows a
           // warning and keeps the dialog open.
           Type(d, kSmtpPortControl, "70000");  // refused with a message, then corrected
           // accept is queued to run after this step returns, because the warning it opens is
           // another modal window, which the next step answers.
           QMetaObject::invokeMethod(d, &QDialog::accept, Qt::QueuedConnection);
         },
         ModalScript::Press(QMessageBox::Ok),
         InSettings([](CSettingsDialog* d) { Type(d, kSmtpPortControl, "587"); }, true)});
    window->OnCommand(kSettingsCommand);
    EXPECT_EQ(script.seen,
              (std::vector<QString>{"Settings",
                                    "Vellomar|Please specify a numeric value between 1 and 65535|" +
                                        QString::number(QMessageBox::Warning),
                                    "Settings"}));
  }
  const std::string ini = ReadFile(IniPath());
  // Each expected line is matched whole, with a newline before and after it. The scrambled values
  // are fixed for these inputs.
  for (const char* line :
       {"SMTP Password=535051", "FTP Password=62530707455D4056", "FTP firewall password=4A4B48",
        "PW=7C01471355575A575B5F", "SMTP Port=587"}) {
    EXPECT_NE(ini.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << ini;
  }
  const std::string audit = ReadFile(AuditLogPath());
  const std::string debug = ReadFile(DebugLogPath());
  // The debug log must have content, so its check for secrets means something.
  ASSERT_FALSE(debug.empty());
  for (const char* secret : {"abc", "Pa55word", "xyz", "N3u!geheim"}) {
    EXPECT_EQ(ini.find(secret), std::string::npos) << secret;
    EXPECT_EQ(audit.find(secret), std::string::npos) << secret;
    EXPECT_EQ(debug.find(secret), std::string::npos) << secret;
  }

  // The dialog shows them in the clear again, once the new access password was given.
  ModalScript again({ModalScript::EnterPassword("N3u!geheim"),
                     InSettings(
                         [](CSettingsDialog* d) {
                           // The prompt now wants the new access password, and the dialog decodes
                           // each stored password back into its field.
                           EXPECT_EQ(Field(d, kSmtpPasswordControl)->text(), "abc");
                           EXPECT_EQ(Field(d, kFtpPasswordControl)->text(), "Pa55word");
                           EXPECT_EQ(Field(d, kFirewallPasswordControl)->text(), "xyz");
                           EXPECT_EQ(Field(d, kAccessPasswordControl)->text(), "N3u!geheim");
                         },
                         false)});
  window->OnCommand(kSettingsCommand);
  EXPECT_EQ(again.seen, (std::vector<QString>{"password", "Settings"}));
}

// Every control edits its own key: OK on a file without settings writes all of them in the
// save order, integers as numbers and passwords scrambled.
TEST_F(SettingsDialogTest, OkWritesEveryKeyInOrder) {
  // Built directly over the empty file, with no main window and no prompt.
  CSettingsDialog dialog(ReadSettings(CSettingsDialog::Keys()));
  // The popup box starts checked, so one click stores 0. The email and log boxes start clear and
  // become 1. Keep-alive is left alone and stays 0.
  Button(&dialog, kConfirmationPopupControl)->click();
  Button(&dialog, kConfirmationEmailControl)->click();
  Button(&dialog, kLogControl)->click();
  Type(&dialog, kSmtpServerControl, "mail.example.org");
  Type(&dialog, kSmtpPortControl, "587");
  Type(&dialog, kSmtpUserControl, "scanner");
  Type(&dialog, kSmtpPasswordControl, "abc");
  Type(&dialog, kSmtpAddressControl, "scan@example.org");
  Type(&dialog, kFtpSiteControl, "ftp.example.org");
  Type(&dialog, kFtpPortControl, "2121");
  Type(&dialog, kFtpUserControl, "up");
  Type(&dialog, kFtpPasswordControl, "Pa55word");
  Type(&dialog, kFtpInitDirControl, "/in box");
  Button(&dialog, kFtpAnonymousControl)->click();
  Type(&dialog, kFirewallAddressControl, "proxy.example.org");
  Type(&dialog, kFirewallPortControl, "8021");
  Type(&dialog, kFirewallUserControl, "fw");
  Type(&dialog, kFirewallPasswordControl, "xyz");
  Button(&dialog, kFirewallControl)->click();
  Button(&dialog, kPassiveControl)->click();
  // The fourth firewall button, stored as type 4.
  Button(&dialog, 3083)->click();
  Type(&dialog, kAccessPasswordControl, "Geheim");
  // accept only closes the dialog. WriteSettings below does the writing, from values().
  dialog.accept();
  ASSERT_EQ(dialog.result(), QDialog::Accepted);
  std::string error;
  ASSERT_NE(WriteSettings(dialog.values(), &error), 0) << error;
  // The whole file is compared, which fixes the key order, the number format and the scrambling.
  EXPECT_EQ(ReadFile(IniPath()),
            "[Settings]\n"
            "ConfirmationPopup=0\n"
            "ConfirmationEmail=1\n"
            "Log=1\n"
            "SMTP Server=mail.example.org\n"
            "SMTP Port=587\n"
            "SMTP User-id=scanner\n"
            "SMTP Password=535051\n"
            "SMTP Email address=scan@example.org\n"
            "FTP site=ftp.example.org\n"
            "FTP port=2121\n"
            "FTP Userid=up\n"
            "FTP Password=62530707455D4056\n"
            "FTP init dir=/in box\n"
            "FTP bAnonymous=1\n"
            "FTP firewall address=proxy.example.org\n"
            "FTP firewall port=8021\n"
            "FTP firewall userid=fw\n"
            "FTP firewall password=4A4B48\n"
            "FTP bFirewall=1\n"
            "FTP bKeepAlive=0\n"
            "FTP bPassive=1\n"
            "FTP firewall type=4\n"
            "PW=75575A575B5F\n");
}

// What the fields accept as typed: digits only in ports, and no password longer than a
// read can give back whole (a longer access password would lock everyone out).
TEST_F(SettingsDialogTest, FieldsRefuseWhatCouldNotBeReadBack) {
  CSettingsDialog dialog(ReadSettings(CSettingsDialog::Keys()));
  // Each case gives what is typed and what the field keeps. Ports take only ASCII digits, at most
  // five of them. The access password keeps 127 characters. The FTP password is cut by UTF-8
  // bytes: 63 two-byte ü make 126 bytes, and a 64th would make 128. The server name stops at 255
  // characters.
  struct Case {
    int id;
    QString typed;
    QString kept;
  } cases[] = {
      {kSmtpPortControl, "2a5-b ", "25"},
      {kFtpPortControl,
       QString::fromUtf8("2\xD9\xA3"
                         "1"),
       "21"},  // an Arabic-Indic three
      {kFirewallPortControl, "65535999", "65535"},
      {kAccessPasswordControl, QString(130, 'k'), QString(127, 'k')},
      // Two bytes each in UTF-8: 63 of them fill 126 bytes.
      {kFtpPasswordControl, QString(70, QChar(0xFC)), QString(63, QChar(0xFC))},
      {kSmtpServerControl, QString(300, 'm'), QString(255, 'm')},
  };
  for (const Case& c : cases) {
    Type(&dialog, c.id, c.typed);
    EXPECT_EQ(Field(&dialog, c.id)->text(), c.kept) << c.id;
  }
  dialog.accept();
  ASSERT_NE(WriteSettings(dialog.values()), 0) << LastIniError();
  // What the fields kept comes back whole from the store, the umlauts as UTF-8.
  EXPECT_EQ(ReadSettingSecret("PW"), std::string(127, 'k'));
  std::string umlauts;
  for (int i = 0; i < 63; ++i) {
    umlauts += "\xC3\xBC";
  }
  EXPECT_EQ(ReadSettingSecret("FTP Password"), umlauts);

  // The store refuses the same, should anyone hand it such values.
  for (auto [key, value] : {std::pair<std::string, std::string>{"PW", std::string(128, 'k')},
                            {"SMTP Server", std::string(256, 'm')},
                            {"FTP init dir", "a\nb"}}) {
    // Handed straight to WriteSettings, values that are one too long, or that hold a newline, fail
    // with an error that names the key.
    SettingsValues values;
    values.Set(key, value);
    std::string error;
    EXPECT_EQ(WriteSettings(values, &error), 0) << key;
    EXPECT_NE(error.find(key), std::string::npos) << error;
  }
  // The failed writes left the stored access password unchanged.
  EXPECT_EQ(ReadSettingSecret("PW"), std::string(127, 'k'));
}

// The firewall type selects its radio button; a stored value outside 1 to 4 selects none and is
// kept unless one is chosen.
TEST_F(SettingsDialogTest, FirewallTypeSelectsItsButtonOrKeepsAnOddValue) {
  // Stored types 1 to 4 select buttons 3080 to 3083. 0 and 7 select none and are written back
  // unchanged. A click replaces any stored value, so 7 followed by a click on 3081 saves 2.
  struct Case {
    int stored;
    int checkedControl;  // 0: none
    int click;           // 0: none
    int saved;
  } cases[] = {
      {1, 3080, 0, 1}, {2, 3081, 0, 2}, {3, 3082, 0, 3}, {4, 3083, 0, 4},
      {0, 0, 0, 0},    {7, 0, 0, 7},    {7, 0, 3081, 2}, {2, 3081, 3080, 1},
  };
  for (const Case& c : cases) {
    // Each case rewrites the key first and builds a fresh dialog from it.
    ASSERT_NE(WriteIniInt(kSettingsSection, "FTP firewall type", c.stored), 0);
    CSettingsDialog dialog(ReadSettings(CSettingsDialog::Keys()));
    for (int id = 3080; id <= 3083; ++id) {
      EXPECT_EQ(Button(&dialog, id)->isChecked(), id == c.checkedControl) << c.stored << id;
    }
    if (c.click) {
      Button(&dialog, c.click)->click();
    }
    dialog.accept();
    ASSERT_NE(WriteSettings(dialog.values()), 0);
    EXPECT_EQ(ReadIniString(kSettingsSection, "FTP firewall type"), std::to_string(c.saved))
        << c.stored << " " << c.click;
  }
}

// A value written on Windows in Windows-1252 is shown readably and, untouched, saved with its
// own bytes; a changed one is saved as typed.
TEST_F(SettingsDialogTest, UntouchedWindowsTextsKeepTheirBytes) {
  // Raw 0xFC bytes, the way Windows-1252 writes ü.
  ASSERT_NE(WriteIniString(kSettingsSection, "FTP init dir", "/B\xFCro"), 0);
  ASSERT_NE(WriteIniString(kSettingsSection, "FTP Userid", "M\xFCller"), 0);
  CSettingsDialog dialog(ReadSettings(CSettingsDialog::Keys()));
  EXPECT_EQ(Field(&dialog, kFtpInitDirControl)->text(), QString::fromUtf8("/B\xC3\xBCro"));
  // Typed text is stored as UTF-8 and replaces the old bytes.
  Type(&dialog, kFtpUserControl, QString::fromUtf8("M\xC3\xBCllerin"));
  dialog.accept();
  ASSERT_NE(WriteSettings(dialog.values()), 0);
  // The untouched field is saved with its original bytes.
  EXPECT_EQ(ReadIniString(kSettingsSection, "FTP init dir"), "/B\xFCro");
  EXPECT_EQ(ReadIniString(kSettingsSection, "FTP Userid"), "M\xC3\xBCllerin");
}

// A save that fails says why and keeps the dialog open with the edits.
TEST_F(SettingsDialogTest, FailedSaveSaysWhyAndKeepsTheEdits) {
  Open();
  // Read-only for the owner, so the save fails.
  ASSERT_EQ(::chmod(IniPath().c_str(), 0400), 0);
  const std::string before = ReadFile(IniPath());
  QString kept;
  // OK is pressed, the failure warning is answered, and the dialog is seen again with the typed
  // server still in it.
  ModalScript script(
      {InSettings([](CSettingsDialog* d) { Type(d, kSmtpServerControl, "mail.example.org"); },
                  true),
       ModalScript::Press(QMessageBox::Ok),
       InSettings([&](CSettingsDialog* d) { kept = Field(d, kSmtpServerControl)->text(); },
                  false)});
  window->OnCommand(kSettingsCommand);
  ASSERT_EQ(script.seen.size(), 3u);
  EXPECT_EQ(script.seen[1], QString::fromStdString("Vellomar|The settings were not saved: " +
                                                   IniPath() + " is read-only|") +
                                QString::number(QMessageBox::Warning));
  EXPECT_EQ(kept, "mail.example.org");
  EXPECT_EQ(ReadFile(IniPath()), before);
  // Logged once, although nothing was saved.
  EXPECT_EQ(Count(ReadFile(AuditLogPath()), "Settings changed"), 1u);
}

// Switching the debug log on in the dialog applies to the very next run, and off again too,
// without a restart.
TEST_F(SettingsDialogTest, DebugLogSwitchAppliesToTheNextRun) {
  Initialised();
  ProfileRecord profile;
  // A profile on the test:1 device with one action of type 5.
  profile.Scanner = "frontend-tester (test:1)";
  profile.ScanType = 1;
  profile.PageSize = 2;
  profile.Resolution = "25";
  ASSERT_EQ(SaveProfile(setup, "Daily", profile, ProfileSave::kAdd), Outcome::kDone);
  ActionRecord action;
  action.SetActionType(5);
  ASSERT_EQ(AddAction(setup, "Daily", "Hand over", action), Outcome::kDone);
  Open();
  int runs = 0;
  // Replaces the executor for action type 5. The comma expression counts the run and returns 1,
  // and each run must still end as kSucceeded.
  app->pipeline().SetExecutor(5, [&](ActionContext&) { return ++runs, 1; });
  auto run = [&] {
    // Presses OK on the run command's confirmation box.
    ModalScript confirmation({ModalScript::Press(QMessageBox::Ok)});
    window->OnCommand(kRunProfileCommand);
    // Waits for the pipeline to stop running before checking the outcome.
    ASSERT_TRUE(WaitUntil([&] { return !app->pipeline().running(); }, 30000));
    EXPECT_EQ(app->pipeline().lastOutcome(), RunOutcome::kSucceeded);
  };
  auto switchLog = [&](bool on) {
    ModalScript script({InSettings(
        [on](CSettingsDialog* d) {
          // The box must start in the opposite state, so each call really flips it.
          EXPECT_NE(Button(d, kLogControl)->isChecked(), on);
          Button(d, kLogControl)->click();
        },
        true)});
    window->OnCommand(kSettingsCommand);
  };

  run();
  // With the log off, the first run writes no debug log.
  EXPECT_FALSE(FileExists(DebugLogPath()));
  switchLog(true);
  EXPECT_EQ(ReadIniInt(kSettingsSection, "Log", -1), 1);
  run();
  ASSERT_TRUE(FileExists(DebugLogPath()));
  const std::string debug = ReadFile(DebugLogPath());
  EXPECT_NE(debug.find("Daily"), std::string::npos) << debug;
  switchLog(false);
  run();
  // With the log switched off again, the third run adds nothing to the log.
  EXPECT_EQ(ReadFile(DebugLogPath()), debug);
  EXPECT_EQ(runs, 3);
}

TEST(SettingsHelpTest, HelpPageIsBesideTheIndexWithItsPicture) {
  // The help page is looked up from the given app folder, and a missing folder gives an empty
  // string.
  const QString page = CSettingsDialog::HelpPage(VLM_BINARY_DIR "/app");
  ASSERT_TRUE(page.endsWith("/help/settings.html")) << page.toStdString();
  EXPECT_TRUE(CSettingsDialog::HelpPage(QDir::tempPath() + "/no-such-folder").isEmpty());
  QFile file(page);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << page.toStdString();
  const QString html = QString::fromUtf8(file.readAll());
  int pictures = 0;
  // Captures each src or href value up to a quote or '#'. So "a.png#part" is checked as a.png, and
  // a bare "#top" does not match. Each captured file must exist beside the page.
  for (const auto& match : QRegularExpression("(?:src|href)=\"([^\"#]+)").globalMatch(html)) {
    EXPECT_TRUE(QFile::exists(QFileInfo(page).dir().filePath(match.captured(1))))
        << match.captured(1).toStdString();
    // The bool adds 1 for each PNG found.
    pictures += match.captured(1).endsWith(".png");
  }
  EXPECT_GE(pictures, 1);
  // Every radio button and port named in the dialog is explained.
  for (const char* text : {"SITE site", "OPEN site", "USER with logon", "USER user@site",
                           "VLM_log.mdm", "Access password"}) {
    EXPECT_TRUE(html.contains(text)) << text;
  }
}

}  // namespace
}  // namespace vlm::ui
