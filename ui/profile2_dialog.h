// The profile editor's actions page: the actions of one profile, with Add, Edit and Remove
// through the action wizard. Each change is stored at once by core/profiles.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "core/profiles.h"
#include "ui/dialog_services.h"

class QListWidget;
class QLineEdit;

namespace vlm {
class UserInterface;
}

namespace vlm::ui {

class CProfile2Dialog : public QDialog {
 public:
  enum Id { kName = 1014, kActions = 1000, kAdd = 1001, kEdit = 1002, kRemove = 1003 };

  // profileName as stored (the bytes the actions carry in their ProfileName).
  CProfile2Dialog(std::string profileName, const DialogServices& services, UserInterface& ui,
                  std::string iniPath = IniPath(), QWidget* parent = nullptr);

  void FillActionList();
  void OnAdd();
  void OnEdit();
  void OnRemove();

  QListWidget* actionList() const { return list_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  const ActionEntry* Selected() const;

  std::string profileName_;
  const DialogServices& services_;
  UserInterface& ui_;
  std::string iniPath_;
  QLineEdit* name_;
  QListWidget* list_;
  std::vector<ActionEntry> entries_;
};

}  // namespace vlm::ui
