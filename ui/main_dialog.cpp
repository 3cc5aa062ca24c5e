/*
 * Builds the main window from a profile list and a column of command buttons, and routes every
 * button to OnCommand and F1 to OpenHelp. The constructor fills the services given to the profile
 * editors, wires the activity window and the application's main-window callbacks, runs start-up,
 * and leaves the showing to a 50 ms timer. Each list item keeps the profile name's stored bytes,
 * while the list shows its display form. The ways the window can end all go through done, which
 * shuts the application down only once and passes the window placement along.
 */
#include "ui/main_dialog.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "core/access_password.h"
#include "core/logs.h"
#include "core/profiles.h"
#include "core/text_format.h"
#include "ui/about_dialog.h"
#include "ui/create_shortcut_dialog.h"
#include "ui/help.h"
#include "ui/icons.h"
#include "ui/profile1_dialog.h"
#include "ui/profile2_dialog.h"
#include "ui/settings_dialog.h"

namespace vlm::ui {

namespace {

struct ButtonSpec {
  int commandId;
  const char* text;
};

// Buttons are laid out in this order, top to bottom. Exit is pushed to the bottom by a stretch.
constexpr ButtonSpec kButtons[] = {
    {kAddProfileCommand, "&Add profile"},
    {kEditProfileCommand, "&Edit profile"},
    {kRemoveProfileCommand, "&Remove profile"},
    {kRunProfileCommand, "R&un profile"},
    {kCreateShortcutCommand, "Create sh&ortcut for profile"},
    {kHelpCommand, "&Help"},
    {kInfoCommand, "&Info"},
    {kSettingsCommand, "&Settings"},
    {kExitCommand, "E&xit"},
};

// Where a list item keeps the profile name's stored bytes.
constexpr int kStoredNameRole = Qt::UserRole;

// The commands that need a selected profile.
constexpr int kProfileCommands[] = {kEditProfileCommand, kRemoveProfileCommand, kRunProfileCommand,
                                    kCreateShortcutCommand};

}  // namespace

CBrfDlg::CBrfDlg(Application& app, QtUserInterface& ui, QWidget* parent)
    : QDialog(parent), app_(app), ui_(ui) {
  setWindowTitle("Vellomar - Tamberlo Software");
  setWindowIcon(ProgramIcon());
  setWindowFlag(Qt::WindowMinimizeButtonHint);

  list_ = new QListWidget(this);
  list_->setObjectName("profileList");
  auto* label = new QLabel("Defined profiles:", this);
  label->setBuddy(list_);
  auto* left = new QVBoxLayout;
  left->addWidget(label);
  left->addWidget(list_);

  auto* right = new QVBoxLayout;
  for (const ButtonSpec& entry : kButtons) {
    // The object name is built from the command id, for example button1001 for Add profile, so a
    // button can be looked up by its name.
    auto* button = new QPushButton(ButtonIcon(entry.commandId, style()), entry.text, this);
    button->setObjectName(QString("button%1").arg(entry.commandId));
    // Exit is the default button, so Enter in the window ends the program unless another button
    // has focus.
    if (entry.commandId == kExitCommand) {
      right->addStretch();
      button->setDefault(true);
    }
    const int id = entry.commandId;
    // The id is copied into the lambda, so each button reports its own command.
    connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
    buttons_[entry.commandId] = button;
    right->addWidget(button);
  }
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(left, 1);
  layout->addLayout(right);

  // The default opener. Replacing openUrl also changes where the help and the settings open links,
  // since both call through it.
  openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  services.openHelp = [this](const std::string& url) {
    return openUrl(QUrl(QString::fromStdString(url)));
  };
  // The device list looks for scanners again; choosing one makes it the current scanner, as
  // the scan set-up will find it by its source name.
  services.listScanners = [this] {
    scanner::ScannerControl& control = app_.control();
    control.PrepareSources();
    // count stays 0 when SourceCount fails, and the list is then empty.
    std::int32_t count = 0;
    control.SourceCount(&count);
    std::vector<ScannerDevice> devices;
    for (std::int32_t i = 0; i < count; ++i) {
      scanner::DeviceInfo info;
      std::string name;
      if (control.SourceInfo(i, &info) == scanner::kOk &&
          control.SourceName(i, &name) == scanner::kOk) {
        devices.push_back({info.device, name, info.vendor, info.model, info.type});
      }
    }
    return devices;
  };
  // Finds the device by name among the sources it currently knows, selects it, and reads back the
  // name of the source that is now current. Any failing step makes the result nothing, and the
  // scanner's error text goes to the log.
  services.useScanner = [this](const std::string& device) -> std::optional<std::string> {
    scanner::ScannerControl& control = app_.control();
    std::int32_t count = 0;
    control.SourceCount(&count);
    for (std::int32_t i = 0; i < count; ++i) {
      if (control.DeviceName(i) != device) {
        continue;
      }
      std::int32_t current = -1;
      std::string name;
      const bool chosen = control.SelectSource(i) == scanner::kOk &&
                          control.CurrentSource(&current) == scanner::kOk &&
                          control.SourceName(current, &name) == scanner::kOk;
      // The session is closed whether the choice worked or not, so no failure leaves it open.
      control.CloseSession();
      if (!chosen) {
        std::string why;
        control.ErrorText(&why);
        WriteDebugLog("The scanner " + device + " cannot be chosen: " + why + "\n");
        return std::nullopt;
      }
      return name;
    }
    WriteDebugLog("The scanner " + device + " is no longer there\n");
    return std::nullopt;
  };

  // A window of its own, not a child: the main window is disabled while a scan runs, and the
  // activity window's Cancel must stay usable then.
  activity_ = new CActivityDialog(nullptr);
  activity_->onCancel = [this] { app_.pipeline().RequestStop(); };
  // These callbacks are wired before StartUp runs, so anything start-up asks of the window already
  // has a target.
  ui_.SetParentWindow(this);
  ui_.SetActivityWindow(activity_);
  app_.SetMainWindow({
      .selectedProfile = [this] { return SelectedProfile(); },
      .hide = [this] { hide(); },
      .close = [this] { done(0); },
      .enable = [this](bool enable) { setEnabled(enable); },
      .explain = {},  // message boxes say it all; the console alone adds lines
  });

  app_.StartUp();
  RefreshProfileList();
  RestorePlacement();
  // The delay lets the event loop start before the start-up step decides whether the window is
  // shown.
  QTimer::singleShot(50, this, [this] { OnStartupTimer(); });
}

CBrfDlg::~CBrfDlg() {
  // The hooks that capture this are cleared before the activity window is deleted, so no callback
  // can reach a destroyed window.
  app_.SetMainWindow({});
  ui_.SetActivityWindow(nullptr);
  ui_.SetParentWindow(nullptr);
  delete activity_;
}

QPushButton* CBrfDlg::button(int commandId) const {
  auto it = buttons_.find(commandId);
  return it == buttons_.end() ? nullptr : it->second;
}

// Rebuilds the list from the profiles the application reads again. The first row is selected so
// that the profile commands have a target.
void CBrfDlg::RefreshProfileList() {
  list_->clear();
  for (const std::string& name : app_.RefreshProfiles()) {
    // Shown as people read it; every command addresses the name as it is stored.
    auto* item = new QListWidgetItem(QString::fromStdString(NameForDisplay(name)), list_);
    // The name is kept as raw bytes, so a name that the display form changes still goes back to
    // the store byte for byte.
    item->setData(kStoredNameRole, QByteArray(name.data(), static_cast<qsizetype>(name.size())));
  }
  const bool any = list_->count() > 0;
  if (any) {
    list_->setCurrentRow(0);
  }
  for (int id : kProfileCommands) {
    // With no profiles, Edit, Remove, Run and Create shortcut are disabled.
    buttons_[id]->setEnabled(any);
  }
}

std::string CBrfDlg::SelectedProfile() const {
  QListWidgetItem* item = list_->currentItem();
  // An empty string when nothing is selected. The commands that need a profile test for this.
  return item ? item->data(kStoredNameRole).toByteArray().toStdString() : std::string();
}

bool CBrfDlg::RefuseDuringRun() {
  if (!app_.pipeline().running()) {
    return false;
  }
  ui_.ShowMessage("A profile is being run. Please wait until it has finished.",
                  MessageIcon::Information);
  return true;
}

void CBrfDlg::NotYetAvailable(const char* what) {
  ui_.ShowMessage(std::string(what) + " is not available in this version of Vellomar yet.",
                  MessageIcon::Information);
}

void CBrfDlg::OnCommand(int commandId) {
  switch (commandId) {
    case kAddProfileCommand:
      // The run check comes before the password prompt, so nobody is asked for a password during a
      // run.
      if (!RefuseDuringRun() && CheckAccessPassword(ui_)) {
        AddProfileWithEditor();
      }
      break;
    case kEditProfileCommand:
      if (!RefuseDuringRun() && !SelectedProfile().empty()) {
        const std::string name = SelectedProfile();
        // An empty result means the change was turned down or the profile could not be read, and
        // no editor opens.
        if (const std::optional<ProfileRecord> record = BeginChangeProfile(ui_, name)) {
          ChangeProfileWithEditor(name, *record);
        }
      }
      break;
    case kRemoveProfileCommand:
      if (!RefuseDuringRun() && !SelectedProfile().empty() &&
          RemoveProfile(ui_, SelectedProfile()) == Outcome::kDone) {
        RefreshProfileList();
      }
      break;
    case kRunProfileCommand:
      if (!RefuseDuringRun()) {
        // Running does not check the selection here. The pipeline reads it through the
        // selectedProfile callback.
        app_.pipeline().RunProfile();
      }
      break;
    case kCreateShortcutCommand:
      if (!SelectedProfile().empty() && CheckAccessPassword(ui_)) {
        CreateShortcutForProfile(ui_, SelectedProfile(), this);
      }
      break;
    case kSettingsCommand:
      OpenSettings(ui_, this, openUrl);
      break;
    case kInfoCommand: {
      CAboutDlg about(this);
      about.exec();
      break;
    }
    case kHelpCommand:
      OpenHelp();
      break;
    case kExitCommand:
      done(0);
      break;
    default:
      break;
  }
}

// The profile is saved only after both pages are accepted. Cancel on either page leaves nothing
// written by this function. The scanner field starts with the current scanner.
void CBrfDlg::AddProfileWithEditor() {
  ProfileRecord record;
  record.Scanner = app_.currentScannerName();
  CProfile1Dialog scanPage("", record, false, services, ui_, IniPath(), this);
  if (scanPage.exec() != QDialog::Accepted) {
    return;
  }
  const std::string name = scanPage.profileName();
  // The action page gets the name chosen on the first page.
  CProfile2Dialog actionsPage(name, services, ui_, IniPath(), this);
  if (actionsPage.exec() != QDialog::Accepted) {
    return;
  }
  if (SaveProfile(ui_, name, scanPage.record(), ProfileSave::kAdd) == Outcome::kDone) {
    RefreshProfileList();
    // After the refresh, the new profile becomes the selected row.
    SelectProfile(name);
  }
}

// name is the stored one: the record goes back under the very bytes it was read from.
void CBrfDlg::ChangeProfileWithEditor(const std::string& name, const ProfileRecord& record) {
  // The scan page shows the display form of the name, while the action page and the save use the
  // stored bytes.
  CProfile1Dialog scanPage(NameForDisplay(name), record, true, services, ui_, IniPath(), this);
  if (scanPage.exec() != QDialog::Accepted) {
    return;
  }
  CProfile2Dialog actionsPage(name, services, ui_, IniPath(), this);
  if (actionsPage.exec() != QDialog::Accepted) {
    return;
  }
  if (SaveProfile(ui_, name, scanPage.record(), ProfileSave::kChange) == Outcome::kDone) {
    RefreshProfileList();
    SelectProfile(name);
  }
}

// Compares stored bytes, so two names that look the same in the list are still told apart. When no
// item matches, the selection stays as it is.
void CBrfDlg::SelectProfile(const std::string& storedName) {
  for (int i = 0; i < list_->count(); ++i) {
    if (list_->item(i)->data(kStoredNameRole).toByteArray().toStdString() == storedName) {
      list_->setCurrentRow(i);
      return;
    }
  }
}

void CBrfDlg::OpenHelp() {
  QString path = HelpIndexPath(QCoreApplication::applicationDirPath());
  // The opener is not called when there is no path to open.
  if (path.isEmpty() || !openUrl(QUrl::fromLocalFile(path))) {
    // Nothing to show the person beyond the help not appearing; the log says why.
    WriteDebugLog("Help could not be opened: " +
                  (path.isEmpty() ? std::string("no help/index.html beside the program")
                                  : path.toStdString()) +
                  "\n");
  }
}

void CBrfDlg::keyPressEvent(QKeyEvent* event) {
  // F1 opens the help wherever the focus is in the window. Every other key keeps the dialog's own
  // handling, such as Escape.
  if (event->key() == Qt::Key_F1) {
    OpenHelp();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CBrfDlg::OnStartupTimer() {
  // The activity window is sized and placed before the main window appears, so it is already in
  // place if start-up shows it.
  activity_->adjustSize();
  PlaceActivityWindow();
  // ended_ is checked so that a window already ended during start-up is not shown again.
  if (app_.StartupStep() && !ended_) {
    shown_ = true;
    if (startMaximized_) {
      showMaximized();
    } else {
      showNormal();
    }
    // Shown, the window has its final place.
    PlaceActivityWindow();
  }
}

// Its top edge 5 pixels below the main window's, its left edge on the main window's.
void CBrfDlg::PlaceActivityWindow() {
  QRect frame = frameGeometry();
  activity_->move(frame.left(), frame.top() + 5);
}

// Nothing is returned while the window was never shown, so a run that never showed it leaves no
// placement to save.
std::optional<WindowPlacement> CBrfDlg::CurrentPlacement() const {
  if (!shown_) {
    return std::nullopt;
  }
  WindowPlacement placement;
  // 3 stands for maximized, 2 for minimized and 1 for normal. RestorePlacement reads 3 back as
  // start maximized.
  placement.showCmd = isMaximized() ? 3 : isMinimized() ? 2 : 1;
  // When maximized or minimized, the size before that is saved, so a restored window does not come
  // back screen-sized as normal.
  QRect normal = (isMaximized() || isMinimized()) && normalGeometry().isValid() ? normalGeometry()
                                                                                : geometry();
  placement.left = normal.left();
  placement.top = normal.top();
  // The right and bottom edges are exclusive. For example, left 100 with width 800 gives right
  // 900, and RestorePlacement turns that back into width 800.
  placement.right = normal.left() + normal.width();
  placement.bottom = normal.top() + normal.height();
  return placement;
}

void CBrfDlg::RestorePlacement() {
  std::optional<WindowPlacement> placement = ReadWindowPlacement();
  if (!placement) {
    return;
  }
  QRect rect(placement->left, placement->top, placement->right - placement->left,
             placement->bottom - placement->top);
  bool onScreen = false;
  for (QScreen* screen : QGuiApplication::screens()) {
    // One screen whose free area overlaps the saved rectangle is enough to restore the position.
    onScreen = onScreen || screen->availableGeometry().intersects(rect);
  }
  // A screen that is gone since must not leave the window where nobody can reach it.
  if (onScreen) {
    setGeometry(rect);
  } else {
    // Off every screen, only the size is kept, and the window stays where the system puts it.
    resize(rect.size());
  }
  // Only remembered here. OnStartupTimer uses it when the window is first shown.
  startMaximized_ = placement->showCmd == 3;
}

// Exit, Escape and the window's close button all end in done. ended_ makes the shutdown and
// placement save happen only once, even when done is called again.
void CBrfDlg::done(int result) {
  if (!ended_) {
    ended_ = true;
    app_.ShutDown(CurrentPlacement());
    activity_->hide();
  }
  QDialog::done(result);
}

}  // namespace vlm::ui
