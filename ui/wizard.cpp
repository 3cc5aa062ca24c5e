/*
 * Runs the action wizard in two stages. A first CWizard97Sheet shows only CName, for the name and
 * the type. AddActionWithWizard then checks the name, builds defaults for the type and runs a
 * second sheet with the file page (except for Print) and the page of that type; editing runs only
 * the second sheet, over the stored record. Each page fills its widgets from the sheet's record in
 * initializePage and writes them back in validatePage, so record() reflects the edits only after
 * the pages have been left by Next or Finish. Widgets are named "c<id>" so that control() can find
 * them on the current page. The FTP and e-mail pages fill empty fields from the program-wide
 * settings at iniPath.
 */
#include "ui/wizard.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "core/logs.h"
#include "core/scramble.h"
#include "core/settings.h"
#include "core/text_format.h"
#include "core/user_interface.h"
#include "ui/about_dialog.h"
#include "ui/profile1_dialog.h"

namespace vlm::ui {
namespace {

// Indexed by file type minus one. The order matches CFilename's radio ids 1022 to 1026, from PDF
// (type 1) to PNG (type 5); the TIFF button gives "TIF".
constexpr const char* kExtensions[] = {"PDF", "TIF", "JPG", "GIF", "PNG"};

// Titles of the sheet while CFilename and while the type's own page is shown.
constexpr const char* kFilenameTitles[] = {
    "",
    "",
    "Action: Save scanned document as file",
    "Action: Send scanned document as file via FTP",
    "Action: Send scanned document as file via e-mail",
    "Action: Run application with scanned document as input"};
// Indexed by the chosen type as CName numbers it, 1 print to 5 run. Index 0, with a blank title,
// serves any type outside 1 to 5.
constexpr const char* kTypePageTitles[] = {"",
                                           "Action: Print scanned document",
                                           "Action: Save scanned document as file",
                                           "Action: Send scanned document as file via FTP",
                                           "Action: Send scanned document as file via e-mail",
                                           "Action: Run application for scanned document"};

QString FromStored(const std::string& text) {
  return QString::fromStdString(TextForDisplay(text));
}
// Unlike the settings dialog, every text goes back as the QString's UTF-8, whether it was edited
// or not.
std::string ToStored(const QString& text) {
  return text.toStdString();
}

// The "c<id>" name, as "c1029", is what CWizard97Sheet::control() searches for.
QLineEdit* Edit(int id, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString("c%1").arg(id));
  return edit;
}
QCheckBox* Check(const QString& text, int id, QWidget* parent) {
  auto* box = new QCheckBox(text, parent);
  box->setObjectName(QString("c%1").arg(id));
  return box;
}
// The button id is the control id, so checkedId() returns a control id such as 1016, which callers
// offset to get a type.
QRadioButton* Radio(const QString& text, int id, QButtonGroup* group, QWidget* parent) {
  auto* radio = new QRadioButton(text, parent);
  radio->setObjectName(QString("c%1").arg(id));
  group->addButton(radio, id);
  return radio;
}
// The buddy moves focus to the field when the label's mnemonic is used.
QLabel* Label(const QString& text, QWidget* buddy, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setBuddy(buddy);
  return label;
}

// A page of the sheet: header title and a blank subtitle, the help topic, and the action name
// shown read-only at its top on every page but the first.
class SheetPage : public QWizardPage {
 public:
  SheetPage(const char* title, const char* topic, bool showName)
      : topic_(topic), showName_(showName) {
    setTitle(title);
    setSubTitle(" ");
    layout_ = new QVBoxLayout(this);
    if (showName) {
      nameField_ = Edit(1029, this);
      nameField_->setReadOnly(true);
      auto* row = new QHBoxLayout;
      row->addWidget(Label("Action name: ", nameField_, this));
      row->addWidget(nameField_);
      layout_->addLayout(row);
    }
  }
  const char* topic() const { return topic_; }

 protected:
  // Valid only once the page belongs to a CWizard97Sheet; every page here is added to one by
  // setPage.
  CWizard97Sheet& sheet() const { return *static_cast<CWizard97Sheet*>(wizard()); }
  ActionRecord& record() const { return sheet().record(); }
  // Only pages built with showName have the field; on the others the call does nothing.
  void ShowName() {
    if (nameField_) {
      nameField_->setText(FromStored(sheet().actionName()));
    }
  }
  QVBoxLayout* layout_;

 private:
  const char* topic_;
  bool showName_;
  QLineEdit* nameField_ = nullptr;
};

// --- CName ------------------------------------------------------------------------------------

class CName : public SheetPage {
 public:
  CName()
      : SheetPage("Give the action a name and choose the type of action", "action-wizard.html#name",
                  false) {
    name_ = Edit(1029, this);
    auto* row = new QHBoxLayout;
    row->addWidget(Label("Action name:", name_, this));
    row->addWidget(name_);
    layout_->addLayout(row);
    types_ = new QButtonGroup(this);
    // Radio ids 1016 to 1020 stand for types 1 to 5 in the order listed.
    int id = 1016;
    for (const char* text :
         {"Print scanned document", "Save scanned document as file",
          "Send scanned document as file to FTP server", "Send scanned document via e-mail",
          "Run application with scanned document as input"}) {
      layout_->addWidget(Radio(text, id++, types_, this));
    }
    layout_->addStretch();
    // A final page gets a Finish button, so the first sheet, whose only page this is, can close
    // from it.
    setFinalPage(true);
  }
  void initializePage() override { name_->setFocus(); }
  // Only the first problem is shown, name before type. Returning false keeps the page open.
  bool validatePage() override {
    const char* problem = nullptr;
    if (name_->text().isEmpty()) {
      problem = "Please specify a name for the action";
    } else if (types_->checkedId() < 0) {
      problem = "Please select an action type";
    }
    if (problem) {
      sheet().ui().ShowMessage(problem);
      name_->setFocus();
      return false;
    }
    sheet().setActionName(ToStored(name_->text()));
    // For example, 1018 (FTP) − 1015 gives type 3.
    sheet().setChosenType(types_->checkedId() - 1015);
    return true;
  }

 private:
  QLineEdit* name_;
  QButtonGroup* types_;
};

// --- CFilename --------------------------------------------------------------------------------

class CFilename : public SheetPage {
 public:
  CFilename()
      : SheetPage("Specify a file name and a file type for the document",
                  "action-wizard.html#file-name", true) {
    fileName_ = Edit(1037, this);
    auto* row = new QHBoxLayout;
    row->addWidget(Label("File name:", fileName_, this));
    row->addWidget(fileName_);
    layout_->addLayout(row);
    types_ = new QButtonGroup(this);
    auto* typeRow = new QHBoxLayout;
    int id = 1022;
    for (const char* text : {"PDF", "TIFF", "JPG", "GIF", "PNG"}) {
      typeRow->addWidget(Radio(text, id++, types_, this));
    }
    typeRow->addStretch();
    layout_->addLayout(typeRow);
    ratio_ = Edit(1027, this);
    ratioLabel_ = Label("Compression ratio:", ratio_, this);
    ratioLabel_->setObjectName("c1033");
    percent_ = new QLabel("%", this);
    percent_->setObjectName("c1034");
    auto* ratioRow = new QHBoxLayout;
    ratioRow->addWidget(ratioLabel_);
    ratioRow->addWidget(ratio_);
    ratioRow->addWidget(percent_);
    ratioRow->addStretch();
    layout_->addLayout(ratioRow);
    multiPage_ = Check(
        "In case of scanning using an ADF, put all scanned documents, scanned in one run, in a "
        "multi-page file",
        1052, this);
    layout_->addWidget(multiPage_);
    layout_->addStretch();
    // idClicked fires only for clicks, so initializePage calls TypeChosen itself after checking a
    // button.
    connect(types_, &QButtonGroup::idClicked, this, [this](int) { TypeChosen(); });
  }
  void initializePage() override {
    ShowName();
    fileName_->setText(FromStored(record().FileNamePattern()));
    ratio_->setText(FromStored(record().CompressionRatio()));
    multiPage_->setChecked(record().MultiPage() != 0);
    // A stored type outside 1 to 5 falls back to PDF: type 0 checks radio 1022.
    const int type = record().FileType() >= 1 && record().FileType() <= 5 ? record().FileType() : 1;
    types_->button(1021 + type)->setChecked(true);
    TypeChosen();
  }
  bool validatePage() override {
    // initializePage always checks one button, so checkedId() here lies within 1022 to 1026.
    record().SetFileType(types_->checkedId() - 1021);
    record().SetFileNamePattern(ToStored(fileName_->text()));
    record().SetCompressionRatio(ToStored(ratio_->text()));
    record().SetMultiPage(multiPage_->isChecked() ? 1 : 0);
    return true;
  }

 private:
  // Puts the type's extension on the file name, then sets which controls apply to the type.
  // Multi-page applies to PDF (1) and TIF (2), and the compression ratio to PDF and JPG (3).
  void TypeChosen() {
    const int type = types_->checkedId() - 1021;
    fileName_->setText(WithExtension(fileName_->text(), type));
    multiPage_->setEnabled(type == 1 || type == 2);
    const bool ratio = type == 1 || type == 3;
    for (QWidget* w : {static_cast<QWidget*>(ratio_), static_cast<QWidget*>(ratioLabel_),
                       static_cast<QWidget*>(percent_)}) {
      w->setEnabled(ratio);
    }
  }
  QLineEdit* fileName_;
  QButtonGroup* types_;
  QLineEdit* ratio_;
  QLabel* ratioLabel_;
  QLabel* percent_;
  QCheckBox* multiPage_;
};

// --- CPrintDocument ---------------------------------------------------------------------------

constexpr int kStoredRole = Qt::UserRole;

class CPrintDocument : public SheetPage {
 public:
  CPrintDocument() : SheetPage("Select the printer to be used", "action-wizard.html#print", true) {
    printers_ = new QListWidget(this);
    printers_->setObjectName("c1028");
    // Rows are sorted by their shown text. Select finds names by their stored bytes, so sorting
    // does not affect it.
    printers_->setSortingEnabled(true);
    layout_->addWidget(Label("Printer to use:", printers_, this));
    layout_->addWidget(printers_);
    setFinalPage(true);
  }
  void initializePage() override {
    ShowName();
    WriteDebugLog("Printer selection dialog, step 1\n");
    WriteDebugLog("Printer selection dialog, OS version != 1\n");
    const DialogServices& services = sheet().services();
    // With no printer service the list stays empty and no row can be chosen.
    const std::vector<std::string> names =
        services.listPrinters ? services.listPrinters() : std::vector<std::string>{};
    // Counts each name plus one byte; the total is only written to the log.
    std::size_t needed = 0;
    for (const std::string& name : names) {
      needed += name.size() + 1;
    }
    WriteDebugLog(FormatText("Nr of printers %d, memory needed %d\n",
                             static_cast<int>(names.size()), static_cast<int>(needed)));
    printers_->clear();
    int number = 1;
    for (const std::string& name : names) {
      WriteDebugLog(FormatText("Printer %d: %s\n", number++, name.c_str()));
      auto* item = new QListWidgetItem(FromStored(name), printers_);
      // Keeps the name's own bytes beside the shown text, so matching and saving use the bytes,
      // not the converted display text.
      item->setData(kStoredRole, QByteArray::fromStdString(name));
    }
    // Starts with nothing current or selected, so only the choice below is selected.
    printers_->setCurrentItem(nullptr);
    printers_->clearSelection();
    const std::string stored = record().PrinterName();
    // A stored name that is not in the list leaves nothing selected; the default-printer and
    // first-row fallbacks apply only when no name is stored.
    if (!stored.empty()) {
      Select(stored);
    } else {
      const std::optional<std::string> fallback =
          services.defaultPrinter ? services.defaultPrinter() : std::nullopt;
      if (!fallback) {
        WriteDebugLog("No default printer found\n");
      }
      if (!fallback || !Select(*fallback)) {
        if (printers_->count() > 0) {
          printers_->setCurrentRow(0);
        }
      }
    }
  }
  bool validatePage() override {
    // With no selected row, the record keeps the printer name it had.
    if (QListWidgetItem* item = printers_->currentItem(); item && item->isSelected()) {
      record().SetPrinterName(item->data(kStoredRole).toByteArray().toStdString());
    }
    return true;
  }

 private:
  bool Select(const std::string& name) {
    for (int i = 0; i < printers_->count(); ++i) {
      if (printers_->item(i)->data(kStoredRole).toByteArray().toStdString() == name) {
        printers_->setCurrentRow(i);
        return true;
      }
    }
    return false;
  }
  QListWidget* printers_;
};

// --- CSaveAs ----------------------------------------------------------------------------------

class CSaveAs : public SheetPage {
 public:
  CSaveAs()
      : SheetPage("Specify the location to write the file to", "action-wizard.html#save-as", true) {
    folder_ = Edit(1015, this);
    auto* browse = new QPushButton("Browse", this);
    browse->setObjectName("c1031");
    connect(browse, &QPushButton::clicked, this, [this] {
      // The folder chooser starts in the program's folder; Cancel returns an empty string and
      // leaves the field as it was.
      const QString chosen = QFileDialog::getExistingDirectory(
          this, "Location to write the file to", QCoreApplication::applicationDirPath());
      if (!chosen.isEmpty()) {
        folder_->setText(chosen);
      }
    });
    layout_->addWidget(Label("Location to write the file to: ", folder_, this));
    auto* row = new QHBoxLayout;
    row->addWidget(folder_);
    row->addWidget(browse);
    layout_->addLayout(row);
    layout_->addStretch();
    setFinalPage(true);
  }
  void initializePage() override {
    ShowName();
    folder_->setText(FromStored(record().SaveFolder()));
  }
  bool validatePage() override {
    record().SetSaveFolder(ToStored(folder_->text()));
    return true;
  }

 private:
  QLineEdit* folder_;
};

// --- CSendViaFTP ------------------------------------------------------------------------------

class CSendViaFTP : public SheetPage {
 public:
  CSendViaFTP()
      : SheetPage("Specify the FTP parameters to use in this action", "action-wizard.html#ftp",
                  true) {
    // These ids match the SettingsControl ids of the same FTP fields in the settings dialog.
    site_ = Edit(2710, this);
    port_ = Edit(3390, this);
    keepAlive_ = Check("Keep connection alive", 3380, this);
    passive_ = Check("Use passive mode", 1144, this);
    anonymous_ = Check("Anonymous login", 2750, this);
    user_ = Edit(2690, this);
    password_ = Edit(2700, this);
    password_->setEchoMode(QLineEdit::Password);
    initDir_ = new QComboBox(this);
    initDir_->setObjectName("c2830");
    initDir_->setEditable(true);
    useFirewall_ = Check("Use firewall/proxy", 3030, this);
    firewallAddress_ = Edit(3040, this);
    firewallPort_ = Edit(3050, this);
    firewallUser_ = Edit(3060, this);
    firewallPassword_ = Edit(3070, this);
    firewallPassword_->setEchoMode(QLineEdit::Password);
    firewallType_ = new QButtonGroup(this);

    auto* grid = new QGridLayout;
    grid->addWidget(Label("Site address:", site_, this), 0, 0);
    grid->addWidget(site_, 0, 1);
    grid->addWidget(Label("Port:", port_, this), 0, 2);
    grid->addWidget(port_, 0, 3);
    grid->addWidget(keepAlive_, 1, 0, 1, 2);
    grid->addWidget(passive_, 1, 2, 1, 2);
    grid->addWidget(anonymous_, 2, 0, 1, 2);
    grid->addWidget(Label("Login user-id:", user_, this), 3, 0);
    grid->addWidget(user_, 3, 1);
    grid->addWidget(Label("Password:", password_, this), 3, 2);
    grid->addWidget(password_, 3, 3);
    grid->addWidget(Label("Login directory:", initDir_, this), 4, 0);
    grid->addWidget(initDir_, 4, 1, 1, 3);
    layout_->addLayout(grid);

    auto* firewall = new QGroupBox(this);
    auto* fw = new QGridLayout(firewall);
    fw->addWidget(useFirewall_, 0, 0, 1, 4);
    fw->addWidget(Label("Address:", firewallAddress_, firewall), 1, 0);
    fw->addWidget(firewallAddress_, 1, 1);
    fw->addWidget(Label("Port:", firewallPort_, firewall), 1, 2);
    fw->addWidget(firewallPort_, 1, 3);
    fw->addWidget(Label("User-id:", firewallUser_, firewall), 2, 0);
    fw->addWidget(firewallUser_, 2, 1);
    fw->addWidget(Label("Password:", firewallPassword_, firewall), 2, 2);
    fw->addWidget(firewallPassword_, 2, 3);
    int id = 3080;
    int column = 0;
    for (const char* text : {"SITE site", "OPEN site", "USER with logon", "USER user@site"}) {
      fw->addWidget(Radio(text, id++, firewallType_, firewall), 3, column++);
    }
    layout_->addWidget(firewall);
    layout_->addStretch();
    setFinalPage(true);
  }

  void initializePage() override {
    ShowName();
    const ActionRecord& r = record();
    const std::string& path = sheet().iniPath();
    auto text = [&](QLineEdit* field, const std::string& own, const char* key) {
      // An empty field of the action is filled from the setting. A field filled this way is later
      // saved into the action as its own value.
      field->setText(FromStored(own.empty() ? ReadSettingString(key, path) : own));
    };
    text(site_, r.FtpSite(), "FTP site");
    text(port_, r.FtpPort(), "FTP port");
    text(user_, r.FtpUserId(), "FTP Userid");
    text(firewallAddress_, r.FtpFirewallAddress(), "FTP firewall address");
    text(firewallPort_, r.FtpFirewallPort(), "FTP firewall port");
    text(firewallUser_, r.FtpFirewallUserId(), "FTP firewall userid");
    const std::string dir =
        r.FtpInitDir().empty() ? ReadSettingString("FTP init dir", path) : r.FtpInitDir();
    initDir_->setEditText(FromStored(dir));
    auto secret = [&](QLineEdit* field, const std::string& own, const char* key) {
      // The action's password is stored scrambled and shown unscrambled. An empty one is filled
      // with the setting's secret.
      field->setText(FromStored(own.empty() ? ReadSettingSecret(key, path) : UnscrambleText(own)));
    };
    secret(password_, r.FtpPassword(), "FTP Password");
    secret(firewallPassword_, r.FtpFirewallPassword(), "FTP firewall password");
    // A stored action keeps the switches it was saved with; a new one starts from the settings.
    auto flag = [&](QCheckBox* box, std::int32_t own, const char* key) {
      box->setChecked(sheet().isNew() ? ReadSettingInt(key, path) != 0 : own != 0);
    };
    flag(keepAlive_, r.FtpKeepAlive(), "FTP bKeepAlive");
    flag(passive_, r.FtpPassive(), "FTP bPassive");
    flag(anonymous_, r.FtpAnonymous(), "FTP bAnonymous");
    flag(useFirewall_, r.FtpUseFirewall(), "FTP bFirewall");
    // A type outside 1 to 4 is taken from the settings. If that is also out of range, button()
    // returns null and no type is checked.
    int type = r.FtpFirewallType();
    if (type < 1 || type > 4) {
      type = ReadSettingInt("FTP firewall type", path);
    }
    // For example, type 2 checks button 3081, "OPEN site".
    if (QAbstractButton* b = firewallType_->button(3079 + type)) {
      b->setChecked(true);
    }
  }

  bool validatePage() override {
    ActionRecord& r = record();
    r.SetFtpSite(ToStored(site_->text()));
    r.SetFtpPort(ToStored(port_->text()));
    r.SetFtpKeepAlive(keepAlive_->isChecked());
    r.SetFtpPassive(passive_->isChecked());
    r.SetFtpAnonymous(anonymous_->isChecked());
    r.SetFtpUserId(ToStored(user_->text()));
    // The password is saved scrambled, matching the unscrambling in initializePage.
    r.SetFtpPassword(ScrambleText(ToStored(password_->text())));
    r.SetFtpInitDir(ToStored(initDir_->currentText()));
    r.SetFtpUseFirewall(useFirewall_->isChecked());
    r.SetFtpFirewallAddress(ToStored(firewallAddress_->text()));
    r.SetFtpFirewallPort(ToStored(firewallPort_->text()));
    r.SetFtpFirewallUserId(ToStored(firewallUser_->text()));
    r.SetFtpFirewallPassword(ScrambleText(ToStored(firewallPassword_->text())));
    // With no button checked (-1), the record keeps its firewall type; otherwise 3081 saves type
    // 2.
    if (firewallType_->checkedId() >= 3080) {
      r.SetFtpFirewallType(firewallType_->checkedId() - 3079);
    }
    return true;
  }

 private:
  QLineEdit *site_, *port_, *user_, *password_;
  QCheckBox *keepAlive_, *passive_, *anonymous_, *useFirewall_;
  QComboBox* initDir_;
  QLineEdit *firewallAddress_, *firewallPort_, *firewallUser_, *firewallPassword_;
  QButtonGroup* firewallType_;
};

// --- CSendViaEmail ----------------------------------------------------------------------------

class CSendViaEmail : public SheetPage {
 public:
  CSendViaEmail()
      : SheetPage("Specify the e-mail parameters to use in this action", "action-wizard.html#email",
                  true) {
    // 2691 is not one of the settings dialog's ids; the remaining ids match its SMTP fields.
    to_ = Edit(2691, this);
    server_ = Edit(2640, this);
    port_ = Edit(2650, this);
    user_ = Edit(2660, this);
    password_ = Edit(2675, this);
    password_->setEchoMode(QLineEdit::Password);
    from_ = Edit(2680, this);
    // Id 1015 also names CSaveAs's folder field, but control() searches only the current page, so
    // the two do not collide.
    subject_ = Edit(1015, this);
    message_ = new QPlainTextEdit(this);
    message_->setObjectName("c1051");
    message_->setTabChangesFocus(true);
    auto* test = new QPushButton("Send test &e-mail", this);
    test->setObjectName("c2773");
    connect(test, &QPushButton::clicked, this, [this] { SendTest(); });

    auto* grid = new QGridLayout;
    grid->addWidget(Label("To e-mail address:", to_, this), 0, 0);
    grid->addWidget(to_, 0, 1, 1, 3);
    grid->addWidget(Label("SMTP server:", server_, this), 1, 0);
    grid->addWidget(server_, 1, 1);
    grid->addWidget(Label("Port:", port_, this), 1, 2);
    grid->addWidget(port_, 1, 3);
    layout_->addLayout(grid);
    auto* auth = new QGroupBox("In case this SMTP server requires authentication:", this);
    auto* authLayout = new QHBoxLayout(auth);
    authLayout->addWidget(Label("User id:", user_, auth));
    authLayout->addWidget(user_);
    authLayout->addWidget(Label("Password:", password_, auth));
    authLayout->addWidget(password_);
    layout_->addWidget(auth);
    auto* form = new QFormLayout;
    form->addRow(Label("From e-mail address:", from_, this), from_);
    form->addRow(Label("E-mail subject:", subject_, this), subject_);
    form->addRow(Label("E-mail message:", message_, this), message_);
    layout_->addLayout(form);
    auto* testRow = new QHBoxLayout;
    testRow->addStretch();
    testRow->addWidget(test);
    layout_->addLayout(testRow);
    setFinalPage(true);
  }

  void initializePage() override {
    ShowName();
    const ActionRecord& r = record();
    const std::string& path = sheet().iniPath();
    auto text = [&](QLineEdit* field, const std::string& own, const char* key) {
      // A null key means the field has no program-wide setting: the recipient and the subject show
      // only the action's own text.
      field->setText(FromStored(own.empty() && key ? ReadSettingString(key, path) : own));
    };
    text(to_, r.MailTo(), nullptr);
    text(server_, r.SmtpServer(), "SMTP Server");
    text(port_, r.SmtpPort(), "SMTP Port");
    text(user_, r.SmtpUserId(), "SMTP User-id");
    text(from_, r.MailFrom(), "SMTP Email address");
    text(subject_, r.MailSubject(), nullptr);
    message_->setPlainText(FromStored(r.MailMessage()));
    password_->setText(FromStored(r.SmtpPassword().empty()
                                      ? ReadSettingSecret("SMTP Password", path)
                                      : UnscrambleText(r.SmtpPassword())));
  }

  bool validatePage() override {
    ActionRecord& r = record();
    r.SetMailTo(ToStored(to_->text()));
    r.SetSmtpServer(ToStored(server_->text()));
    r.SetSmtpPort(ToStored(port_->text()));
    r.SetSmtpUserId(ToStored(user_->text()));
    r.SetSmtpPassword(ScrambleText(ToStored(password_->text())));
    r.SetMailFrom(ToStored(from_->text()));
    r.SetMailSubject(ToStored(subject_->text()));
    r.SetMailMessage(ToStored(message_->toPlainText()));
    return true;
  }

 private:
  // The test uses the texts in the fields as typed, with the password unscrambled, not the saved
  // record. Without a service the person is told so, and nothing is sent.
  void SendTest() {
    const DialogServices& services = sheet().services();
    if (!services.sendTestEmail) {
      sheet().ui().ShowMessage(
          "Sending a test e-mail is not available in this version of Vellomar yet.",
          MessageIcon::Information);
      return;
    }
    services.sendTestEmail({ToStored(server_->text()), ToStored(port_->text()),
                            ToStored(user_->text()), ToStored(password_->text()),
                            ToStored(from_->text())});
  }
  QLineEdit *to_, *server_, *port_, *user_, *password_, *from_, *subject_;
  QPlainTextEdit* message_;
};

// --- CRunAppl ---------------------------------------------------------------------------------

class CRunAppl : public SheetPage {
 public:
  CRunAppl()
      : SheetPage("Specify the application to run and its parameters",
                  "action-wizard.html#run-application", true) {
    application_ = Edit(1030, this);
    parameters_ = Edit(1032, this);
    auto* browse = new QPushButton("&Browse", this);
    browse->setObjectName("c1031");
    connect(browse, &QPushButton::clicked, this, [this] { Browse(); });
    layout_->addWidget(Label("Application to run:", application_, this));
    auto* row = new QHBoxLayout;
    row->addWidget(application_);
    row->addWidget(browse);
    layout_->addLayout(row);
    layout_->addWidget(Label("Parameters:", parameters_, this));
    layout_->addWidget(parameters_);
    layout_->addStretch();
    setFinalPage(true);
  }
  void initializePage() override {
    ShowName();
    application_->setText(FromStored(record().ApplicationPath()));
    parameters_->setText(FromStored(record().ApplicationParameters()));
  }
  bool validatePage() override {
    record().SetApplicationPath(ToStored(application_->text()));
    record().SetApplicationParameters(ToStored(parameters_->text()));
    return true;
  }

 private:
  void Browse() {
    QFileDialog dialog(this, "Select executable file");
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Clearing ReadOnly lets the dialog create or rename entries while choosing.
    dialog.setOption(QFileDialog::ReadOnly, false);
    const QString executables = "Executable Files (*)";
    dialog.setNameFilters({executables, "All Files (*)"});
    // Linux marks programs by their mode, not by a name: the first filter lists executables.
    auto apply = [&dialog, executables](const QString& filter) {
      dialog.setFilter(filter == executables
                           ? QDir::AllDirs | QDir::Files | QDir::Executable | QDir::NoDotAndDotDot
                           : QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot);
    };
    // filterSelected fires only when the person changes the filter, so apply is run once by hand
    // for the initial one.
    connect(&dialog, &QFileDialog::filterSelected, &dialog, apply);
    apply(executables);
    // Only the first selected file is used; ExistingFile allows a single file.
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
      application_->setText(dialog.selectedFiles().front());
    }
  }
  QLineEdit* application_;
  QLineEdit* parameters_;
};

}  // namespace

// Defaults for a new action: PDF, ratio "0", multi-page on, and a subject and message carrying the
// %cn and %un markers and the maker's web address.
ActionRecord NewActionDefaults(int actionType) {
  ActionRecord r;
  r.SetActionType(actionType);
  r.SetFileNamePattern(kDefaultFileNamePattern);
  r.SetFileType(1);
  r.SetCompressionRatio("0");
  r.SetMultiPage(1);
  const std::string web = std::string(" (") + kMakerWebAddress + ")";
  r.SetMailSubject("Sent from machine '%cn' by Vellomar" + web);
  r.SetMailMessage("This mail message was sent from machine '%cn', user '%un' by Vellomar" + web);
  r.SetApplicationParameters(kDefaultApplicationParameters);
  return r;
}

// Replaces everything after the last dot, or appends when there is none. "scan.pdf" with type 5
// gives "scan.PNG", "scan" with type 1 gives "scan.PDF", and a type outside 1 to 5 leaves the name
// unchanged.
QString WithExtension(const QString& fileName, int fileType) {
  if (fileType < 1 || fileType > 5) {
    return fileName;
  }
  const int dot = fileName.lastIndexOf('.');
  return (dot < 0 ? fileName : fileName.left(dot)) + "." + kExtensions[fileType - 1];
}

// The first sheet has only the name-and-type page; its record and action name start empty.
CWizard97Sheet::CWizard97Sheet(const DialogServices& services, UserInterface& ui, QWidget* parent)
    : QWizard(parent), services_(services), ui_(ui) {
  Common();
  setPage(kName, new CName);
}

CWizard97Sheet::CWizard97Sheet(const std::string& actionName, ActionRecord record, bool isNew,
                               const DialogServices& services, UserInterface& ui,
                               std::string iniPath, QWidget* parent)
    : QWizard(parent),
      record_(std::move(record)),
      actionName_(actionName),
      chosenType_(record_.ActionType()),
      isNew_(isNew),
      services_(services),
      ui_(ui),
      iniPath_(std::move(iniPath)) {
  Common();
  // Print has no file page; every other type gets the file page before its own.
  if (chosenType_ != kActionPrint) {
    setPage(kFilename, new CFilename);
  }
  switch (chosenType_) {
    case kActionPrint:
      setPage(kPrint, new CPrintDocument);
      break;
    case kActionSaveAsFile:
      setPage(kSaveAs, new CSaveAs);
      break;
    case kActionFtp:
      setPage(kFtp, new CSendViaFTP);
      break;
    case kActionEmail:
      setPage(kEmail, new CSendViaEmail);
      break;
    // Type 5 goes here, and so does any type outside the four named, which then gets the
    // run-application page.
    default:
      setPage(kRunAppl, new CRunAppl);
      break;
  }
}

void CWizard97Sheet::Common() {
  setWindowTitle("Action properties");
  setWizardStyle(QWizard::ModernStyle);
  setOption(QWizard::HaveHelpButton, true);
  // The wizard shows no Back button on its first page.
  setOption(QWizard::NoBackButtonOnStartPage, true);
  // Going back to the file page keeps what was typed on the next one.
  setOption(QWizard::IndependentPages, true);
  setButtonText(QWizard::NextButton, "&Next >");
  setButtonText(QWizard::BackButton, "< &Back");
  setButtonText(QWizard::FinishButton, "&Finish");
  setButtonText(QWizard::CancelButton, "Cancel");
  setButtonText(QWizard::HelpButton, "&Help");
  // Keeps the window title in step with the page shown.
  connect(this, &QWizard::currentIdChanged, this, [this](int id) { OnPageChanged(id); });
  connect(this, &QWizard::helpRequested, this, [this] { ShowHelp(); });
}

void CWizard97Sheet::ShowHelp() {
  // Only pages built on SheetPage have a help topic, as "action-wizard.html#ftp"; for any other
  // page, help does nothing.
  if (auto* page = dynamic_cast<SheetPage*>(currentPage())) {
    OpenHelpTopic(services_, page->topic());
  }
}

void CWizard97Sheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1) {
    ShowHelp();
    return;
  }
  QWizard::keyPressEvent(event);
}

void CWizard97Sheet::OnPageChanged(int id) {
  // For example, type 3 on the file page gives "Action: Send scanned document as file via FTP".
  // The name page and id -1 keep the current title, and a type outside 1 to 5 uses the blank entry
  // 0.
  const int type = chosenType_ >= 1 && chosenType_ <= 5 ? chosenType_ : 0;
  if (id == kFilename) {
    setWindowTitle(kFilenameTitles[type]);
  } else if (id != kName && id >= 0) {
    setWindowTitle(kTypePageTitles[type]);
  }
}

QWidget* CWizard97Sheet::control(int id) const {
  QWizardPage* page = currentPage();
  // Searches only the current page by its "c<id>" name. Ids shared by several pages, such as 1029
  // or 1031, resolve to the page now shown, and the result is nullptr when there is no page or no
  // such widget.
  return page ? page->findChild<QWidget*>(QString("c%1").arg(id)) : nullptr;
}

Outcome AddActionWithWizard(const std::string& profileName, const DialogServices& services,
                            UserInterface& ui, const std::string& iniPath, QWidget* parent) {
  CWizard97Sheet first(services, ui, parent);
  if (first.exec() != QDialog::Accepted) {
    return Outcome::kCancelled;
  }
  // A refused name ends the wizard before any type-specific page is shown.
  if (!CheckNewActionName(ui, profileName, first.actionName(), iniPath)) {
    return Outcome::kRefused;
  }
  ActionRecord record = NewActionDefaults(first.chosenType());
  // isNew is true, so the FTP page takes its switches from the settings rather than from the
  // defaults.
  CWizard97Sheet second(first.actionName(), record, true, services, ui, iniPath, parent);
  if (second.exec() != QDialog::Accepted) {
    return Outcome::kCancelled;
  }
  return AddAction(ui, profileName, first.actionName(), second.record(), iniPath);
}

Outcome EditActionWithWizard(const ActionEntry& entry, const DialogServices& services,
                             UserInterface& ui, const std::string& iniPath, QWidget* parent) {
  // isNew is false, so the stored action's FTP switches are kept.
  CWizard97Sheet sheet(entry.name, entry.record, false, services, ui, iniPath, parent);
  if (sheet.exec() != QDialog::Accepted) {
    return Outcome::kCancelled;
  }
  // Only the record changes; the name stays as it was, shown read-only on the pages.
  ActionEntry edited = entry;
  edited.record = sheet.record();
  return EditAction(ui, edited, iniPath);
}

}  // namespace vlm::ui
