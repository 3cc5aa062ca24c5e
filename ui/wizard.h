// The action wizard: a QWizard whose pages collect the values of one action. The add flow runs
// a sheet with the name-and-type page alone, then, once the name is free, a sheet with the
// pages of the chosen type; the edit flow runs the type's sheet filled from the stored record.
// A sheet works on a copy of the record; storing is left to core/profiles.
#pragma once

#include <QWizard>
#include <QWizardPage>
#include <string>

#include "core/action_record.h"
#include "core/config_store.h"
#include "core/profiles.h"
#include "ui/dialog_services.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;

namespace vlm {
class UserInterface;
}

namespace vlm::ui {

// The values a new action of the type starts from, before its pages open.
ActionRecord NewActionDefaults(int actionType);

// The extension of the file type (1 PDF .. 5 PNG) put on the file name: the text after the last
// "." is replaced; a name without "." gets one.
QString WithExtension(const QString& fileName, int fileType);

class CWizard97Sheet : public QWizard {
 public:
  enum PageId { kName, kFilename, kPrint, kSaveAs, kFtp, kEmail, kRunAppl };

  // The first sheet of the add flow: the name-and-type page alone.
  CWizard97Sheet(const DialogServices& services, UserInterface& ui, QWidget* parent = nullptr);
  // The sheet of a type's pages, filled from record (its ActionType says which). isNew: the
  // FTP flags are taken from the settings when the page opens.
  CWizard97Sheet(const std::string& actionName, ActionRecord record, bool isNew,
                 const DialogServices& services, UserInterface& ui, std::string iniPath,
                 QWidget* parent = nullptr);

  ActionRecord& record() { return record_; }
  const std::string& actionName() const { return actionName_; }
  void setActionName(std::string name) { actionName_ = std::move(name); }
  int chosenType() const { return chosenType_; }
  void setChosenType(int type) { chosenType_ = type; }
  bool isNew() const { return isNew_; }
  const std::string& iniPath() const { return iniPath_; }
  const DialogServices& services() const { return services_; }
  UserInterface& ui() { return ui_; }

  // The control with the given id on the current page (objectName "c<id>").
  QWidget* control(int id) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Common();
  void ShowHelp();
  void OnPageChanged(int id);

  ActionRecord record_;
  std::string actionName_;
  int chosenType_ = 0;
  bool isNew_ = true;
  const DialogServices& services_;
  UserInterface& ui_;
  std::string iniPath_;
};

// The flows the actions page runs. The add flow stores the new action at the end of the
// profile's actions; the edit flow stores the edited record under its key.
Outcome AddActionWithWizard(const std::string& profileName, const DialogServices& services,
                            UserInterface& ui, const std::string& iniPath, QWidget* parent);
Outcome EditActionWithWizard(const ActionEntry& entry, const DialogServices& services,
                             UserInterface& ui, const std::string& iniPath, QWidget* parent);

}  // namespace vlm::ui
