/*
 * Asks for a title and a place for a profile's shortcut and stores the request in three Settings
 * keys of vlm.ini. It then starts the external shortcut maker and waits for it to end.
 * CreateShortcutForProfile shows the dialog modally and calls RequestShortcut only when Create is
 * chosen. The dialog's openUrl and programFolder are plain members set in the constructor, so
 * tests can replace them before Help or F1 is used.
 */
#include "ui/create_shortcut_dialog.h"

#include <unistd.h>

#include <QButtonGroup>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>
#include <QVBoxLayout>

#include "core/logs.h"
#include "core/text_format.h"
#include "platform/shell/process.h"
#include "ui/help.h"

namespace vlm::ui {

CCreateShortcutDialog::CCreateShortcutDialog(const std::string& profile, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle("Create shortcut for profile");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Profile name:", this));
  auto* name = new QLineEdit(QString::fromStdString(NameForDisplay(profile)), this);
  name->setReadOnly(true);
  name->setObjectName("profileName");
  layout->addWidget(name);
  layout->addWidget(new QLabel("Title for shortcut:", this));
  title_ =
      new QLineEdit(QString::fromStdString("Run profile '" + NameForDisplay(profile) + "'"), this);
  title_->setObjectName("title");
  layout->addWidget(title_);
  auto* group = new QGroupBox("Create shortcut here:", this);
  auto* groupLayout = new QVBoxLayout(group);
  places_ = new QButtonGroup(this);
  for (const ShortcutPlace& place : kShortcutPlaces) {
    auto* button = new QRadioButton(place.label, group);
    // The button id is the place's stored ShortCutLocation value, so checkedId gives, for example,
    // 25 for the all-users desktop rather than its position 1.
    places_->addButton(button, place.stored);
    groupLayout->addWidget(button);
  }
  // Checking the first place keeps place() from returning -1, which checkedId reports when no
  // button is checked.
  places_->buttons().front()->setChecked(true);
  layout->addWidget(group);
  auto* buttons = new QDialogButtonBox(this);
  create_ = buttons->addButton("C&reate", QDialogButtonBox::AcceptRole);
  cancel_ = buttons->addButton("&Cancel", QDialogButtonBox::RejectRole);
  help_ = buttons->addButton("&Help", QDialogButtonBox::HelpRole);
  create_->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  programFolder = QCoreApplication::applicationDirPath();
  connect(help_, &QPushButton::clicked, this, &CCreateShortcutDialog::OpenHelp);
  layout->addWidget(buttons);
}

void CCreateShortcutDialog::OpenHelp() {
  const QString index = HelpIndexPath(programFolder);
  if (index.isEmpty() ||
      !openUrl(QUrl::fromLocalFile(QFileInfo(index).absolutePath() + "/create-shortcut.html"))) {
    WriteDebugLog("Help for the shortcut dialog could not be opened\n");
  }
}

void CCreateShortcutDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1) {
    OpenHelp();
    return;
  }
  QDialog::keyPressEvent(event);
}

std::string CCreateShortcutDialog::title() const {
  return title_->text().toStdString();
}

int CCreateShortcutDialog::place() const {
  return places_->checkedId();
}

std::string VlmlinkProgram() {
  const QString beside = QCoreApplication::applicationDirPath() + "/Vlmlink";
  // An empty application folder would make the path "/Vlmlink" at the root, so it is ruled out.
  // The copy beside the program is used only if it is executable.
  if (!QCoreApplication::applicationDirPath().isEmpty() &&
      ::access(beside.toLocal8Bit().constData(), X_OK) == 0) {
    return beside.toStdString();
  }
  return "Vlmlink";
}

void RequestShortcut(UserInterface& ui, const std::string& profile, const std::string& title,
                     int place, const std::string& vlmlink, const std::string& iniPath) {
  // The && chain stops at the first Set that fails. A result of 0 is treated as a failed write,
  // and the shortcut maker is then not started.
  const int written = UpdateIniFile(
      [&](IniDocument& doc) {
        return doc.Set("Settings", "ShortCutName", title) &&
               doc.Set("Settings", "ShortCutProfile", profile) &&
               doc.Set("Settings", "ShortCutLocation", std::to_string(place));
      },
      iniPath);
  if (written == 0) {
    ui.ShowMessage("The shortcut request could not be saved in " + iniPath + ": " + LastIniError());
    return;
  }
  std::string error;
  const pid_t pid = shell::StartProgram(vlmlink, {vlmlink}, &error);
  if (pid < 0) {
    ui.ShowMessage("The shortcut maker Vlmlink could not be started: " + error);
    return;
  }
  // Vlmlink tells the user itself how it went (exit code 0 or 1); anything else means it
  // ended without a word.
  const std::optional<int> code = shell::WaitForProgram(pid);
  // Exit codes 0 and 1 are the maker's own reports; any other code, or none, gets a message. Code
  // 127, the usual shell code for a command that was not found, adds the hint that the maker may
  // be missing.
  if (!code || (*code != 0 && *code != 1)) {
    ui.ShowMessage("The shortcut maker Vlmlink ended unexpectedly" +
                   (code ? " (exit code " + std::to_string(*code) + ")." : std::string(".")) +
                   (code && *code == 127 ? " It may not be installed beside vlm." : ""));
  }
}

void CreateShortcutForProfile(UserInterface& ui, const std::string& profile, QWidget* parent) {
  CCreateShortcutDialog dialog(profile, parent);
  if (dialog.exec() != QDialog::Accepted) {
    return;
  }
  RequestShortcut(ui, profile, dialog.title(), dialog.place());
}

}  // namespace vlm::ui
