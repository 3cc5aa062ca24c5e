// The request for a shortcut to a profile: asks for the title and the place, leaves the request
// in vlm.ini and has Vlmlink make the shortcut.
#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>
#include <functional>
#include <string>

#include "core/config_store.h"
#include "core/user_interface.h"

class QButtonGroup;
class QLineEdit;
class QPushButton;

namespace vlm::ui {

struct ShortcutPlace {
  const char* label;
  int stored;  // ShortCutLocation
};
// In the order the dialog offers them; the first is preselected.
inline constexpr ShortcutPlace kShortcutPlaces[] = {
    {"On desktop for current user", 0},
    {"On desktop for all users", 25},
    {"In startup program group for current user", 7},
    {"In startup group for all users", 24},
    {"In start menu for current user", 11},
    {"In start menu for all users", 22},
    {"In program groups menu for current user", 2},
    {"In program groups menu for all users", 23},
};

class CCreateShortcutDialog : public QDialog {
 public:
  CCreateShortcutDialog(const std::string& profile, QWidget* parent = nullptr);

  std::string title() const;
  int place() const;  // the stored value of the checked place

  QLineEdit* titleField() const { return title_; }
  QButtonGroup* places() const { return places_; }
  QPushButton* createButton() const { return create_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* helpButton() const { return help_; }

  // How the help page is opened, and where help/ is looked for (tests replace both).
  std::function<bool(const QUrl&)> openUrl;
  QString programFolder;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void OpenHelp();

  QLineEdit* title_;
  QButtonGroup* places_;
  QPushButton* create_;
  QPushButton* cancel_;
  QPushButton* help_;
};

// Vlmlink beside the running program, else "Vlmlink" for a search of PATH.
std::string VlmlinkProgram();

// Writes the request and waits for vlmlink to end; tells the user when it could not be
// started or ended without saying why itself.
void RequestShortcut(UserInterface& ui, const std::string& profile, const std::string& title,
                     int place, const std::string& vlmlink = VlmlinkProgram(),
                     const std::string& iniPath = IniPath());

// The whole command: the dialog, then the request when the user chose Create.
void CreateShortcutForProfile(UserInterface& ui, const std::string& profile,
                              QWidget* parent = nullptr);

}  // namespace vlm::ui
