/*
 * Builds the program-wide settings dialog from tables of rows, each tying a control id to a
 * settings key, a kind of widget and a label. The constructor turns each table into a group of
 * check boxes or validated line edits and records each widget in controls_ and each line edit in
 * edits_. On OK, accept() checks the ports, then writes every control back into values_ by finding
 * its row again by id, keeping the original bytes of any text left untouched. OpenSettings guards
 * the dialog with the access password and reopens it until a save succeeds or the person cancels.
 * Help is opened through openUrl, which a caller may replace.
 */
#include "ui/settings_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QValidator>
#include <array>

#include "core/access_password.h"
#include "core/logs.h"
#include "core/text_format.h"
#include "ui/help.h"

namespace vlm::ui {

namespace {

// The kind picks the widget and the limit. A check becomes a QCheckBox stored as 1 or 0. Text,
// port and password become a QLineEdit; a port takes digits only and a password is masked.
enum class Kind { kCheck, kText, kPort, kPassword };

// id is a SettingsControl value and key the Settings key it edits; an & in label marks the
// keyboard mnemonic.
struct Row {
  int id;
  Kind kind;
  std::string_view key;
  const char* label;
};

constexpr Row kConfirmationRows[] = {
    {kConfirmationPopupControl, Kind::kCheck, "ConfirmationPopup",
     "Show a &message when all actions of a run succeeded"},
    {kConfirmationEmailControl, Kind::kCheck, "ConfirmationEmail",
     "Send a confirmation &e-mail when all actions of a run succeeded"},
    {kLogControl, Kind::kCheck, "Log", "Write a &debug log (VLM_log.mdm)"},
};
constexpr Row kMailRows[] = {
    {kSmtpServerControl, Kind::kText, "SMTP Server", "SMTP server:"},
    {kSmtpPortControl, Kind::kPort, "SMTP Port", "Port:"},
    {kSmtpUserControl, Kind::kText, "SMTP User-id", "User id:"},
    {kSmtpPasswordControl, Kind::kPassword, "SMTP Password", "Password:"},
    {kSmtpAddressControl, Kind::kText, "SMTP Email address", "E-mail address:"},
};
constexpr Row kFtpRows[] = {
    {kFtpSiteControl, Kind::kText, "FTP site", "Site address:"},
    {kFtpPortControl, Kind::kPort, "FTP port", "Port:"},
    {kFtpUserControl, Kind::kText, "FTP Userid", "Login user-id:"},
    {kFtpPasswordControl, Kind::kPassword, "FTP Password", "Password:"},
    {kFtpInitDirControl, Kind::kText, "FTP init dir", "Login directory:"},
    {kFtpAnonymousControl, Kind::kCheck, "FTP bAnonymous", "&Anonymous login"},
    {kKeepAliveControl, Kind::kCheck, "FTP bKeepAlive", "&Keep connection alive"},
    {kPassiveControl, Kind::kCheck, "FTP bPassive", "Use &passive mode"},
};
constexpr Row kFirewallRows[] = {
    {kFirewallControl, Kind::kCheck, "FTP bFirewall", "Use &firewall/proxy"},
    {kFirewallAddressControl, Kind::kText, "FTP firewall address", "Address:"},
    {kFirewallPortControl, Kind::kPort, "FTP firewall port", "Port:"},
    {kFirewallUserControl, Kind::kText, "FTP firewall userid", "User-id:"},
    {kFirewallPasswordControl, Kind::kPassword, "FTP firewall password", "Password:"},
};
constexpr Row kAccessRows[] = {
    {kAccessPasswordControl, Kind::kPassword, "PW", "Password:"},
};

// The firewall type is stored as 1 to 4 by four radio buttons rather than by a row, so it is read
// and written apart from the tables.
constexpr std::string_view kFirewallTypeKey = "FTP firewall type";
constexpr const char* kFirewallTypes[] = {"SITE site", "OPEN site", "USER with logon",
                                          "USER user@site"};

// Every key the dialog edits, in the order of its rows.
constexpr std::array<std::string_view, 23> kKeys = {
    "ConfirmationPopup",
    "ConfirmationEmail",
    "Log",
    "SMTP Server",
    "SMTP Port",
    "SMTP User-id",
    "SMTP Password",
    "SMTP Email address",
    "FTP site",
    "FTP port",
    "FTP Userid",
    "FTP Password",
    "FTP init dir",
    "FTP bAnonymous",
    "FTP bKeepAlive",
    "FTP bPassive",
    "FTP bFirewall",
    "FTP firewall address",
    "FTP firewall port",
    "FTP firewall userid",
    "FTP firewall password",
    "FTP firewall type",
    "PW",
};

// Linear search of one table; returns a pointer into the static table, or nullptr when the id is
// not there.
template <typename Rows>
const Row* FindRow(const Rows& rows, int id) {
  for (const Row& row : rows) {
    if (row.id == id) {
      return &row;
    }
  }
  return nullptr;
}

// Every table is searched before the loop runs, and the first hit is returned. The enum's ids are
// distinct, so at most one table matches; the radio ids 3080 to 3083 match none and give nullptr.
const Row* FindRow(int id) {
  for (const Row* row :
       {FindRow(kConfirmationRows, id), FindRow(kMailRows, id), FindRow(kFtpRows, id),
        FindRow(kFirewallRows, id), FindRow(kAccessRows, id)}) {
    if (row) {
      return row;
    }
  }
  return nullptr;
}

// Texts are stored as bytes with a limit; a text that would be cut on the next read is refused
// as it is typed. Port fields take ASCII digits only.
class StoredTextValidator : public QValidator {
 public:
  StoredTextValidator(std::size_t maxBytes, bool digitsOnly, QObject* parent)
      : QValidator(parent), maxBytes_(maxBytes), digitsOnly_(digitsOnly) {}

  State validate(QString& input, int&) const override {
    // The limit counts UTF-8 bytes, not characters: "é" counts 2. Returning Invalid refuses the
    // keystroke, so the field cannot grow past the limit by typing.
    if (static_cast<std::size_t>(input.toUtf8().size()) > maxBytes_) {
      return Invalid;
    }
    if (digitsOnly_) {
      for (QChar c : input) {
        // An empty input skips this loop and is Acceptable; PortsAreUsable then lets an empty port
        // take the default.
        if (c < QChar('0') || c > QChar('9')) {
          return Invalid;
        }
      }
    }
    return Acceptable;
  }

 private:
  std::size_t maxBytes_;
  bool digitsOnly_;
};

// Five digits allow up to 99999, so values from 65536 to 99999 pass the validator and are caught
// by the range check in PortsAreUsable.
constexpr std::size_t kPortDigits = 5;

QString ForDisplay(const std::string& stored) {
  return QString::fromStdString(TextForDisplay(stored));
}

}  // namespace

// The span views the static 23-key array, which covers every row and also the firewall type.
std::span<const std::string_view> CSettingsDialog::Keys() {
  return kKeys;
}

CSettingsDialog::CSettingsDialog(SettingsValues values, QWidget* parent)
    : QDialog(parent), values_(std::move(values)) {
  setWindowTitle("Settings");
  setModal(true);

  // Returns the group's form layout so that the caller can append more rows, as the firewall group
  // does with its login types.
  auto addRows = [this](QGroupBox* group, std::span<const Row> rows) {
    auto* form = new QFormLayout(group);
    for (const Row& row : rows) {
      QWidget* widget = nullptr;
      if (row.kind == Kind::kCheck) {
        auto* box = new QCheckBox(row.label, group);
        // Any nonzero stored value checks the box.
        box->setChecked(values_.GetInt(row.key) != 0);
        form->addRow(box);
        widget = box;
      } else {
        auto* field = new QLineEdit(group);
        const std::string stored = values_.Get(row.key);
        // Passwords get kMaxSecretLength bytes, ports kPortDigits and all other texts
        // kIniStringLength.
        const std::size_t limit = row.kind == Kind::kPassword ? kMaxSecretLength
                                  : row.kind == Kind::kPort   ? kPortDigits
                                                              : kIniStringLength;
        field->setValidator(new StoredTextValidator(limit, row.kind == Kind::kPort, field));
        if (row.kind == Kind::kPassword) {
          field->setEchoMode(QLineEdit::Password);
        }
        field->setText(ForDisplay(stored));
        // shown is read back from the field after setText, so accept() and PortsAreUsable compare
        // against exactly what the field displayed at the start.
        edits_[row.id] = Edit{field, stored, field->text()};
        form->addRow(row.label, field);
        widget = field;
      }
      // Names the widget after its id, as "control2650" for the SMTP port. control() looks ids up
      // in controls_, not by this name.
      widget->setObjectName(QString("control%1").arg(row.id));
      controls_[row.id] = widget;
    }
    return form;
  };

  auto* confirmation = new QGroupBox("After a run", this);
  addRows(confirmation, kConfirmationRows);
  auto* mail = new QGroupBox("Mail server (SMTP)", this);
  addRows(mail, kMailRows);
  auto* access = new QGroupBox("Access password", this);
  addRows(access, kAccessRows);
  auto* ftp = new QGroupBox("FTP server", this);
  addRows(ftp, kFtpRows);
  auto* firewall = new QGroupBox("FTP proxy or firewall", this);
  // The firewall form is kept so that the radio-button row can be added below its fields.
  QFormLayout* firewallForm = addRows(firewall, kFirewallRows);

  firewallType_ = new QButtonGroup(this);
  const int type = values_.GetInt(kFirewallTypeKey);
  auto* types = new QGridLayout;
  for (int i = 0; i < 4; ++i) {
    auto* radio = new QRadioButton(kFirewallTypes[i], firewall);
    // Radio control ids run 3080 to 3083.
    const int id = kFirewallSiteControl + i;
    radio->setObjectName(QString("control%1").arg(id));
    // A stored type outside 1 to 4 selects none, and is kept unless one is chosen.
    radio->setChecked(type == i + 1);
    // The button id equals the stored type (1 to 4), so checkedId() gives the value to save
    // directly, or -1 when none is chosen.
    firewallType_->addButton(radio, i + 1);
    controls_[id] = radio;
    // Lays out a 2 × 2 grid: i = 0 → (0,0), 1 → (0,1), 2 → (1,0), 3 → (1,1).
    types->addWidget(radio, i / 2, i % 2);
  }
  firewallForm->addRow("Login:", types);

  auto* buttons = new QDialogButtonBox(
      QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(buttons, &QDialogButtonBox::helpRequested, this, [this] { OpenHelp(); });

  auto* left = new QVBoxLayout;
  left->addWidget(confirmation);
  left->addWidget(mail);
  left->addWidget(access);
  left->addStretch();
  auto* right = new QVBoxLayout;
  right->addWidget(ftp);
  right->addWidget(firewall);
  right->addStretch();
  auto* columns = new QHBoxLayout;
  columns->addLayout(left);
  columns->addLayout(right);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(columns);
  layout->addWidget(buttons);

  // Desktop opener by default; OpenSettings swaps in its own after construction when it is given
  // one.
  openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

// Returns nullptr for an id with no control, including ids of other dialogs.
QWidget* CSettingsDialog::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

// Checks only port texts that are non-empty and differ from what was first shown. The validator
// admits at most 5 digits, so toInt cannot overflow: "70000" or "0" fails the range and "21"
// passes. The first bad field gets focus and the rest are not checked.
bool CSettingsDialog::PortsAreUsable() {
  for (int id : {kSmtpPortControl, kFtpPortControl, kFirewallPortControl}) {
    const Edit& edit = edits_.at(id);
    const QString text = edit.field->text();
    if (text.isEmpty() || text == edit.shown) {
      continue;  // empty takes the default; a stored value is the file's business
    }
    const int port = text.toInt();
    if (port < 1 || port > 65535) {
      const char* message = "Please specify a numeric value between 1 and 65535";
      WriteDebugLog(std::string(message) + "\n");
      QMessageBox box(QMessageBox::Warning, "Vellomar", message, QMessageBox::Ok, this);
      box.exec();
      edit.field->setFocus();
      edit.field->selectAll();
      return false;
    }
  }
  return true;
}

void CSettingsDialog::accept() {
  // Returning without calling QDialog::accept keeps the dialog open with its edits.
  if (!PortsAreUsable()) {
    return;
  }
  // std::map visits the controls in ascending id order, not in the order of the rows.
  for (const auto& [id, widget] : controls_) {
    const Row* row = FindRow(id);
    if (!row) {
      continue;  // the firewall type's radio buttons
    }
    if (row->kind == Kind::kCheck) {
      // Every check box is saved as 1 or 0, whatever nonzero value was stored before.
      values_.SetInt(row->key, static_cast<QCheckBox*>(widget)->isChecked() ? 1 : 0);
      continue;
    }
    const Edit& edit = edits_.at(id);
    // An untouched text keeps its stored bytes, Windows-1252 ones included.
    values_.Set(row->key,
                edit.field->text() == edit.shown ? edit.stored : edit.field->text().toStdString());
  }
  // With no radio button chosen, the stored type, even one outside 1 to 4, is not written.
  if (firewallType_->checkedId() > 0) {
    values_.SetInt(kFirewallTypeKey, firewallType_->checkedId());
  }
  QDialog::accept();
}

// Looks for settings.html in the folder of the help index page. The result is empty when there is
// no index, or when the page is missing or is not a regular file.
QString CSettingsDialog::HelpPage(const QString& programFolder) {
  const QString index = HelpIndexPath(programFolder);
  if (index.isEmpty()) {
    return {};
  }
  const QFileInfo page(QFileInfo(index).dir().filePath("settings.html"));
  return page.isFile() ? page.filePath() : QString();
}

void CSettingsDialog::OpenHelp() {
  const QString page = HelpPage(QCoreApplication::applicationDirPath());
  // Both failures are logged: no page gives a fixed text, and a refused open gives the page's
  // path.
  if (page.isEmpty() || !openUrl(QUrl::fromLocalFile(page))) {
    // Nothing to show the person beyond the help not appearing; the log says why.
    WriteDebugLog("Help could not be opened: " +
                  (page.isEmpty() ? std::string("no help/settings.html beside the program")
                                  : page.toStdString()) +
                  "\n");
  }
}

// F1 opens help. Every other key goes to QDialog, which keeps Escape and Enter working.
void CSettingsDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1) {
    OpenHelp();
    return;
  }
  QDialog::keyPressEvent(event);
}

void OpenSettings(UserInterface& ui, QWidget* parent,
                  const std::function<bool(const QUrl&)>& openUrl) {
  // A wrong or cancelled password ends here, before the settings are read.
  if (!CheckAccessPassword(ui)) {
    return;
  }
  // The dialog starts from the current values of exactly the keys it edits.
  CSettingsDialog dialog(ReadSettings(CSettingsDialog::Keys()), parent);
  if (openUrl) {
    dialog.openUrl = openUrl;
  }
  // A save that fails says why and leaves the edits in the dialog for another try or Cancel.
  while (dialog.exec() == QDialog::Accepted) {
    std::string error;
    // A nonzero result ends the loop. Zero shows the error and opens the dialog again.
    if (WriteSettings(dialog.values(), &error) != 0) {
      break;
    }
    ui.ShowMessage("The settings were not saved: " + error);
  }
  // Reached after a save and after Cancel alike.
  WriteAuditLog("Settings changed\n");
  ReadDebugLogSwitch();
}

}  // namespace vlm::ui
