// The action wizard's sheets driven from the actions page, and a profile made, changed and
// removed through the windows and run in between by the real vlm without windows.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/config_store.h"
#include "core/logs.h"
#include "core/profiles.h"
#include "core/scramble.h"
#include "core/settings.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/command.h"
#include "tests/support/recording_user_interface.h"
#include "tests/ui/ui_test_support.h"
#include "ui/main_dialog.h"
#include "ui/profile1_dialog.h"
#include "ui/profile2_dialog.h"
#include "ui/wizard.h"

namespace vlm::ui {
namespace {

using testing::ModalScript;
using testing::ReadFile;
using testing::WaitUntil;
using Step = ModalScript::Step;

// Defers a step to a zero-delay timer owned by the window, so it runs once the window's own event
// loop is turning rather than inside the call that handed the window over. The timer is dropped if
// the window is destroyed first.
Step Deferred(Step step) {
  return [step](QWidget* w) { QTimer::singleShot(0, w, [step, w] { step(w); }); };
}

// Casts the window handed to a step to the wizard sheet. A window of another kind fails the test,
// reporting its title, and gives null.
CWizard97Sheet* Sheet(QWidget* w) {
  auto* sheet = dynamic_cast<CWizard97Sheet*>(w);
  EXPECT_NE(sheet, nullptr) << w->windowTitle().toStdString();
  return sheet;
}

// Looks up a control of the sheet by its id and casts it to the widget type. A missing or
// differently typed control is reported with the id and the page the sheet is on.
template <typename T>
T* On(CWizard97Sheet* sheet, int id) {
  T* widget = qobject_cast<T*>(sheet->control(id));
  EXPECT_NE(widget, nullptr) << id << " on page " << sheet->currentId();
  return widget;
}

// Goes through the Finish button, so the sheet handles the click as it would one made by a person.
void Finish(CWizard97Sheet* sheet) {
  sheet->button(QWizard::FinishButton)->click();
}

// The first sheet: a name and a type (1016 print .. 1020 run application).
Step NameAndType(QString name, int radio) {
  // Finishing this sheet hands over to the sheet for the chosen type, which the next step of the
  // script answers.
  return Deferred([name, radio](QWidget* w) {
    CWizard97Sheet* sheet = Sheet(w);
    On<QLineEdit>(sheet, 1029)->setText(name);
    On<QRadioButton>(sheet, radio)->click();
    Finish(sheet);
  });
}

// The names shown in the page's action list, top to bottom, for comparing with what is stored.
QStringList Listed(CProfile2Dialog& page) {
  QStringList names;
  for (int i = 0; i < page.actionList()->count(); ++i) {
    names << page.actionList()->item(i)->text();
  }
  return names;
}

// Each test starts with one profile, Office, and its actions page open. setup is the interface
// passed to direct store calls, and ui is the one the windows use.
class ActionWizardTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    // The Qt application must exist before any widget is made. SANE is then pointed at the test
    // data's scanner configuration.
    testing::EnsureQtApplication();
    ::setenv("SANE_CONFIG_DIR", VLM_TEST_DATA_DIR "/scanner", 1);
    TempEnvTest::SetUp();
    SetIniPath(ComputeIniPath());
    ProfileRecord p;
    p.PageSize = 2;
    // ASSERT, so that no later step runs against a profile that was never stored.
    ASSERT_EQ(SaveProfile(setup, "Office", p, ProfileSave::kAdd), Outcome::kDone);
    // The page gets the fixture's services, so a test can replace a service callback before it
    // opens a sheet.
    page = std::make_unique<CProfile2Dialog>("Office", services, ui);
    page->show();
  }
  void TearDown() override {
    // The page goes first, before the base class tears its environment down.
    page.reset();
    TempEnvTest::TearDown();
  }
  // Runs the page's command with the script answering the windows it opens.
  void Run(void (CProfile2Dialog::*command)(), ModalScript& script) {
    (page.get()->*command)();
    EXPECT_EQ(script.unexpected, 0);
  }
  // Reads the action back from the store rather than from the page, so tests see what was written.
  // A missing action fails the test and yields a default record.
  ActionRecord Stored(const std::string& action) {
    for (const ActionEntry& e : ListActions("Office", ActionOrder::kRun)) {
      if (e.name == action) {
        return e.record;
      }
    }
    ADD_FAILURE() << "no action " << action;
    return {};
  }
  // The tests select an action this way before OnEdit and OnRemove, which act on the current item.
  // The name must match exactly one entry.
  void SelectAction(const QString& name) {
    const auto found = page->actionList()->findItems(name, Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1);
    page->actionList()->setCurrentItem(found.front());
  }

  DialogServices services;
  testing::RecordingUserInterface setup;
  QtUserInterface ui;
  std::unique_ptr<CProfile2Dialog> page;
};

// One OnAdd call walks six windows. The name sheet is finished empty, then without a type, and
// each refusal shows a warning box before the sheet comes back.
TEST_F(ActionWizardTest, TheNameSheetAsksForANameAndATypeAndRefusesADuplicate) {
  // seen gives a message box as title|text|icon, with the icon as its number, so the expected
  // strings end with the warning icon's value.
  const QString warning = QString::number(QMessageBox::Warning);
  {
    ModalScript script;
    // Finish with nothing filled in: the sheet answers first with a warning about the name.
    script.Add(Deferred([](QWidget* w) {
      EXPECT_EQ(w->windowTitle(), "Action properties");
      EXPECT_EQ(Sheet(w)->currentPage()->title(),
                "Give the action a name and choose the type of action");
      Finish(Sheet(w));
    }));
    script.Add(ModalScript::Press(QMessageBox::Ok));
    script.Add(Deferred([](QWidget* w) {
      On<QLineEdit>(Sheet(w), 1029)->setText("Archive");
      Finish(Sheet(w));
    }));
    script.Add(ModalScript::Press(QMessageBox::Ok));
    script.Add(Deferred([](QWidget* w) {
      // Focus is checked only while the window is active. Otherwise this check passes.
      EXPECT_TRUE(On<QLineEdit>(Sheet(w), 1029)->hasFocus() || !w->isActiveWindow());
      On<QRadioButton>(Sheet(w), 1017)->click();
      Finish(Sheet(w));
    }));
    script.Add([](QWidget* w) { Sheet(w)->reject(); });  // the type's sheet
    Run(&CProfile2Dialog::OnAdd, script);
    // Six windows: three passes of the name sheet, two warnings between them, and the type's sheet
    // last.
    ASSERT_EQ(script.seen.size(), 6u);
    EXPECT_EQ(script.seen[1], "Vellomar|Please specify a name for the action|" + warning);
    EXPECT_EQ(script.seen[3], "Vellomar|Please select an action type|" + warning);
    EXPECT_EQ(script.seen[5], "Action: Save scanned document as file");
  }
  EXPECT_TRUE(ListActions("Office", ActionOrder::kRun).empty());  // cancelled: nothing stored

  // An action named Archive is added directly through the store, without windows, so the next add
  // meets an existing name.
  ActionRecord existing;
  existing.SetActionType(kActionSaveAsFile);
  ASSERT_EQ(AddAction(setup, "Office", "Archive", existing), Outcome::kDone);
  // The settings file is read in full first, so the test can show that the refusal wrote nothing.
  const std::string before = ReadFile(IniPath());
  // The name differs only in case and is still refused as a duplicate.
  ModalScript again({NameAndType("archive", 1020), ModalScript::Press(QMessageBox::Ok)});
  Run(&CProfile2Dialog::OnAdd, again);
  ASSERT_EQ(again.seen.size(), 2u);
  EXPECT_EQ(again.seen[1],
            "Vellomar|An action with that name already exists for this profile|" + warning);
  EXPECT_EQ(ReadFile(IniPath()), before);
}

// Picking a file type swaps the extension of the name pattern and enables only the fields that
// type uses.
TEST_F(ActionWizardTest, TheFilePageSetsTheExtensionAndEnablesByType) {
  ModalScript script({NameAndType("Archive", 1017)});
  script.Add(Deferred([](QWidget* w) {
    CWizard97Sheet* sheet = Sheet(w);
    EXPECT_EQ(sheet->windowTitle(), "Action: Save scanned document as file");
    EXPECT_EQ(sheet->currentPage()->title(),
              "Specify a file name and a file type for the document");
    EXPECT_EQ(On<QLineEdit>(sheet, 1029)->text(), "Archive");
    auto* name = On<QLineEdit>(sheet, 1037);
    auto* ratio = On<QLineEdit>(sheet, 1027);
    auto* multi = On<QCheckBox>(sheet, 1052);
    // The defaults for a new action: a PDF name pattern, ratio 0, and the multi-page box checked.
    EXPECT_EQ(name->text(), "%cn-%un-%yr-%mo-%dy-%hr-%mi.PDF");
    EXPECT_EQ(ratio->text(), "0");
    EXPECT_TRUE(multi->isChecked());
    // Each case gives a type radio, the name pattern it must produce, and whether the ratio field
    // with its two labels and the multi-page box are enabled. The last case returns to the PDF
    // type.
    struct Case {
      int radio;
      const char* name;
      bool ratio, multi;
    } cases[] = {{1023, "%cn-%un-%yr-%mo-%dy-%hr-%mi.TIF", false, true},
                 {1024, "%cn-%un-%yr-%mo-%dy-%hr-%mi.JPG", true, false},
                 {1025, "%cn-%un-%yr-%mo-%dy-%hr-%mi.GIF", false, false},
                 {1026, "%cn-%un-%yr-%mo-%dy-%hr-%mi.PNG", false, false},
                 {1022, "%cn-%un-%yr-%mo-%dy-%hr-%mi.PDF", true, true}};
    for (const Case& c : cases) {
      On<QRadioButton>(sheet, c.radio)->click();
      EXPECT_EQ(name->text(), c.name);
      EXPECT_EQ(ratio->isEnabled(), c.ratio) << c.radio;
      EXPECT_EQ(On<QLabel>(sheet, 1033)->isEnabled(), c.ratio) << c.radio;
      EXPECT_EQ(On<QLabel>(sheet, 1034)->isEnabled(), c.ratio) << c.radio;
      EXPECT_EQ(multi->isEnabled(), c.multi) << c.radio;
    }
    // A typed name keeps its text, and only the extension is added or swapped: scans/report
    // becomes scans/report.PDF, then scans/report.TIF.
    name->setText("scans/report");
    On<QRadioButton>(sheet, 1022)->click();
    EXPECT_EQ(name->text(), "scans/report.PDF");
    On<QRadioButton>(sheet, 1023)->click();
    EXPECT_EQ(name->text(), "scans/report.TIF");
    // The ratio is typed while the field is disabled for TIF. setText still sets it, and it is
    // stored as typed.
    ratio->setText("40");
    // next() moves to the folder page; the page title changes, but the window title stays.
    sheet->next();
    EXPECT_EQ(sheet->windowTitle(), "Action: Save scanned document as file");
    EXPECT_EQ(sheet->currentPage()->title(), "Specify the location to write the file to");
    On<QLineEdit>(sheet, 1015)->setText("/srv/archive");
    // Back and forth keeps what was typed.
    sheet->back();
    EXPECT_EQ(sheet->currentId(), CWizard97Sheet::kFilename);
    sheet->next();
    EXPECT_EQ(On<QLineEdit>(sheet, 1015)->text(), "/srv/archive");
    Finish(sheet);
  }));
  Run(&CProfile2Dialog::OnAdd, script);
  EXPECT_EQ(Listed(*page), (QStringList{"Archive"}));
  const ActionRecord r = Stored("Archive");
  EXPECT_EQ(r.ActionType(), kActionSaveAsFile);
  // The TIF choice is stored as file type 2, and the pattern is stored as last shown on the sheet.
  EXPECT_EQ(r.FileType(), 2);
  EXPECT_EQ(r.FileNamePattern(), "scans/report.TIF");
  EXPECT_EQ(r.SaveFolder(), "/srv/archive");
  EXPECT_EQ(r.MultiPage(), 1);
  EXPECT_EQ(r.CompressionRatio(), "40");
  // Audit log lines end in CR LF, so the search includes them.
  EXPECT_NE(ReadFile(AuditLogPath()).find("Profile 'Office': action 'Archive' added\r\n"),
            std::string::npos);
}

// A new FTP action starts from the global settings, stored passwords included. An edited action
// keeps its own password and passive switch after the settings change.
TEST_F(ActionWizardTest, FtpTakesTheSettingsAndKeepsStoredPasswordsAndSwitches) {
  // Passwords go into the settings scrambled, as the store keeps them, and the sheet shows them in
  // plain form.
  ASSERT_NE(WriteIniString(kSettingsSection, "FTP site", "ftp.example.net"), 0);
  ASSERT_NE(WriteIniString(kSettingsSection, "FTP Password", ScrambleText("s3cret")), 0);
  ASSERT_NE(WriteIniString(kSettingsSection, "FTP firewall password", ScrambleText("fw")), 0);
  ASSERT_NE(WriteIniInt(kSettingsSection, "FTP bPassive", 1), 0);
  ASSERT_NE(WriteIniInt(kSettingsSection, "FTP firewall type", 3), 0);

  {
    ModalScript script({NameAndType("Upload", 1018)});
    script.Add(Deferred([](QWidget* w) {
      CWizard97Sheet* sheet = Sheet(w);
      EXPECT_EQ(sheet->windowTitle(), "Action: Send scanned document as file via FTP");
      // next() passes over the sheet's first page unchanged.
      sheet->next();
      EXPECT_EQ(sheet->currentPage()->title(), "Specify the FTP parameters to use in this action");
      EXPECT_EQ(On<QLineEdit>(sheet, 2710)->text(), "ftp.example.net");
      EXPECT_EQ(On<QLineEdit>(sheet, 3390)->text(), "21");
      auto* password = On<QLineEdit>(sheet, 2700);
      EXPECT_EQ(password->echoMode(), QLineEdit::Password);
      EXPECT_EQ(password->text(), "s3cret");
      EXPECT_EQ(On<QLineEdit>(sheet, 3070)->echoMode(), QLineEdit::Password);
      EXPECT_TRUE(On<QCheckBox>(sheet, 1144)->isChecked());
      EXPECT_TRUE(On<QRadioButton>(sheet, 3082)->isChecked());
      On<QLineEdit>(sheet, 2690)->setText("scanner");
      Finish(sheet);
    }));
    Run(&CProfile2Dialog::OnAdd, script);
  }
  ActionRecord r = Stored("Upload");
  EXPECT_EQ(r.FtpSite(), "ftp.example.net");
  EXPECT_EQ(r.FtpUserId(), "scanner");
  // The record holds the password scrambled, in the same form as the settings.
  EXPECT_EQ(r.FtpPassword(), ScrambleText("s3cret"));
  EXPECT_EQ(r.FtpFirewallPassword(), ScrambleText("fw"));
  EXPECT_EQ(r.FtpPassive(), 1);
  EXPECT_EQ(r.FtpFirewallType(), 3);

  // The settings change; the action keeps its own password and its cleared switch.
  ASSERT_NE(WriteIniString(kSettingsSection, "FTP Password", ScrambleText("other")), 0);
  // The switch is cleared in the record and written through the store, and the list is reloaded,
  // so the edits below start from an action that differs from the settings.
  r.SetFtpPassive(0);
  ASSERT_EQ(EditAction(setup, {ActionKey("Office", "Upload"), "Upload", r}), Outcome::kDone);
  page->FillActionList();
  // Two edits. The first leaves the password field as shown and must keep the action's own
  // password rather than the changed setting; the second types a new one.
  for (const char* typed : {"", "n3w"}) {
    ModalScript edit({Deferred([typed](QWidget* w) {
      CWizard97Sheet* sheet = Sheet(w);
      sheet->next();
      EXPECT_EQ(On<QLineEdit>(sheet, 2700)->text(), "s3cret");
      EXPECT_FALSE(On<QCheckBox>(sheet, 1144)->isChecked());
      // An empty string leaves the field untouched.
      if (*typed) {
        On<QLineEdit>(sheet, 2700)->setText(typed);
      }
      Finish(sheet);
    })});
    SelectAction("Upload");
    Run(&CProfile2Dialog::OnEdit, edit);
    if (!*typed) {
      EXPECT_EQ(Stored("Upload").FtpPassword(), ScrambleText("s3cret"));
      EXPECT_EQ(Stored("Upload").FtpPassive(), 0);
    }
  }
  // After the second pass, the typed password replaces the stored one, scrambled.
  EXPECT_EQ(Stored("Upload").FtpPassword(), ScrambleText("n3w"));
}

// A new mail action takes its server, password and sender from the settings and gets a default
// subject and body. The test mail button either reports that no service is set or hands the
// sheet's values to services.sendTestEmail.
TEST_F(ActionWizardTest, EmailDefaultsKeptPasswordAndTheTestEmail) {
  ASSERT_NE(WriteIniString(kSettingsSection, "SMTP Server", "smtp.example.net"), 0);
  ASSERT_NE(WriteIniString(kSettingsSection, "SMTP Password", ScrambleText("mailpw")), 0);
  ASSERT_NE(WriteIniString(kSettingsSection, "SMTP Email address", "scanner@example.net"), 0);
  std::vector<TestEmailValues> sent;

  {
    ModalScript script({NameAndType("Mail", 1019)});
    script.Add(Deferred([](QWidget* w) {
      CWizard97Sheet* sheet = Sheet(w);
      sheet->next();
      EXPECT_EQ(sheet->windowTitle(), "Action: Send scanned document as file via e-mail");
      EXPECT_EQ(On<QLineEdit>(sheet, 2640)->text(), "smtp.example.net");
      EXPECT_EQ(On<QLineEdit>(sheet, 2650)->text(), "25");
      EXPECT_EQ(On<QLineEdit>(sheet, 2675)->text(), "mailpw");
      EXPECT_EQ(On<QLineEdit>(sheet, 2675)->echoMode(), QLineEdit::Password);
      EXPECT_EQ(On<QLineEdit>(sheet, 2680)->text(), "scanner@example.net");
      EXPECT_EQ(On<QLineEdit>(sheet, 1015)->text(),
                "Sent from machine '%cn' by Vellomar (https://tamberlo.example/)");
      EXPECT_EQ(On<QPlainTextEdit>(sheet, 1051)->toPlainText(),
                "This mail message was sent from machine '%cn', user '%un' by Vellomar "
                "(https://tamberlo.example/)");
      On<QLineEdit>(sheet, 2691)->setText("office@example.net");
      // Without the mail service the button says so.
      On<QPushButton>(sheet, 2773)->click();
    }));
    // The box the button opens; the step after it finishes the mail sheet, which is still open.
    script.Add(ModalScript::Press(QMessageBox::Ok));
    script.Add(Deferred([](QWidget* w) { Finish(Sheet(w)); }));
    Run(&CProfile2Dialog::OnAdd, script);
    // Four windows: the name sheet, the mail sheet, the box, and the mail sheet again when it is
    // finished.
    ASSERT_EQ(script.seen.size(), 4u);
    EXPECT_EQ(script.seen[2],
              "Vellomar|Sending a test e-mail is not available in this version of Vellomar yet.|" +
                  QString::number(QMessageBox::Information));
    EXPECT_EQ(Stored("Mail").SmtpPassword(), ScrambleText("mailpw"));
    EXPECT_EQ(Stored("Mail").MailTo(), "office@example.net");
  }

  // With a callback set, the button sends through it instead of showing the box, and each call is
  // recorded. The edit script below has no step for a box.
  services.sendTestEmail = [&](const TestEmailValues& v) { sent.push_back(v); };
  // The global password changes before the edit, to show that the action keeps mailpw.
  ASSERT_NE(WriteIniString(kSettingsSection, "SMTP Password", ScrambleText("changed")), 0);
  ModalScript edit({Deferred([](QWidget* w) {
    CWizard97Sheet* sheet = Sheet(w);
    sheet->next();
    EXPECT_EQ(On<QLineEdit>(sheet, 2675)->text(), "mailpw");
    On<QLineEdit>(sheet, 2660)->setText("robot");
    On<QPushButton>(sheet, 2773)->click();
    Finish(sheet);
  })});
  SelectAction("Mail");
  Run(&CProfile2Dialog::OnEdit, edit);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].server, "smtp.example.net");
  EXPECT_EQ(sent[0].port, "25");
  EXPECT_EQ(sent[0].userId, "robot");
  // The test mail uses the action's own password and the user typed on the sheet, before the sheet
  // is finished.
  EXPECT_EQ(sent[0].password, "mailpw");
  EXPECT_EQ(sent[0].address, "scanner@example.net");
  EXPECT_EQ(Stored("Mail").SmtpPassword(), ScrambleText("mailpw"));
  EXPECT_EQ(Stored("Mail").SmtpUserId(), "robot");
}

// The printer sheet selects the default printer for a new action, selects nothing when the stored
// printer is gone, and stores no printer when there are none. The debug log records the listing.
TEST_F(ActionWizardTest, PrinterChoiceDefaultVanishedAndNone) {
  // Turned on so the printer listing lines can be checked below.
  SetDebugLogEnabled(1);
  std::vector<std::string> printers{"Ink", "Laser"};
  std::optional<std::string> defaultPrinter = "Laser";
  // The services read the two locals by reference at each call, so changing them later changes
  // what the next sheet sees.
  services.listPrinters = [&] { return printers; };
  services.defaultPrinter = [&] { return defaultPrinter; };

  auto choose = [](QString expectSelected) {
    return Deferred([expectSelected](QWidget* w) {
      CWizard97Sheet* sheet = Sheet(w);
      EXPECT_EQ(sheet->windowTitle(), "Action: Print scanned document");
      EXPECT_EQ(sheet->currentPage()->title(), "Select the printer to be used");
      auto* list = On<QListWidget>(sheet, 1028);
      QListWidgetItem* current = list->currentItem();
      // Requires an item that is both current and selected. An expected empty string means there
      // is none.
      EXPECT_EQ(current && current->isSelected() ? current->text() : QString(), expectSelected);
      Finish(sheet);
    });
  };
  {
    ModalScript script({NameAndType("Paper", 1016), choose("Laser")});
    Run(&CProfile2Dialog::OnAdd, script);
  }
  EXPECT_EQ(Stored("Paper").PrinterName(), "Laser");
  const std::string debug = ReadFile(DebugLogPath());
  for (const char* line :
       {" - Printer selection dialog, step 1\r\n", " - Nr of printers 2, memory needed 10\r\n",
        " - Printer 1: Ink\r\n", " - Printer 2: Laser\r\n"}) {
    EXPECT_NE(debug.find(line), std::string::npos) << line << debug;
  }

  // The stored printer is gone: nothing selected, and Finish keeps its name.
  printers = {"Ink"};
  {
    // An edit opens on the type's sheet without the name sheet, so this script has one step.
    ModalScript vanished({choose("")});
    SelectAction("Paper");
    Run(&CProfile2Dialog::OnEdit, vanished);
  }
  EXPECT_EQ(Stored("Paper").PrinterName(), "Laser");

  // No printers at all, and no default: a new action gets no printer.
  printers.clear();
  defaultPrinter.reset();
  ModalScript none({NameAndType("Nowhere", 1016), choose("")});
  Run(&CProfile2Dialog::OnAdd, none);
  // With no printers and no default, the stored name is empty.
  EXPECT_EQ(Stored("Nowhere").PrinterName(), "");
  EXPECT_NE(ReadFile(DebugLogPath()).find(" - No default printer found\r\n"), std::string::npos);
}

// A rejected edit and a remove answered No leave the settings file byte for byte as it was, and
// add no edited line to the audit log. A later Yes removes the action.
TEST_F(ActionWizardTest, CancelledEditAndRemoveAnsweredNoChangeNothing) {
  ActionRecord r = NewActionDefaults(kActionRunApplication);
  r.SetApplicationPath("/usr/bin/true");
  ASSERT_EQ(AddAction(setup, "Office", "Hand over", r), Outcome::kDone);
  page->FillActionList();
  const std::string before = ReadFile(IniPath());
  // One script serves two commands: the edit's sheet, then the remove's question. It is made on
  // the heap so it can be destroyed before the script for the final remove is made.
  auto script = std::make_unique<ModalScript>(std::vector<Step>{
      Deferred([](QWidget* w) {
        CWizard97Sheet* sheet = Sheet(w);
        // The first page's title names the type and the second names the application fields. The
        // path and the quoted file name argument come from the stored action.
        EXPECT_EQ(sheet->windowTitle(), "Action: Run application with scanned document as input");
        sheet->next();
        EXPECT_EQ(sheet->windowTitle(), "Action: Run application for scanned document");
        EXPECT_EQ(On<QLineEdit>(sheet, 1030)->text(), "/usr/bin/true");
        EXPECT_EQ(On<QLineEdit>(sheet, 1032)->text(), "\"%fn\"");
        // Changed and then rejected, so none of it may reach the store.
        On<QLineEdit>(sheet, 1030)->setText("/bin/false");
        sheet->reject();
      }),
      ModalScript::Press(QMessageBox::No)});
  SelectAction("Hand over");
  {
    Run(&CProfile2Dialog::OnEdit, *script);
    Run(&CProfile2Dialog::OnRemove, *script);
    // Destroyed here, before the script for the Yes answer is made.
    script.reset();
  }
  EXPECT_EQ(ReadFile(IniPath()), before);
  EXPECT_EQ(ReadFile(AuditLogPath()).find("edited"), std::string::npos);

  ModalScript yes({ModalScript::Press(QMessageBox::Yes)});
  // Answered Yes, the action leaves both the list and the store.
  Run(&CProfile2Dialog::OnRemove, yes);
  EXPECT_TRUE(Listed(*page).isEmpty());
  EXPECT_TRUE(ListActions("Office", ActionOrder::kRun).empty());
}

// What the windows make must run: a profile with three actions of two kinds made through the
// editor, one action changed through it, run by the real vlm without windows, then removed.
class EditorRunTest : public ActionWizardTest {
 protected:
  // Creates the application and its main window, and waits until the window is shown before any
  // command is sent to it.
  void OpenMainWindow() {
    app = std::make_unique<Application>(ui, "");
    dialog = std::make_unique<CBrfDlg>(*app, ui);
    ASSERT_TRUE(WaitUntil([this] { return dialog->isVisible(); }));
  }
  // The window is destroyed before the application it was made with, then the base teardown runs.
  void TearDown() override {
    dialog.reset();
    app.reset();
    ActionWizardTest::TearDown();
  }
  std::unique_ptr<Application> app;
  std::unique_ptr<CBrfDlg> dialog;
};

// A step for the profile editor's actions page. Any other window handed over fails the test and
// stops the step.
Step OnActionsPage(std::function<void(CProfile2Dialog*)> body) {
  return Deferred([body](QWidget* w) {
    auto* actions = dynamic_cast<CProfile2Dialog*>(w);
    ASSERT_NE(actions, nullptr) << w->windowTitle().toStdString();
    body(actions);
  });
}

// Fills the file page and the folder page, then finishes. An empty folder leaves the folder field
// as it was.
Step SaveAs(QString fileName, int typeRadio, QString folder) {
  return [=](QWidget* w) {
    CWizard97Sheet* sheet = Sheet(w);
    On<QLineEdit>(sheet, 1037)->setText(fileName);
    On<QRadioButton>(sheet, typeRadio)->click();
    sheet->next();
    if (!folder.isEmpty()) {
      On<QLineEdit>(sheet, 1015)->setText(folder);
    }
    Finish(sheet);
  };
}

// One script adds a profile through the main window: the scan page, the scanner choice, then three
// actions. A second script changes one action's file type. The profile is then run without
// windows, its output is checked, and it is removed.
TEST_F(EditorRunTest, AProfileMadeInTheWindowsRunsHeadlessAndIsRemovedWithItsActions) {
  const std::string out = Path("out");
  std::filesystem::create_directory(out);
  const QString folder = QString::fromStdString(out);
  OpenMainWindow();
  {
    ModalScript script;
    script.Add(Deferred([](QWidget* w) {
      auto* scan = dynamic_cast<CProfile1Dialog*>(w);
      ASSERT_NE(scan, nullptr);
      // Grey, resolution 25 and the feeder turned off; grey and the feeder are read back below as
      // ScanType 1 and DisableAdf 1.
      qobject_cast<QLineEdit*>(scan->control(CProfile1Dialog::kName))->setText("Pipeline");
      qobject_cast<QRadioButton*>(scan->control(CProfile1Dialog::kGrey))->click();
      qobject_cast<QLineEdit*>(scan->control(CProfile1Dialog::kResolution))->setText("25");
      qobject_cast<QCheckBox*>(scan->control(CProfile1Dialog::kDisableAdf))->click();
      qobject_cast<QPushButton*>(scan->control(CProfile1Dialog::kSelectScanner))->click();
    }));
    // SANE's test scanner, whatever scanner is current.
    script.Add([](QWidget* w) {
      auto* select = dynamic_cast<CSelectSourceDialog*>(w);
      ASSERT_NE(select, nullptr);
      // The scanner is matched by the text in column 4 of the list.
      const auto found = select->list()->findItems("test:1", Qt::MatchExactly, 4);
      ASSERT_EQ(found.size(), 1);
      select->list()->setCurrentItem(found[0]);
      select->accept();
    });
    // Leaves the scan page for the actions page.
    script.Add([](QWidget* w) { w->findChild<QPushButton*>("next")->click(); });
    script.Add(OnActionsPage([](CProfile2Dialog* p) { p->OnAdd(); }));
    // Both file actions are named doc but differ in type, so each writes doc with its own
    // extension into the same folder.
    script.Add(NameAndType("A pdf", 1017));
    script.Add(SaveAs("doc", 1022, folder));
    script.Add(OnActionsPage([](CProfile2Dialog* p) { p->OnAdd(); }));
    script.Add(NameAndType("B tiff", 1017));
    script.Add(SaveAs("doc", 1023, folder));
    script.Add(OnActionsPage([](CProfile2Dialog* p) { p->OnAdd(); }));
    script.Add(NameAndType("C copy", 1020));
    script.Add([folder](QWidget* w) {
      CWizard97Sheet* sheet = Sheet(w);
      sheet->next();
      On<QLineEdit>(sheet, 1030)->setText("/bin/cp");
      // The copy action runs cp from the scanned file to copy.pdf in the output folder.
      On<QLineEdit>(sheet, 1032)->setText("\"%fn\" \"" + folder + "/copy.pdf\"");
      Finish(sheet);
    });
    script.Add(OnActionsPage([](CProfile2Dialog* p) {
      EXPECT_EQ(Listed(*p), (QStringList{"A pdf", "B tiff", "C copy"}));
      // The finish button on the actions page closes the editor; the profile then appears in the
      // main list.
      p->findChild<QPushButton*>("finish")->click();
    }));
    // Every step above runs inside this one call, each answering the next window.
    dialog->OnCommand(kAddProfileCommand);
    EXPECT_EQ(script.unexpected, 0);
  }
  // Beside the fixture's Office, and selected.
  ASSERT_EQ(dialog->profileList()->count(), 2);
  ASSERT_EQ(dialog->profileList()->currentItem()->text(), "Pipeline");
  {
    ModalScript script;
    script.Add([](QWidget* w) { w->findChild<QPushButton*>("next")->click(); });
    script.Add(OnActionsPage([](CProfile2Dialog* p) {
      p->actionList()->setCurrentItem(p->actionList()->findItems("B tiff", Qt::MatchExactly)[0]);
      p->OnEdit();
    }));
    // B tiff becomes PNG, and the empty folder keeps the stored one.
    script.Add(SaveAs("doc", 1026, ""));
    script.Add(
        OnActionsPage([](CProfile2Dialog* p) { p->findChild<QPushButton*>("finish")->click(); }));
    dialog->OnCommand(kEditProfileCommand);
    EXPECT_EQ(script.unexpected, 0);
  }
  const std::optional<ProfileRecord> stored = ReadProfile("Pipeline");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ScanType, 1);
  EXPECT_EQ(stored->DisableAdf, 1);
  // The stored scanner string contains the device name rather than equalling it.
  EXPECT_NE(stored->Scanner.find("test:1"), std::string::npos) << stored->Scanner;
  std::vector<std::string> order;
  for (const ActionEntry& e : ListActions("Pipeline", ActionOrder::kRun)) {
    order.push_back(e.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A pdf", "B tiff", "C copy"}));

  // SANE's test backend leaks a buffer per page inside vlm, where it cannot be set aside by
  // name (see tests/app); leaks are checked in this program, not in the one it starts.
  const testing::CommandResult run =
      testing::Run("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 " + testing::Quote(VLM_PROGRAM) +
                   " --headless Pipeline 2>&1 </dev/null");
  // abort_on_error turns any sanitizer report in the started program into a failing exit, which
  // this assertion catches.
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // Each written file is checked by an independent tool, which exits with 0 for a file it accepts.
  const testing::CommandResult pdf =
      testing::Run("qpdf --check " + testing::Quote(out + "/doc.PDF"));
  EXPECT_EQ(pdf.exitCode, 0) << pdf.output;
  const testing::CommandResult png = testing::Run("pngcheck " + testing::Quote(out + "/doc.PNG"));
  EXPECT_EQ(png.exitCode, 0) << png.output;
  // No TIF, because the edit changed B tiff's type: the file actions write only the PDF and the
  // PNG.
  EXPECT_FALSE(std::filesystem::exists(out + "/doc.TIF"));
  // The started program is not waited for.
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(out + "/copy.pdf"); }));

  {
    // Removing the profile asks for confirmation, and Yes removes it together with its actions.
    ModalScript script({ModalScript::Press(QMessageBox::Yes)});
    dialog->OnCommand(kRemoveProfileCommand);
    EXPECT_EQ(script.unexpected, 0);
  }
  EXPECT_EQ(dialog->profileList()->count(), 1);
  EXPECT_EQ(ListProfiles(), (std::vector<std::string>{"Office"}));
  EXPECT_TRUE(ListActions("Pipeline", ActionOrder::kRun).empty());
  const std::string audit = ReadFile(AuditLogPath());
  // Audit lines are expected for both the actions and the profile, for adding, editing and
  // removal.
  for (const char* line :
       {"Profile 'Pipeline': action 'A pdf' added\r\n", "Profile 'Pipeline' added\r\n",
        "Profile 'Pipeline': action 'B tiff' edited\r\n", "Profile 'Pipeline' changed\r\n",
        "Profile 'Pipeline' removed\r\n"}) {
    EXPECT_NE(audit.find(line), std::string::npos) << line << audit;
  }
}

}  // namespace
}  // namespace vlm::ui
