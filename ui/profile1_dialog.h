// The profile editor's scan page, and the list of scanners it offers. The page takes a profile
// record and hands back an edited copy; storing it is the caller's business.
#pragma once

#include <QDialog>
#include <QValidator>
#include <optional>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "core/profile_record.h"
#include "ui/dialog_services.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QTreeWidget;

namespace vlm {
class UserInterface;
}

namespace vlm::ui {

// The page sizes and their sizes in inches as the page shows them for a stored profile.
struct PageDimensions {
  const char* width;
  const char* height;
};
PageDimensions DimensionsOfPageSize(int pageSize);

// Width and height: unsigned decimals with at most 2 digits before and 3 after the separator;
// a third whole digit brings the separator in first.
class CustomSizeValidator : public QValidator {
 public:
  CustomSizeValidator(QChar separator, QObject* parent) : QValidator(parent), sep_(separator) {}
  State validate(QString& input, int& pos) const override;

 private:
  QChar sep_;
};

// Stored sizes always use a point; the fields show the user's decimal separator.
QString SizeForField(const std::string& stored, QChar separator);
std::string SizeForStore(const QString& shown, QChar separator);

// The devices SANE finds, with vendor, model and type, and a Refresh button (looking for
// scanners takes seconds). Accepting it hands back the chosen device.
class CSelectSourceDialog : public QDialog {
 public:
  CSelectSourceDialog(const DialogServices& services, const std::string& currentSource,
                      QWidget* parent = nullptr);
  void Refresh();
  std::optional<std::string> chosenDevice() const;
  QTreeWidget* list() const { return list_; }

 private:
  const DialogServices& services_;
  std::string current_;
  std::vector<ScannerDevice> devices_;
  QTreeWidget* list_;
};

class CProfile1Dialog : public QDialog {
 public:
  // The control ids a test or the help finds the controls by (objectName "c<id>").
  enum Id {
    kName = 1014,
    kScanner = 2210,
    kSelectScanner = 1058,
    kBlackWhite = 1030,
    kGrey = 1031,
    kColour = 1032,
    kResolution = 1015,
    kDarker = 1011,  // brightness 1; 1010 is 2 ... 1005 is 7
    kBrighter = 1005,
    kLetter = 1087,
    kA4 = 1088,
    kLegal = 1089,
    kA3 = 1090,
    kCustom = 1091,
    kWidth = 1063,
    kHeight = 1064,
    kAutoCrop = 1055,
    kDisableAdf = 2763,
    kDuplex = 1056,
    kDropBlank = 1060,
    kInvert = 2300,
    kPreview = 2200,
    kDefaultPageSize = 1061,
    kHelp = 1306,
  };

  // name is shown as people read it; editing disables it. A record with PageSize 0 is new and
  // takes its page size from the default printer.
  CProfile1Dialog(const std::string& name, ProfileRecord record, bool editing,
                  const DialogServices& services, UserInterface& ui,
                  std::string iniPath = IniPath(), QWidget* parent = nullptr);

  // After OK: the edited copy and the name as typed (UTF-8).
  const ProfileRecord& record() const { return record_; }
  std::string profileName() const;

  QWidget* control(int id) const;

  void accept() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void UpdatePageSizeEnabling();
  void SelectOtherDevice();
  void TakeDefaultPrinterPageSize();

  ProfileRecord record_;
  bool editing_;
  const DialogServices& services_;
  UserInterface& ui_;
  std::string iniPath_;
  QChar separator_;
  QLineEdit* name_;
  QLineEdit* scanner_;
  QLineEdit* resolution_;
  QLineEdit* width_;
  QLineEdit* height_;
  QButtonGroup* scanType_;
  QButtonGroup* brightness_;
  QButtonGroup* pageSize_;
  QCheckBox* autoCrop_;
  QCheckBox* disableAdf_;
  QCheckBox* duplex_;
  QCheckBox* dropBlank_;
  QCheckBox* invert_;
  QCheckBox* preview_;
  QCheckBox* defaultPageSize_;
};

// Opens help/<topic> (a page and its fragment) through services.openHelp.
void OpenHelpTopic(const DialogServices& services, const char* topic);

}  // namespace vlm::ui
