// The program-wide settings: confirmation after a run, the debug log, the default mail and FTP
// servers with the FTP proxy, and the access password. The dialog edits a copy of the values;
// reading and saving them is the core's.
#pragma once

#include <QDialog>
#include <QUrl>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "core/user_interface.h"

class QButtonGroup;
class QLineEdit;

namespace vlm::ui {

// Control ids: each control edits the Settings key of the same row in settings_dialog.cpp.
enum SettingsControl {
  kConfirmationPopupControl = 1057,
  kConfirmationEmailControl = 1058,
  kLogControl = 1054,
  kSmtpServerControl = 2640,
  kSmtpPortControl = 2650,
  kSmtpUserControl = 2660,
  kSmtpPasswordControl = 2675,
  kSmtpAddressControl = 2680,
  kFtpSiteControl = 2710,
  kFtpPortControl = 3390,
  kFtpUserControl = 2690,
  kFtpPasswordControl = 2700,
  kFtpInitDirControl = 2830,
  kFtpAnonymousControl = 2750,
  kFirewallAddressControl = 3040,
  kFirewallPortControl = 3050,
  kFirewallUserControl = 3060,
  kFirewallPasswordControl = 3070,
  kFirewallControl = 3030,
  kKeepAliveControl = 3380,
  kPassiveControl = 1144,
  kFirewallSiteControl = 3080,  // "SITE site"; 3081 to 3083 follow
  kAccessPasswordControl = 3410,
};

class CSettingsDialog : public QDialog {
 public:
  // The keys the dialog edits, for ReadSettings.
  static std::span<const std::string_view> Keys();

  explicit CSettingsDialog(SettingsValues values, QWidget* parent = nullptr);

  // The dialog's help page beside the help's start page; empty when there is none.
  static QString HelpPage(const QString& programFolder);

  // After OK, the values as edited; before, the values it was given.
  const SettingsValues& values() const { return values_; }
  QWidget* control(int id) const;

  // Opens the dialog's help page; the desktop's opener unless replaced.
  std::function<bool(const QUrl&)> openUrl;

  void accept() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct Edit {
    QLineEdit* field;
    std::string stored;  // the value given, kept byte for byte while its text is untouched
    QString shown;
  };
  void OpenHelp();
  // False (after saying so) when a port field holds no usable port.
  bool PortsAreUsable();

  SettingsValues values_;
  std::map<int, QWidget*> controls_;
  std::map<int, Edit> edits_;
  QButtonGroup* firewallType_;
};

// The main window's Settings command: the access password (a wrong or cancelled entry ends it
// without a word), the dialog and the save of its values; then, whatever came of it, "Settings
// changed" in the audit log and the debug-log switch read again, so a change applies at once.
void OpenSettings(UserInterface& ui, QWidget* parent,
                  const std::function<bool(const QUrl&)>& openUrl = {});

}  // namespace vlm::ui
