// Every page of the profile editor and the action wizard, the settings and the password prompt
// fit a 1024x600 screen. With VLM_HELP_PICTURES set to a folder (scripts/help-pictures does
// so), each one is also saved there as the PNG picture the help shows, so the pictures follow
// the code.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QUrl>
#include <QWizard>
#include <cstdlib>
#include <functional>
#include <memory>

#include "core/config_store.h"
#include "core/profiles.h"
#include "core/settings.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/recording_user_interface.h"
#include "tests/ui/ui_test_support.h"
#include "ui/create_shortcut_dialog.h"
#include "ui/password_dialog.h"
#include "ui/preview_dialog.h"
#include "ui/profile1_dialog.h"
#include "ui/profile2_dialog.h"
#include "ui/qt_user_interface.h"
#include "ui/settings_dialog.h"
#include "ui/wizard.h"

namespace vlm::ui {
namespace {

// Each test points the config store at the temporary vlm.ini and gives the dialogs fixed printers
// and paper, so the same content appears on any machine.
class DialogPicturesTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    testing::EnsureQtApplication();
    TempEnvTest::SetUp();
    // SaveProfile and AddAction below write to this file, and the dialogs read it back from there.
    SetIniPath(ComputeIniPath());
    services.listPrinters = [] { return std::vector<std::string>{"Office laser", "Reception"}; };
    services.defaultPrinter = [] { return std::optional<std::string>("Office laser"); };
    // Any printer reports A4.
    services.paperSizeOf = [](const std::string&) { return int(kPaperA4); };
  }

  // Shows the window, checks that it fits, and saves its picture when asked to.
  void Check(QWidget& window, const char* picture) {
    window.show();
    // adjustSize runs after show so that the size comes from the laid-out contents.
    window.adjustSize();
    ASSERT_TRUE(testing::WaitUntil([&] { return window.isVisible(); }));
    // Room for the title bar and the panel of a small screen.
    EXPECT_LE(window.width(), 1024) << picture;
    // The limit of 560 leaves 40 pixels of the 600-pixel screen height.
    EXPECT_LE(window.height(), 560) << picture;
    // A picture is saved only when the variable is set and not empty; grab renders the widget, and
    // save picks PNG from the file extension.
    if (const char* folder = std::getenv("VLM_HELP_PICTURES"); folder && *folder) {
      const QString path = QDir(folder).filePath(QString(picture) + ".png");
      EXPECT_TRUE(window.grab().save(path)) << path.toStdString();
    }
    // Check leaves the window hidden, so callers show it again before driving it further.
    window.hide();
  }

  DialogServices services;
  // Receives any messages from the setup helpers; the dialogs themselves get the Qt interface
  // below.
  testing::RecordingUserInterface setup;
  QtUserInterface ui;
};

TEST_F(DialogPicturesTest, EditorPagesFitASmallScreen) {
  ProfileRecord fresh;
  fresh.Scanner = "Canon LiDE 300";
  CProfile1Dialog scanPage("Daily scan", fresh, false, services, ui);
  Check(scanPage, "profile-scan-page");

  ProfileRecord p;
  p.PageSize = 2;
  // The profile and its two actions must be stored before CProfile2Dialog is built, so that its
  // list shows entries.
  ASSERT_EQ(SaveProfile(setup, "Daily scan", p, ProfileSave::kAdd), Outcome::kDone);
  for (const char* name : {"Archive as PDF", "Mail to the office"}) {
    ActionRecord a = NewActionDefaults(kActionSaveAsFile);
    ASSERT_EQ(AddAction(setup, "Daily scan", name, a), Outcome::kDone);
  }
  CProfile2Dialog actionsPage("Daily scan", services, ui);
  Check(actionsPage, "profile-actions-page");
}

TEST_F(DialogPicturesTest, WizardPagesFitASmallScreen) {
  CWizard97Sheet nameSheet(services, ui);
  nameSheet.show();
  // The name is filled in and a radio button checked by control id so that the picture shows a
  // completed page.
  qobject_cast<QLineEdit*>(nameSheet.control(1029))->setText("Archive as PDF");
  qobject_cast<QRadioButton*>(nameSheet.control(1017))->setChecked(true);
  Check(nameSheet, "wizard-name");

  struct Case {
    int type;
    const char* filePicture;  // nullptr: the type has no file page
    const char* typePicture;
  } cases[] = {{kActionPrint, nullptr, "wizard-print"},
               {kActionSaveAsFile, "wizard-file-name", "wizard-save-as"},
               {kActionFtp, nullptr, "wizard-ftp"},
               {kActionEmail, nullptr, "wizard-email"},
               {kActionRunApplication, nullptr, "wizard-run-application"}};
  // Every type except print opens on a first page that next() leaves behind; only save-as has a
  // picture taken of that page.
  for (const Case& c : cases) {
    CWizard97Sheet sheet("Archive as PDF", NewActionDefaults(c.type), true, services, ui,
                         IniPath());
    sheet.show();
    if (c.type != kActionPrint) {
      if (c.filePicture) {
        Check(sheet, c.filePicture);
        // Check hid the sheet, so it is shown again before next().
        sheet.show();
      }
      sheet.next();
    }
    Check(sheet, c.typePicture);
  }
}

TEST_F(DialogPicturesTest, SettingsAndPasswordFitASmallScreen) {
  // The schema's defaults, as a new vlm.ini holds them.
  CSettingsDialog settings(SettingsValues{});
  Check(settings, "settings");
  CPasswordDialog password;
  Check(password, "password");
}

TEST_F(DialogPicturesTest, CreateShortcutFitsASmallScreen) {
  CCreateShortcutDialog shortcut("Daily scan");
  Check(shortcut, "create-shortcut");
}

TEST_F(DialogPicturesTest, PreviewFitsASmallScreen) {
  // A letter as a colour scan: a blue heading, lines of text, a signature, paper grain.
  imaging::ImageDescriptor page{};
  const uint32_t width = 1240, height = 1754;
  ASSERT_EQ(imaging::AllocImage(&page, width, height, 24), 0);
  for (uint32_t y = 0; y < height; ++y) {
    // Rows are written bottom-up: y=0 goes to buffer row 1753 and y=1753 goes to row 0.
    uint8_t* row = page.buffer + size_t(height - 1 - y) * page.bytesPerRow;
    // The line number matters only where textRow holds; above y=420 the unsigned subtraction
    // wraps, but textRow is false there.
    const uint32_t line = (y - 420) / 44;
    const bool textRow = y >= 420 && y < 1500 && (y - 420) % 44 < 18;
    for (uint32_t x = 0; x < width; ++x) {
      // All of the arithmetic is 32-bit unsigned, and the shift keeps the top four bits, so grain
      // ranges from 0 to 15.
      const uint8_t grain = uint8_t(((x * 2654435761u) ^ (y * 40503u)) >> 28);
      uint8_t b = uint8_t(240 - grain), g = uint8_t(244 - grain), r = uint8_t(246 - grain);
      // Every seventh block of 37 pixels is a gap between words, shifted three blocks on each line
      // so the gaps do not line up.
      const bool word = ((x / 37 + line * 3) % 7) != 0;
      if (y >= 150 && y < 230 && x >= 150 && x < 760) {
        b = 150, g = 70, r = 30;  // heading
      } else if (textRow && x >= 150 && x < 1090 - (line % 4) * 90 && word) {
        b = g = r = uint8_t(40 + grain);
      } else if (y >= 1560 && y < 1620 && x >= 150 + (y - 1560) * 4 && x < 420 + (y - 1560) * 2) {
        b = 120, g = 40, r = 20;  // signature
      }
      // Each pixel is written in blue, green, red byte order.
      row[3 * x] = b, row[3 * x + 1] = g, row[3 * x + 2] = r;
    }
  }
  CPreviewDlg preview(&page);
  Check(preview, "preview");
  imaging::FreeImage(&page);
}

// Help and F1 on every page open the page's own topic, and that topic is there.
TEST_F(DialogPicturesTest, HelpOpensEachPagesTopic) {
  std::vector<std::string> opened;
  // The help pages are looked for under the build's app folder.
  services.programFolder = VLM_BINARY_DIR "/app";
  services.openHelp = [&](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  // Opens help once, either with F1, with the wizard's own Help button, or with the button named
  // c1306, and expects exactly one URL; it checks that the file holds an element whose id matches
  // the fragment and returns the file name and fragment, or an empty string after a failure.
  auto topicOf = [&](QWidget& window, bool f1) -> std::string {
    opened.clear();
    window.show();
    if (f1) {
      QTest::keyClick(&window, Qt::Key_F1);
    } else if (auto* sheet = qobject_cast<QWizard*>(&window)) {
      sheet->button(QWizard::HelpButton)->click();
    } else {
      window.findChild<QPushButton*>("c1306")->click();
    }
    window.hide();
    if (opened.size() != 1) {
      ADD_FAILURE() << "opened " << opened.size();
      return "";
    }
    const QUrl url(QString::fromStdString(opened[0]));
    QFile page(url.toLocalFile());
    EXPECT_TRUE(page.open(QIODevice::ReadOnly)) << opened[0];
    EXPECT_TRUE(QString::fromUtf8(page.readAll()).contains("id=\"" + url.fragment() + "\""))
        << opened[0];
    return (QFileInfo(url.toLocalFile()).fileName() + "#" + url.fragment()).toStdString();
  };
  // The scan page is built with an empty name and a default record.
  CProfile1Dialog scanPage("", ProfileRecord{}, false, services, ui);
  CProfile2Dialog actionsPage("Daily scan", services, ui);
  for (bool f1 : {false, true}) {
    EXPECT_EQ(topicOf(scanPage, f1), "profile-editor.html#scan-page");
    EXPECT_EQ(topicOf(actionsPage, f1), "profile-editor.html#actions-page");
  }
  CWizard97Sheet nameSheet(services, ui);
  EXPECT_EQ(topicOf(nameSheet, false), "action-wizard.html#name");
  EXPECT_EQ(topicOf(nameSheet, true), "action-wizard.html#name");
  const std::pair<int, const char*> types[] = {{kActionPrint, "print"},
                                               {kActionSaveAsFile, "save-as"},
                                               {kActionFtp, "ftp"},
                                               {kActionEmail, "email"},
                                               {kActionRunApplication, "run-application"}};
  for (const auto& [type, topic] : types) {
    CWizard97Sheet sheet("A", NewActionDefaults(type), true, services, ui, IniPath());
    sheet.show();
    // For each type except print, the first page's topic is file-name; the type's own page comes
    // after next().
    if (type != kActionPrint) {
      EXPECT_EQ(topicOf(sheet, false), "action-wizard.html#file-name");
      sheet.show();
      sheet.next();
    }
    EXPECT_EQ(topicOf(sheet, false), std::string("action-wizard.html#") + topic);
  }
}

}  // namespace
}  // namespace vlm::ui
