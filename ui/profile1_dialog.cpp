/*
 * Builds the first page of the profile editor, where a profile's scanner, scan type, resolution,
 * brightness, page size and options are chosen. It also holds the scanner list that page opens,
 * and the help and size-text helpers. The constructor loads the ProfileRecord into the controls,
 * first filling in page sizes from the stored page number or the default printer. accept() checks
 * a new name and copies the controls back into record_, which the caller reads afterwards. Every
 * control gets the object name "c<id>", so control() can find it by its Id, and the scanner list
 * ties each row to devices_ by position.
 */
#include "ui/profile1_dialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "core/logs.h"
#include "core/profiles.h"
#include "core/text_format.h"
#include "core/user_interface.h"
#include "ui/help.h"

namespace vlm::ui {
namespace {

// The help page and its fragment for this page; OpenHelpTopic splits it at '#'.
constexpr const char* kTopic = "profile-editor.html#scan-page";

// Converts a stored string through NameForDisplay for a Qt control; the record itself keeps the
// stored bytes.
QString Shown(const std::string& stored) {
  return QString::fromStdString(NameForDisplay(stored));
}

// Registers the radio in group under id, so checkedId() and button(id) work directly with the Id
// values, and names it "c<id>" for control().
QRadioButton* Radio(const QString& text, int id, QButtonGroup* group, QWidget* parent) {
  auto* radio = new QRadioButton(text, parent);
  radio->setObjectName(QString("c%1").arg(id));
  group->addButton(radio, id);
  return radio;
}

// Check boxes get the same "c<id>" object name as the radios, so control() finds them too.
QCheckBox* Check(const QString& text, int id, QWidget* parent) {
  auto* box = new QCheckBox(text, parent);
  box->setObjectName(QString("c%1").arg(id));
  return box;
}

}  // namespace

// Resolves topic against the folder of the help index: the part before '#' must name an existing
// file beside the index, and the part after becomes the URL fragment. For
// "profile-editor.html#scan-page" the URL is the local profile-editor.html in that folder with
// fragment "scan-page". Without a program folder the executable's folder is used. Failures are
// only written to the debug log.
void OpenHelpTopic(const DialogServices& services, const char* topic) {
  const QString index = HelpIndexPath(services.programFolder.empty()
                                          ? QCoreApplication::applicationDirPath()
                                          : QString::fromStdString(services.programFolder));
  const QString page = QFileInfo(index).dir().filePath(QString(topic).section('#', 0, 0));
  if (index.isEmpty() || !QFileInfo(page).isFile()) {
    WriteDebugLog(std::string("Help could not be opened: no help page ") + topic +
                  " beside the program\n");
    return;
  }
  QUrl url = QUrl::fromLocalFile(page);
  url.setFragment(QString(topic).section('#', 1));
  // A missing openHelp callback is treated the same as one that reports failure.
  if (!services.openHelp || !services.openHelp(url.toString().toStdString())) {
    WriteDebugLog("Help could not be opened: " + url.toString().toStdString() + "\n");
  }
}

// Maps the stored PageSize number to inch strings with a point, where 1 to 4 are the Letter, A4,
// Legal and A3 radios. Any other number, including 5 for Custom, gives zeros.
PageDimensions DimensionsOfPageSize(int pageSize) {
  switch (pageSize) {
    case 1:
      return {"8.000", "11.000"};
    case 2:
      return {"8.250", "11.680"};
    case 3:
      return {"8.500", "14.000"};
    case 4:
      return {"11.680", "16.500"};
    default:
      return {"0.000", "0.000"};
  }
}

// A run of 3 to 5 digits with no separator first gets the separator after its second digit, and a
// cursor past that point moves along. With '.' as separator, typing "115" with the cursor at 3
// becomes "11.5" with the cursor at 4. The text must then be at most two digits, optionally
// followed by the separator and at most three digits. So "12345" becomes "12.345" and passes,
// while "123456" is left alone and rejected. Nothing is Intermediate: an empty or partial field
// such as "8." is Acceptable.
QValidator::State CustomSizeValidator::validate(QString& input, int& pos) const {
  if (!input.contains(sep_) && input.size() >= 3 && input.size() <= 5 &&
      QRegularExpression("^\\d+$").match(input).hasMatch()) {
    input.insert(2, sep_);
    if (pos > 2) {
      ++pos;
    }
  }
  const QRegularExpression shape("^\\d{0,2}(" + QRegularExpression::escape(QString(sep_)) +
                                 "\\d{0,3})?$");
  return shape.match(input).hasMatch() ? Acceptable : Invalid;
}

// Each point becomes the locale separator; where the decimal point is a comma, "8.500" shows as
// "8,500".
QString SizeForField(const std::string& stored, QChar separator) {
  QString text = QString::fromStdString(stored);
  text.replace('.', separator);
  return text;
}

// Turns the shown separator back into a point, so the stored form does not depend on the locale.
std::string SizeForStore(const QString& shown, QChar separator) {
  QString text = shown;
  text.replace(separator, '.');
  return text.toStdString();
}

// --- The device list ------------------------------------------------------------------------

CSelectSourceDialog::CSelectSourceDialog(const DialogServices& services,
                                         const std::string& currentSource, QWidget* parent)
    : QDialog(parent), services_(services), current_(currentSource) {
  // Builds the list, its label and buttons, and fills the list at once. Select and a double click
  // both accept, after which the caller reads chosenDevice().
  setWindowTitle("Select Source");
  list_ = new QTreeWidget(this);
  list_->setObjectName("sources");
  list_->setRootIsDecorated(false);
  list_->setHeaderLabels({"Scanner", "Vendor", "Model", "Type", "Device"});
  list_->header()->setStretchLastSection(true);
  auto* label = new QLabel("&Sources:", this);
  label->setBuddy(list_);
  auto* refresh = new QPushButton("&Refresh", this);
  refresh->setObjectName("refresh");
  connect(refresh, &QPushButton::clicked, this, [this] { Refresh(); });
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText("&Select");
  buttons->addButton(refresh, QDialogButtonBox::ActionRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(list_, &QTreeWidget::itemDoubleClicked, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addWidget(list_);
  layout->addWidget(buttons);
  resize(640, 300);
  Refresh();
}

void CSelectSourceDialog::Refresh() {
  list_->clear();
  devices_.clear();
  if (services_.listScanners) {
    // The search runs on the GUI thread, so the wait cursor is shown only around that call.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    devices_ = services_.listScanners();
    QApplication::restoreOverrideCursor();
  }
  // Items are appended in devices_ order and the tree is not sorted, so an item's row is its index
  // into devices_, which chosenDevice() relies on. The entry whose sourceName equals the current
  // source is preselected; with several matches the last one wins.
  for (const ScannerDevice& d : devices_) {
    auto* item = new QTreeWidgetItem(list_, {Shown(d.sourceName), Shown(d.vendor), Shown(d.model),
                                             Shown(d.type), Shown(d.device)});
    if (d.sourceName == current_) {
      list_->setCurrentItem(item);
    }
  }
  // With no devices, one placeholder row is shown and the list disabled; devices_ is empty, so
  // chosenDevice() still returns nothing. Otherwise the first row is selected when no entry
  // matched the current source.
  if (devices_.empty()) {
    new QTreeWidgetItem(list_, {"No scanner found"});
    list_->setEnabled(false);
  } else {
    list_->setEnabled(true);
    if (!list_->currentItem()) {
      list_->setCurrentItem(list_->topLevelItem(0));
    }
  }
  for (int column = 0; column < list_->columnCount(); ++column) {
    list_->resizeColumnToContents(column);
  }
}

// Returns the device string, not the source name, of the selected row. It returns nothing when no
// row is selected or the row has no entry in devices_.
std::optional<std::string> CSelectSourceDialog::chosenDevice() const {
  const int row = list_->currentItem() ? list_->indexOfTopLevelItem(list_->currentItem()) : -1;
  if (row < 0 || static_cast<std::size_t>(row) >= devices_.size()) {
    return std::nullopt;
  }
  return devices_[static_cast<std::size_t>(row)].device;
}

// --- The scan page --------------------------------------------------------------------------

CProfile1Dialog::CProfile1Dialog(const std::string& name, ProfileRecord record, bool editing,
                                 const DialogServices& services, UserInterface& ui,
                                 std::string iniPath, QWidget* parent)
    : QDialog(parent),
      record_(std::move(record)),
      editing_(editing),
      services_(services),
      ui_(ui),
      iniPath_(std::move(iniPath)),
      separator_(QLocale().decimalPoint().at(0)) {
  // The constructor builds every control first, then loads record_ into them, and only then
  // connects the change signals. The initial setChecked calls therefore fire no handlers, so the
  // drop-blank and page-size enabling are set by hand.
  setWindowTitle("Profile properties - Definition of scan action");

  name_ = new QLineEdit(QString::fromStdString(name), this);
  name_->setObjectName("c1014");
  name_->setMaxLength(static_cast<int>(kMaxProfileNameLength));
  scanner_ = new QLineEdit(Shown(record_.Scanner), this);
  scanner_->setObjectName("c2210");
  // Read-only: the scanner changes only through SelectOtherDevice, which also updates
  // record_.Scanner.
  scanner_->setReadOnly(true);
  auto* select = new QPushButton("&Select other TWAIN device", this);
  select->setObjectName("c1058");
  connect(select, &QPushButton::clicked, this, [this] { SelectOtherDevice(); });

  auto* top = new QGridLayout;
  auto* nameLabel = new QLabel("Profile name:", this);
  nameLabel->setBuddy(name_);
  auto* scannerLabel = new QLabel("TWAIN device (scanner) to use:", this);
  scannerLabel->setBuddy(scanner_);
  top->addWidget(nameLabel, 0, 0);
  top->addWidget(name_, 0, 1, 1, 2);
  top->addWidget(scannerLabel, 1, 0);
  top->addWidget(scanner_, 1, 1);
  top->addWidget(select, 1, 2);

  // Scan type.
  auto* typeBox = new QGroupBox("Scan type:  ", this);
  scanType_ = new QButtonGroup(this);
  auto* typeLayout = new QVBoxLayout(typeBox);
  typeLayout->addWidget(Radio("Scan in black and white", kBlackWhite, scanType_, typeBox));
  typeLayout->addWidget(Radio("Scan in grey scales", kGrey, scanType_, typeBox));
  typeLayout->addWidget(Radio("Scan in color", kColour, scanType_, typeBox));

  // Resolution.
  auto* resolutionBox = new QGroupBox("Scan resolution:  ", this);
  resolution_ = new QLineEdit(QString::fromStdString(record_.Resolution), resolutionBox);
  resolution_->setObjectName("c1015");
  // Allows up to five digits, an empty field included; the text is stored as typed.
  resolution_->setValidator(
      new QRegularExpressionValidator(QRegularExpression("^\\d{0,5}$"), resolution_));
  auto* resolutionLayout = new QHBoxLayout(resolutionBox);
  resolutionLayout->addWidget(resolution_);
  auto* dpi = new QLabel("dots per inch (dpi)", resolutionBox);
  dpi->setBuddy(resolution_);
  resolutionLayout->addWidget(dpi);

  // Brightness: seven radios from the darker end.
  auto* brightnessBox = new QGroupBox("Make scan:  ", this);
  brightness_ = new QButtonGroup(this);
  auto* brightnessLayout = new QHBoxLayout(brightnessBox);
  brightnessLayout->addWidget(new QLabel("Darker", brightnessBox));
  // Ids run from kDarker (1011) down to kBrighter (1005), so the seven radios go left to right
  // from darker to brighter. Brightness n belongs to id kDarker + 1 - n.
  for (int id = kDarker; id >= kBrighter; --id) {
    brightnessLayout->addWidget(Radio("", id, brightness_, brightnessBox));
  }
  brightnessLayout->addWidget(new QLabel("Brighter", brightnessBox));

  // Page size.
  auto* pageBox = new QGroupBox("Page size:  ", this);
  pageSize_ = new QButtonGroup(this);
  auto* pageLayout = new QGridLayout(pageBox);
  pageLayout->addWidget(Radio("Letter", kLetter, pageSize_, pageBox), 0, 0);
  pageLayout->addWidget(Radio("A4", kA4, pageSize_, pageBox), 1, 0);
  pageLayout->addWidget(Radio("Legal", kLegal, pageSize_, pageBox), 2, 0);
  pageLayout->addWidget(Radio("A3", kA3, pageSize_, pageBox), 3, 0);
  pageLayout->addWidget(Radio("Custom size:", kCustom, pageSize_, pageBox), 0, 1, 1, 3);
  width_ = new QLineEdit(pageBox);
  width_->setObjectName("c1063");
  height_ = new QLineEdit(pageBox);
  height_->setObjectName("c1064");
  int row = 1;
  // Both size fields get the same validator, label and unit; row places them under the Custom
  // radio.
  for (auto [field, text] : {std::pair{width_, "Width:"}, std::pair{height_, "Height:"}}) {
    field->setValidator(new CustomSizeValidator(separator_, field));
    auto* label = new QLabel(text, pageBox);
    label->setBuddy(field);
    pageLayout->addWidget(label, row, 1);
    pageLayout->addWidget(field, row, 2);
    pageLayout->addWidget(new QLabel("inch", pageBox), row, 3);
    ++row;
  }

  // Options.
  auto* optionsBox = new QGroupBox("Options:  ", this);
  auto* optionsLayout = new QVBoxLayout(optionsBox);
  autoCrop_ = Check("Auto crop scanned images", kAutoCrop, optionsBox);
  disableAdf_ = Check("Disable ADF", kDisableAdf, optionsBox);
  duplex_ = Check("Duplex scanning", kDuplex, optionsBox);
  dropBlank_ = Check("Drop blank pages", kDropBlank, optionsBox);
  invert_ = Check("Invert scanned image", kInvert, optionsBox);
  preview_ = Check("Show scan result before processing", kPreview, optionsBox);
  defaultPageSize_ = Check("Use scanner's default page size", kDefaultPageSize, optionsBox);
  for (QCheckBox* box :
       {autoCrop_, disableAdf_, duplex_, dropBlank_, invert_, preview_, defaultPageSize_}) {
    optionsLayout->addWidget(box);
  }

  auto* buttons = new QDialogButtonBox(this);
  auto* next = buttons->addButton("&Next >", QDialogButtonBox::AcceptRole);
  next->setObjectName("next");
  next->setDefault(true);
  buttons->addButton("&Cancel", QDialogButtonBox::RejectRole)->setObjectName("cancel");
  auto* help = buttons->addButton("&Help", QDialogButtonBox::HelpRole);
  help->setObjectName("c1306");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(buttons, &QDialogButtonBox::helpRequested, this,
          [this] { OpenHelpTopic(services_, kTopic); });

  auto* columns = new QGridLayout;
  columns->addWidget(typeBox, 0, 0);
  columns->addWidget(resolutionBox, 1, 0);
  columns->addWidget(brightnessBox, 2, 0);
  columns->addWidget(pageBox, 0, 1, 2, 1);
  columns->addWidget(optionsBox, 2, 1, 2, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(columns);
  layout->addWidget(buttons);

  // The members into the controls.
  if (QAbstractButton* b = scanType_->button(kBlackWhite + record_.ScanType)) {
    b->setChecked(true);
  }
  // Brightness 1 checks id 1011 and 7 checks 1005; values outside 1 to 7 leave no radio checked.
  if (QAbstractButton* b = brightness_->button(kDarker + 1 - record_.Brightness)) {
    b->setChecked(true);
  }
  autoCrop_->setChecked(record_.AutoCrop != 0);
  disableAdf_->setChecked(record_.DisableAdf != 0);
  duplex_->setChecked(record_.Duplex != 0);
  dropBlank_->setChecked(record_.DropBlankPages != 0);
  invert_->setChecked(record_.Invert != 0);
  preview_->setChecked(record_.Preview != 0);
  defaultPageSize_->setChecked(record_.DefaultPageSize != 0);

  // A stored page size that lacks either custom size gets the standard sizes for that number. A
  // new record (PageSize 0) takes size and dimensions from the default printer, and any other
  // record keeps its stored sizes. This must run before the fields below are filled from record_.
  if (record_.PageSize != 0 && (record_.CustomWidth.empty() || record_.CustomHeight.empty())) {
    const PageDimensions d = DimensionsOfPageSize(record_.PageSize);
    record_.CustomWidth = d.width;
    record_.CustomHeight = d.height;
  } else if (record_.PageSize == 0) {
    TakeDefaultPrinterPageSize();
  }
  // PageSize 1 to 5 checks Letter, A4, Legal, A3 or Custom; after TakeDefaultPrinterPageSize it is
  // between 1 and 4.
  if (QAbstractButton* b = pageSize_->button(kLetter - 1 + record_.PageSize)) {
    b->setChecked(true);
  }
  // Drop blank pages is available only with duplex; the toggled connection below keeps that in
  // step afterwards.
  dropBlank_->setEnabled(duplex_->isChecked());
  // When editing an existing profile the name cannot be changed, and accept() skips the name
  // checks.
  name_->setEnabled(!editing_);
  if (!editing_) {
    name_->setFocus();
  }
  width_->setText(SizeForField(record_.CustomWidth, separator_));
  height_->setText(SizeForField(record_.CustomHeight, separator_));
  UpdatePageSizeEnabling();

  connect(duplex_, &QCheckBox::toggled, dropBlank_, &QWidget::setEnabled);
  connect(defaultPageSize_, &QCheckBox::toggled, this, [this] { UpdatePageSizeEnabling(); });
  connect(pageSize_, &QButtonGroup::idToggled, this, [this] { UpdatePageSizeEnabling(); });
}

// Picks page size, width and height from the default printer's paper: Letter, Legal and A3 give 1,
// 3 and 4. Any other paper, no printer, or a missing callback keep 2 (A4). The result overwrites
// record_, so the constructor then loads it like a stored value. The inch strings are written as
// they stand here rather than taken from DimensionsOfPageSize.
void CProfile1Dialog::TakeDefaultPrinterPageSize() {
  const std::optional<std::string> printer =
      services_.defaultPrinter ? services_.defaultPrinter() : std::nullopt;
  struct Choice {
    int pageSize;
    const char* width;
    const char* height;
  } choice{2, "8.268", "11.693"};
  if (!printer) {
    WriteDebugLog("No default printer found, scanning A4 format\n");
  } else {
    WriteDebugLog(FormatText("Default printer: %s\n", printer->c_str()));
    // Without a paperSizeOf callback the paper counts as kPaperOther, so the A4 choice stays.
    switch (services_.paperSizeOf ? services_.paperSizeOf(*printer) : kPaperOther) {
      case kPaperLetter:
        WriteDebugLog("Printer is set to Letter, so scanning Letter format\n");
        choice = {1, "8.000", "11.000"};
        break;
      case kPaperLegal:
        WriteDebugLog("Printer is set to Legal, so scanning Legal format\n");
        choice = {3, "8.500", "14.000"};
        break;
      case kPaperA3:
        WriteDebugLog("Scanning A3 format\n");
        choice = {4, "11.693", "16.535"};
        break;
      default:
        WriteDebugLog("Scanning A4 format\n");
        break;
    }
  }
  record_.PageSize = choice.pageSize;
  record_.CustomWidth = choice.width;
  record_.CustomHeight = choice.height;
}

// The scanner's default page size disables all page-size radios. Width and height are editable
// only when Custom is checked and the scanner default is off. Disabled radios keep their checked
// state, so accept() still stores the choice.
void CProfile1Dialog::UpdatePageSizeEnabling() {
  const bool scannerDefault = defaultPageSize_->isChecked();
  for (QAbstractButton* b : pageSize_->buttons()) {
    b->setEnabled(!scannerDefault);
  }
  const bool custom = !scannerDefault && pageSize_->checkedId() == kCustom;
  width_->setEnabled(custom);
  height_->setEnabled(custom);
}

// The page is disabled while the nested dialog runs, then re-enabled, activated and raised so it
// comes back to the front. A chosen device goes to useScanner, and only the source name it returns
// is stored and shown. Cancelling, no selection, a missing callback or no returned source leave
// the scanner as it was.
void CProfile1Dialog::SelectOtherDevice() {
  setEnabled(false);
  CSelectSourceDialog select(services_, record_.Scanner, this);
  if (select.exec() == QDialog::Accepted) {
    if (const std::optional<std::string> device = select.chosenDevice();
        device && services_.useScanner) {
      if (const std::optional<std::string> source = services_.useScanner(*device)) {
        record_.Scanner = *source;
        scanner_->setText(Shown(*source));
      }
    }
  }
  setEnabled(true);
  activateWindow();
  raise();
}

// Looks the control up by its "c<id>" object name, and returns null for an id no control was
// given.
QWidget* CProfile1Dialog::control(int id) const {
  return findChild<QWidget*>(QString("c%1").arg(id));
}

std::string CProfile1Dialog::profileName() const {
  return name_->text().toStdString();
}

// A new profile's name must be non-empty and pass CheckNewProfileName. On failure the dialog stays
// open with focus on the name, and the field is cleared only when the profiles section already
// holds that name. The controls are copied into record_ only after these checks, so a rejected
// name leaves record_ as loaded.
void CProfile1Dialog::accept() {
  const std::string name = profileName();
  if (!editing_) {
    if (name.empty()) {
      ui_.ShowMessage("Please enter a profile name");
      name_->setFocus();
      return;
    }
    if (!CheckNewProfileName(ui_, name, iniPath_)) {
      if (ReadIniDocument(iniPath_).Get(kProfilesSection, name)) {
        name_->clear();
      }
      name_->setFocus();
      return;
    }
  }
  // These reverse the constructor's mappings: scan type is id minus kBlackWhite, brightness is
  // kDarker + 1 minus id, and page size is id minus kLetter plus 1. Sizes go back to point form
  // whatever the locale.
  record_.ScanType = scanType_->checkedId() - kBlackWhite;
  record_.Brightness = kDarker + 1 - brightness_->checkedId();
  record_.PageSize = pageSize_->checkedId() - kLetter + 1;
  record_.Resolution = resolution_->text().toStdString();
  record_.AutoCrop = autoCrop_->isChecked();
  record_.DisableAdf = disableAdf_->isChecked();
  record_.Duplex = duplex_->isChecked();
  record_.DropBlankPages = dropBlank_->isChecked();
  record_.Invert = invert_->isChecked();
  record_.Preview = preview_->isChecked();
  record_.DefaultPageSize = defaultPageSize_->isChecked();
  record_.CustomWidth = SizeForStore(width_->text(), separator_);
  record_.CustomHeight = SizeForStore(height_->text(), separator_);
  QDialog::accept();
}

// F1 opens this page's help, like the Help button; every other key goes to QDialog, so Escape and
// Enter keep their usual effect.
void CProfile1Dialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1) {
    OpenHelpTopic(services_, kTopic);
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace vlm::ui
