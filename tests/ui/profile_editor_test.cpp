// The profile editor's two pages and the main window's Add, Edit and Remove, driven through the
// real widgets; what they store is read back from vlm.ini.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <memory>

#include "core/config_store.h"
#include "core/logs.h"
#include "core/profiles.h"
#include "core/scramble.h"
#include "core/settings.h"
#include "core/text_format.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/comma_locale.h"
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

// Printers as the printing layer would report them.
struct FakePrinters {
  // Printer names handed back by listPrinters, in the order stored here.
  std::vector<std::string> names;
  // What defaultPrinter reports. nullopt means there is no default printer, and a new scan page
  // then logs that and falls back to A4.
  std::optional<std::string> defaultName;
  // The paper code paperSizeOf returns for every printer name. It starts as kPaperOther, which the
  // first test shows also ends in A4.
  int paperSize = kPaperOther;
  // Each printer paperSizeOf was asked about, in call order, so a test can prove that a stored
  // profile never queries the printer.
  std::vector<std::string> paperAsked;

  // Replaces the three printer queries in the given services with lambdas that read this object's
  // fields when called. A test can therefore change names, defaultName or paperSize after
  // installing, and the next page sees the change. The lambdas keep the this pointer, so this
  // object must outlive every services object it was installed into.
  void Install(DialogServices& services) {
    services.listPrinters = [this] { return names; };
    services.defaultPrinter = [this] { return defaultName; };
    services.paperSizeOf = [this](const std::string& printer) {
      paperAsked.push_back(printer);
      return paperSize;
    };
  }
};

// Looks up a control by the object name "c" followed by its numeric id, so id 12 finds the child
// named c12. A miss is recorded as a failure that names the id, and null is returned.
template <typename T>
T* Find(QWidget* parent, int id) {
  T* widget = parent->findChild<T*>(QString("c%1").arg(id));
  EXPECT_NE(widget, nullptr) << id;
  return widget;
}

// A step that opens a further modal window must run outside the script's timer, which does not
// fire again while one of its steps is still running.
ModalScript::Step Deferred(ModalScript::Step step) {
  // The wrapped step receives the window at once but only queues the real work on a zero-delay
  // timer and returns. Because w is the timer's context object, the queued call is dropped if the
  // window is destroyed first.
  return [step](QWidget* w) { QTimer::singleShot(0, w, [step, w] { step(w); }); };
}

// Finds a push button by its object name, such as "next", "finish" or "cancel", and records a
// failure naming it when it is absent.
QPushButton* Button(QWidget* parent, const char* name) {
  auto* button = parent->findChild<QPushButton*>(name);
  EXPECT_NE(button, nullptr) << name;
  return button;
}

// Gives each test a temporary environment with its own vlm.ini and fake printers. Tests either
// build a scan page directly with ScanPage or open the main window and drive its modal pages with
// a ModalScript.
class ProfileEditorTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    testing::EnsureQtApplication();
    ::setenv("SANE_CONFIG_DIR", VLM_TEST_DATA_DIR "/scanner", 1);
    // SANE_CONFIG_DIR is already set, just above, to the test data's scanner folder, which the
    // device-list test reads test:0 and test:1 from. The ini path is computed only after the base
    // set-up, so it follows the environment that set-up prepared.
    TempEnvTest::SetUp();
    SetIniPath(ComputeIniPath());
    // Pages built with ScanPage take their printer queries from this fixture's services.
    printers.Install(services);
  }
  void TearDown() override {
    // The window is destroyed before the Application, because it was built holding a reference to
    // it.
    dialog.reset();
    app.reset();
    TempEnvTest::TearDown();
  }

  void OpenMainWindow() {
    // Each call makes a fresh Application and main window over the current vlm.ini, so profiles
    // saved beforehand show up in the window's list.
    app = std::make_unique<Application>(ui, "");
    dialog = std::make_unique<CBrfDlg>(*app, ui);
    // The main window keeps its own services, so the fake printers must be installed there too for
    // the pages it opens to see them.
    printers.Install(dialog->services);
    // Waits until the window is shown, so the commands sent next reach a live window.
    ASSERT_TRUE(WaitUntil([this] { return dialog->isVisible(); }));
  }

  // Builds the first profile page straight from a record, outside the main window. The tests show
  // that editing set to true locks the name field and skips the printer query.
  std::unique_ptr<CProfile1Dialog> ScanPage(const ProfileRecord& record, bool editing = false,
                                            const std::string& name = "") {
    return std::make_unique<CProfile1Dialog>(name, record, editing, services, ui);
  }

  // Declared before services, so it is destroyed after them and outlives the lambdas that Install
  // placed there.
  FakePrinters printers;
  DialogServices services;
  // Used only to save profiles and actions before the main window opens.
  testing::RecordingUserInterface setup;
  QtUserInterface ui;
  std::unique_ptr<Application> app;
  std::unique_ptr<CBrfDlg> dialog;
};

TEST_F(ProfileEditorTest, ANewProfileTakesItsPageSizeFromTheDefaultPrinter) {
  // Turns debug logging on, so each new page writes its printer decision to the debug log, which
  // the loop reads back.
  SetDebugLogEnabled(1);
  // Each case is one printer answer and what a new page must show and log for it: the checked size
  // button, the width and height in inches with three decimals, and the debug-log messages in
  // order.
  struct Case {
    std::optional<std::string> printer;
    int paper;
    int radio;
    const char* width;
    const char* height;
    const char* lines;
  } cases[] = {
      {std::nullopt, 0, CProfile1Dialog::kA4, "8.268", "11.693",
       "No default printer found, scanning A4 format\n"},
      {"office", kPaperLetter, CProfile1Dialog::kLetter, "8.000", "11.000",
       "Default printer: office\nPrinter is set to Letter, so scanning Letter format\n"},
      {"legal-queue", kPaperLegal, CProfile1Dialog::kLegal, "8.500", "14.000",
       "Default printer: legal-queue\nPrinter is set to Legal, so scanning Legal format\n"},
      {"plotter", kPaperA3, CProfile1Dialog::kA3, "11.693", "16.535",
       "Default printer: plotter\nScanning A3 format\n"},
      {"odd", kPaperOther, CProfile1Dialog::kA4, "8.268", "11.693",
       "Default printer: odd\nScanning A4 format\n"},
      {"a4", kPaperA4, CProfile1Dialog::kA4, "8.268", "11.693",
       "Default printer: a4\nScanning A4 format\n"},
  };
  // The C locale makes the size fields show a point, as in 8.268.
  QLocale::setDefault(QLocale::c());
  for (const Case& c : cases) {
    // Each case starts with no debug log, so only this page's lines are compared.
    std::filesystem::remove(DebugLogPath());
    printers.defaultName = c.printer;
    printers.paperSize = c.paper;
    // An empty record is a new profile, so the page asks the default printer for its paper size.
    auto page = ScanPage(ProfileRecord{});
    SCOPED_TRACE(c.lines);
    EXPECT_TRUE(Find<QRadioButton>(page.get(), c.radio)->isChecked());
    EXPECT_EQ(Find<QLineEdit>(page.get(), CProfile1Dialog::kWidth)->text(), c.width);
    EXPECT_EQ(Find<QLineEdit>(page.get(), CProfile1Dialog::kHeight)->text(), c.height);
    // Only a custom size can be typed in.
    EXPECT_FALSE(Find<QLineEdit>(page.get(), CProfile1Dialog::kWidth)->isEnabled());
    // Debug records end in CR LF and carry their message after the first " - ". This loop keeps
    // only the messages, one per line. A record ending " - Default printer: office\r\n" adds
    // "Default printer: office\n".
    std::string logged;
    // The braced list holds only the whole file, so the body runs once over its text.
    for (const std::string& line : {ReadFile(DebugLogPath())}) {
      std::size_t start = 0;
      while (start < line.size()) {
        const std::size_t end = line.find("\r\n", start);
        const std::size_t dash = line.find(" - ", start);
        logged += line.substr(dash + 3, end - dash - 3) + "\n";
        start = end + 2;
      }
    }
    EXPECT_EQ(logged, c.lines);
  }
  // A stored profile is not asked about the printer.
  printers.paperAsked.clear();
  // A stored page size of 3 comes back as Legal's 8.5 by 14 inches, and the printer is never
  // asked.
  ProfileRecord stored;
  stored.PageSize = 3;
  auto page = ScanPage(stored, true, "Legal one");
  EXPECT_TRUE(printers.paperAsked.empty());
  EXPECT_EQ(Find<QLineEdit>(page.get(), CProfile1Dialog::kWidth)->text(), "8.500");
  EXPECT_EQ(Find<QLineEdit>(page.get(), CProfile1Dialog::kHeight)->text(), "14.000");
}

TEST_F(ProfileEditorTest, EnablingFollowsDuplexDefaultSizeAndCustomSize) {
  auto page = ScanPage(ProfileRecord{});
  auto* duplex = Find<QCheckBox>(page.get(), CProfile1Dialog::kDuplex);
  auto* drop = Find<QCheckBox>(page.get(), CProfile1Dialog::kDropBlank);
  auto* scannerDefault = Find<QCheckBox>(page.get(), CProfile1Dialog::kDefaultPageSize);
  auto* custom = Find<QRadioButton>(page.get(), CProfile1Dialog::kCustom);
  auto* letter = Find<QRadioButton>(page.get(), CProfile1Dialog::kLetter);
  auto* width = Find<QLineEdit>(page.get(), CProfile1Dialog::kWidth);
  auto* height = Find<QLineEdit>(page.get(), CProfile1Dialog::kHeight);

  // Drop blank pages needs duplex.
  EXPECT_FALSE(drop->isEnabled());
  // A mouse click on the disabled box leaves it unchecked.
  QTest::mouseClick(drop, Qt::LeftButton);
  EXPECT_FALSE(drop->isChecked());
  // Each click toggles duplex, and the drop-blank box follows it both ways.
  duplex->click();
  EXPECT_TRUE(drop->isEnabled());
  duplex->click();
  EXPECT_FALSE(drop->isEnabled());

  // Custom is the only size that opens the width and height fields.
  custom->click();
  EXPECT_TRUE(width->isEnabled());
  EXPECT_TRUE(height->isEnabled());
  // The scanner's default size disables the size buttons and both fields. Unticking it restores
  // them, and the fields come back because Custom is still the chosen size.
  scannerDefault->click();
  EXPECT_FALSE(width->isEnabled());
  EXPECT_FALSE(custom->isEnabled());
  EXPECT_FALSE(letter->isEnabled());
  scannerDefault->click();
  EXPECT_TRUE(letter->isEnabled());
  EXPECT_TRUE(width->isEnabled());
  // Choosing a fixed size such as Letter closes the fields again.
  letter->click();
  EXPECT_FALSE(width->isEnabled());
  EXPECT_FALSE(height->isEnabled());

  // A stored profile with duplex opens with the box usable.
  ProfileRecord stored;
  // A stored profile opened for editing enables drop-blank at once because its Duplex is set, and
  // its name field is locked.
  stored.PageSize = 1;
  stored.Duplex = 1;
  stored.DropBlankPages = 1;
  auto again = ScanPage(stored, true, "Both sides");
  EXPECT_TRUE(Find<QCheckBox>(again.get(), CProfile1Dialog::kDropBlank)->isEnabled());
  EXPECT_TRUE(Find<QCheckBox>(again.get(), CProfile1Dialog::kDropBlank)->isChecked());
  EXPECT_FALSE(Find<QLineEdit>(again.get(), CProfile1Dialog::kName)->isEnabled());
}

TEST_F(ProfileEditorTest, SizeFieldsTakeTwoDigitsThreeDecimalsAndTheUsersSeparator) {
  // Each case types into an emptied width field and gives what the field keeps: at most two whole
  // digits and three decimals, the comma as separator, and no other characters. "123" becomes
  // "12,3" because the third digit starts the decimals. "12,3456" stops at "12,345". "8.5" loses
  // its point because the point is not the German separator.
  struct Case {
    const char* typed;
    const char* shown;
  } cases[] = {
      {"8,5", "8,5"}, {"123", "12,3"}, {"12345", "12,345"}, {"12,3456", "12,345"},
      {"1a2", "12"},  {"8.5", "85"},   {"-1", "1"},         {",25", ",25"},
  };
  // setDefault applies to the whole process, so the test sets the C locale back at its end.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  ProfileRecord stored;
  // Page size 5 is the custom size, so the width field takes typing. With no stored width it shows
  // zero with three decimals.
  stored.PageSize = 5;
  auto page = ScanPage(stored, true, "Custom");
  auto* width = Find<QLineEdit>(page.get(), CProfile1Dialog::kWidth);
  EXPECT_EQ(width->text(), "0,000");  // a stored custom profile without a size
  for (const Case& c : cases) {
    // Each case starts from an empty field.
    width->clear();
    QTest::keyClicks(width, c.typed);
    EXPECT_EQ(width->text(), c.shown) << c.typed;
  }
  QLocale::setDefault(QLocale::c());
}

// The person types with a comma; vlm.ini keeps a point whatever the locale, and the page
// shows the stored point as a comma again.
TEST_F(ProfileEditorTest, ACommaLocaleStoresCustomSizesWithAPoint) {
  // Two locales are in play: a C-library locale with a comma decimal, built under the build
  // folder, for reading numbers, and the German QLocale for the widgets.
  const auto locale = testing::PrepareCommaLocale(VLM_BINARY_DIR "/test-locales");
  // The test is skipped only when no such locale can be built. Any other error fails it.
  if (locale.unavailable) {
    GTEST_SKIP() << "no comma-decimal locale can be made: " << locale.error;
  }
  ASSERT_TRUE(locale.error.empty()) << locale.error;
  // The comma locale stays active until comma leaves scope at the end of the test.
  testing::ScopedCommaLocale comma(locale.path);
  ASSERT_TRUE(comma.ok());
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  OpenMainWindow();
  // The new profile's first page starts from a Legal printer, which shows as 8,500 under the
  // German locale.
  printers.defaultName = "legal-queue";
  printers.paperSize = kPaperLegal;

  // The steps run in order, one for each modal window: the scan page, then the actions page, where
  // finish saves the profile.
  ModalScript script;
  script.Add([](QWidget* w) {
    auto* page = dynamic_cast<CProfile1Dialog*>(w);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(Find<QLineEdit>(page, CProfile1Dialog::kWidth)->text(), "8,500");
    Find<QLineEdit>(page, CProfile1Dialog::kName)->setText("Komma");
    Find<QRadioButton>(page, CProfile1Dialog::kCustom)->click();
    auto* width = Find<QLineEdit>(page, CProfile1Dialog::kWidth);
    auto* height = Find<QLineEdit>(page, CProfile1Dialog::kHeight);
    width->clear();
    QTest::keyClicks(width, "8,5");
    height->clear();
    QTest::keyClicks(height, "11,25");
    Button(page, "next")->click();
  });
  script.Add([](QWidget* w) { Button(w, "finish")->click(); });
  // Opens the add pages modally and returns once the script has closed them.
  dialog->OnCommand(kAddProfileCommand);
  // Restored before the ASSERT below, which can end the test early.
  QLocale::setDefault(QLocale::c());
  EXPECT_EQ(script.unexpected, 0);

  const std::optional<ProfileRecord> stored = ReadProfile("Komma");
  ASSERT_TRUE(stored);
  // 5 is the stored code for a custom size, so both sizes were saved with a point although typed
  // with a comma.
  EXPECT_EQ(stored->PageSize, 5);
  EXPECT_EQ(stored->CustomWidth, "8.5");
  EXPECT_EQ(stored->CustomHeight, "11.25");
  // Read as the scan set-up reads it, under the comma locale.
  EXPECT_DOUBLE_EQ(ReadDecimal(stored->CustomWidth), 8.5);

  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // Reopening the profile for editing turns the stored point back into a comma.
  auto page = ScanPage(*stored, true, "Komma");
  EXPECT_EQ(Find<QLineEdit>(page.get(), CProfile1Dialog::kWidth)->text(), "8,5");
  EXPECT_EQ(Find<QLineEdit>(page.get(), CProfile1Dialog::kHeight)->text(), "11,25");
  QLocale::setDefault(QLocale::c());
}

TEST_F(ProfileEditorTest, BrightnessTwoRoundTripsThroughEdit) {
  // Every field the scan page can show is set, so the whole-record comparison after Finish catches
  // any field the edit changes.
  ProfileRecord p;
  p.Scanner = "frontend-tester";
  p.ScanType = 2;
  p.Brightness = 2;
  p.PageSize = 2;
  p.Resolution = "150";
  p.AutoCrop = 1;
  p.Preview = 1;
  p.CustomWidth = "8.250";
  p.CustomHeight = "11.680";
  // Saved before the window opens, so it is the profile the window lists and the edit command
  // opens.
  ASSERT_EQ(SaveProfile(setup, "Dim", p, ProfileSave::kAdd), Outcome::kDone);
  OpenMainWindow();
  ModalScript script;
  script.Add([](QWidget* w) {
    auto* page = dynamic_cast<CProfile1Dialog*>(w);
    ASSERT_NE(page, nullptr);
    // Walks every brightness button from kDarker down to kBrighter. For the stored brightness 2,
    // only the button with id 1010 may be checked.
    for (int id = CProfile1Dialog::kDarker; id >= CProfile1Dialog::kBrighter; --id) {
      EXPECT_EQ(Find<QRadioButton>(page, id)->isChecked(), id == 1010) << id;
    }
    EXPECT_TRUE(Find<QRadioButton>(page, CProfile1Dialog::kColour)->isChecked());
    Button(page, "next")->click();
  });
  script.Add([](QWidget* w) { Button(w, "finish")->click(); });
  dialog->OnCommand(kEditProfileCommand);
  EXPECT_EQ(script.unexpected, 0);
  // Finish with no edits must store the record exactly as it was saved.
  EXPECT_EQ(ReadProfile("Dim"), p);
  // The audit log still records the profile as changed.
  EXPECT_NE(ReadFile(AuditLogPath()).find("Profile 'Dim' changed\r\n"), std::string::npos);
}

TEST_F(ProfileEditorTest, NamesAreCheckedAndADuplicateInAnotherCaseIsRefused) {
  ProfileRecord p;
  p.PageSize = 1;
  ASSERT_EQ(SaveProfile(setup, "Daily Scan", p, ProfileSave::kAdd), Outcome::kDone);
  OpenMainWindow();
  // The ini as it was, used to prove that the refused attempts store nothing.
  const std::string before = ReadFile(IniPath());
  // Message boxes appear in script.seen as "title|text|icon", with the icon as its number.
  const QString warning = QString::number(QMessageBox::Warning);

  QLineEdit* nameField = nullptr;
  QString afterRefusal;
  ModalScript script;
  // Deferred, because next opens a warning box, which the following step answers.
  script.Add(Deferred([&](QWidget* w) {
    nameField = Find<QLineEdit>(w, CProfile1Dialog::kName);
    EXPECT_TRUE(nameField->isEnabled());
    Button(w, "next")->click();  // no name
  }));
  script.Add(ModalScript::Press(QMessageBox::Ok));
  script.Add(Deferred([&](QWidget* w) {
    // This name differs from the stored "Daily Scan" only in case, and it is still refused.
    nameField->setText("daily scan");
    Button(w, "next")->click();
  }));
  script.Add(ModalScript::Press(QMessageBox::Ok));
  // Not deferred, because this step's cancel opens no further window.
  script.Add([&](QWidget* w) {
    afterRefusal = nameField->text();
    // Focus can only be checked while the page is the active window. Otherwise this check passes.
    EXPECT_TRUE(nameField->hasFocus() || !w->isActiveWindow());
    Button(w, "cancel")->click();
  });
  dialog->OnCommand(kAddProfileCommand);
  EXPECT_EQ(script.unexpected, 0);
  EXPECT_EQ(script.seen,
            (std::vector<QString>{
                "Profile properties - Definition of scan action",
                "Vellomar|Please enter a profile name|" + warning,
                "Profile properties - Definition of scan action",
                "Vellomar|Profile name alreay exists, please enter a new name|" + warning,
                "Profile properties - Definition of scan action"}));
  // The refused name has been cleared from the field.
  EXPECT_EQ(afterRefusal, "");
  EXPECT_EQ(ReadFile(IniPath()), before);
}

TEST_F(ProfileEditorTest, CancelOnTheActionsPageStoresNoProfile) {
  OpenMainWindow();
  const std::string before = ReadFile(IniPath());
  ModalScript script;
  script.Add([](QWidget* w) {
    Find<QLineEdit>(w, CProfile1Dialog::kName)->setText("Never");
    Button(w, "next")->click();
  });
  // Cancel on the second page drops the profile that the first page named.
  script.Add([](QWidget* w) { Button(w, "cancel")->click(); });
  dialog->OnCommand(kAddProfileCommand);
  EXPECT_EQ(script.unexpected, 0);
  EXPECT_EQ(ReadFile(IniPath()), before);
  // The main window lists no profile.
  EXPECT_EQ(dialog->profileList()->count(), 0);
}

// A vlm.ini written on Windows holds "Büro" as the bytes 42 FC 72 6F, in the profile's key and
// in its actions' ProfileName: editing shows the name readable and stores under those bytes.
TEST_F(ProfileEditorTest, EditingAWindows1252NameKeepsItsStoredBytes) {
  // The profile key holds a raw 0xFC byte, not UTF-8.
  const std::string stored = "B\xFCro";
  ProfileRecord p;
  p.PageSize = 2;
  p.Resolution = "200";
  ASSERT_EQ(SaveProfile(setup, stored, p, ProfileSave::kAdd), Outcome::kDone);
  ActionRecord action;
  action.SetActionType(kActionSaveAsFile);
  action.SetFileNamePattern("ablage.PDF");
  action.SetFileType(1);
  // The action belongs to the raw-byte name, so finding it still attached after the edit proves
  // the key kept its bytes.
  ASSERT_EQ(AddAction(setup, stored, "Ablage", action), Outcome::kDone);
  OpenMainWindow();
  ASSERT_EQ(dialog->profileList()->count(), 1);
  // The list shows the name decoded, with ü.
  EXPECT_EQ(dialog->profileList()->item(0)->text(), QString::fromUtf8("B\xC3\xBCro"));

  ModalScript script;
  script.Add([](QWidget* w) {
    auto* name = Find<QLineEdit>(w, CProfile1Dialog::kName);
    EXPECT_EQ(name->text(), QString::fromUtf8("B\xC3\xBCro"));
    EXPECT_FALSE(name->isEnabled());
    // A real change, so the edit actually writes the profile.
    Find<QLineEdit>(w, CProfile1Dialog::kResolution)->setText("300");
    Button(w, "next")->click();
  });
  script.Add([](QWidget* w) {
    EXPECT_EQ(Find<QLineEdit>(w, CProfile2Dialog::kName)->text(), QString::fromUtf8("B\xC3\xBCro"));
    auto* list = Find<QListWidget>(w, CProfile2Dialog::kActions);
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), "Ablage");
    Button(w, "finish")->click();
  });
  dialog->OnCommand(kEditProfileCommand);
  EXPECT_EQ(script.unexpected, 0);
  // Exactly one profile, still under the raw bytes, with no UTF-8 copy beside it.
  EXPECT_EQ(ListProfiles(), (std::vector<std::string>{stored}));
  ASSERT_TRUE(ReadProfile(stored));
  EXPECT_EQ(ReadProfile(stored)->Resolution, "300");
  EXPECT_EQ(ListActions(stored, ActionOrder::kRun).size(), 1u);
  EXPECT_NE(ReadFile(AuditLogPath()).find("Profile '" + stored + "' changed\r\n"),
            std::string::npos);
}

// The device list over SANE's test backend: vendor, model and type as SANE gives them, and the
// chosen device's source name becomes the profile's scanner.
TEST_F(ProfileEditorTest, TheDeviceListShowsSaneDevicesAndChoosingOneSetsTheScanner) {
  OpenMainWindow();
  ModalScript script;
  QString chosenShown;
  // Deferred, because the scanner button opens the device dialog, which the next step handles.
  script.Add(Deferred([&](QWidget* w) {
    Find<QLineEdit>(w, CProfile1Dialog::kName)->setText("Chosen");
    Find<QPushButton>(w, CProfile1Dialog::kSelectScanner)->click();
  }));
  // Columns read here: 4 is the SANE device name, 1 the vendor, 2 the model, 3 the type, and 0 the
  // text that becomes the profile's scanner field.
  script.Add([&](QWidget* w) {
    auto* select = dynamic_cast<CSelectSourceDialog*>(w);
    ASSERT_NE(select, nullptr);
    QTreeWidget* list = select->list();
    QStringList devices;
    int test1 = -1;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = list->topLevelItem(i);
      devices << item->text(4);
      if (item->text(4) == "test:1") {
        test1 = i;
        EXPECT_EQ(item->text(1), "Noname");
        EXPECT_EQ(item->text(2), "frontend-tester");
        EXPECT_EQ(item->text(3), "virtual device");
      }
    }
    EXPECT_TRUE(devices.contains("test:0")) << devices.join(",").toStdString();
    ASSERT_GE(test1, 0) << devices.join(",").toStdString();
    // Looking again finds the same devices.
    Button(select, "refresh")->click();
    EXPECT_EQ(list->topLevelItemCount(), devices.size());
    list->setCurrentItem(list->topLevelItem(test1));
    chosenShown = list->topLevelItem(test1)->text(0);
    // accept closes the device dialog without opening another window, so this step can run inside
    // the timer.
    select->accept();
  });
  // Back on the scan page, which now shows the chosen device's text.
  script.Add([&](QWidget* w) {
    EXPECT_EQ(Find<QLineEdit>(w, CProfile1Dialog::kScanner)->text(), chosenShown);
    Button(w, "next")->click();
  });
  script.Add([](QWidget* w) { Button(w, "finish")->click(); });
  dialog->OnCommand(kAddProfileCommand);
  EXPECT_EQ(script.unexpected, 0);
  ASSERT_TRUE(ReadProfile("Chosen"));
  EXPECT_EQ(ReadProfile("Chosen")->Scanner, chosenShown.toStdString());
  // The control layer knows at least one device and has test:1 as its current source, so choosing
  // a device also selects it for scanning.
  EXPECT_EQ(app->control().DeviceName(0).empty(), false);
  std::int32_t current = -1;
  ASSERT_EQ(app->control().CurrentSource(&current), scanner::kOk);
  EXPECT_EQ(app->control().DeviceName(current), "test:1");
}

}  // namespace
}  // namespace vlm::ui
