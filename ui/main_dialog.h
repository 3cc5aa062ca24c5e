// The main window: the list of profiles and every user command. Its start-up runs the
// application's start-up; its end writes the window placement and ends the program.
#pragma once

#include <QDialog>
#include <QUrl>
#include <functional>
#include <map>
#include <optional>

#include "core/profile_record.h"
#include "run/startup.h"
#include "ui/activity_dialog.h"
#include "ui/dialog_services.h"
#include "ui/qt_user_interface.h"

class QListWidget;
class QPushButton;

namespace vlm::ui {

// Command ids of the main window's buttons.
enum MainCommand {
  kExitCommand = 1,
  kAddProfileCommand = 1001,
  kEditProfileCommand = 1002,
  kRemoveProfileCommand = 1003,
  kRunProfileCommand = 1004,
  kCreateShortcutCommand = 1005,
  kInfoCommand = 1007,
  kSettingsCommand = 1053,
  kHelpCommand = 1306,
};

class CBrfDlg : public QDialog {
 public:
  // Runs the application's start-up and fills the list; the window shows itself 50 ms later
  // unless the command line named a profile.
  CBrfDlg(Application& app, QtUserInterface& ui, QWidget* parent = nullptr);
  ~CBrfDlg() override;

  // Opens the help page; the desktop's opener unless replaced.
  std::function<bool(const QUrl&)> openUrl;
  // Handed to the profile editor and the action wizard. The scanner list and the help are
  // filled here; printers and the test e-mail by whoever makes the window.
  DialogServices services;

  void OnCommand(int commandId);
  void RefreshProfileList();

  QListWidget* profileList() const { return list_; }
  QPushButton* button(int commandId) const;
  CActivityDialog* activity() const { return activity_; }

  void done(int result) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void OnStartupTimer();
  void PlaceActivityWindow();
  // True (after saying so) when a run is in progress and the command must wait.
  bool RefuseDuringRun();
  void NotYetAvailable(const char* what);
  void OpenHelp();
  void AddProfileWithEditor();
  void ChangeProfileWithEditor(const std::string& name, const ProfileRecord& record);
  void SelectProfile(const std::string& storedName);
  std::string SelectedProfile() const;
  std::optional<WindowPlacement> CurrentPlacement() const;
  void RestorePlacement();

  Application& app_;
  QtUserInterface& ui_;
  QListWidget* list_;
  std::map<int, QPushButton*> buttons_;
  CActivityDialog* activity_;
  bool startMaximized_ = false;
  bool shown_ = false;
  bool ended_ = false;
};

}  // namespace vlm::ui
