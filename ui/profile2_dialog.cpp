/*
 * Builds the profile editor's second page, which lists one profile's actions and runs Add, Edit
 * and Remove on them. FillActionList reads the actions through TryListActions into entries_ and
 * shows their display names in a sorted list. Each item carries its index into entries_, which
 * Selected() uses to find the entry again. Add, Edit and Remove hand over to the wizard functions,
 * and only a kDone outcome reloads the list. Finish only closes the dialog; it stores nothing
 * itself.
 */
#include "ui/profile2_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/text_format.h"
#include "core/user_interface.h"
#include "ui/profile1_dialog.h"
#include "ui/wizard.h"

namespace vlm::ui {
namespace {

constexpr const char* kTopic = "profile-editor.html#actions-page";
// Where a list item keeps the index of its entry.
constexpr int kEntryRole = Qt::UserRole;

}  // namespace

CProfile2Dialog::CProfile2Dialog(std::string profileName, const DialogServices& services,
                                 UserInterface& ui, std::string iniPath, QWidget* parent)
    : QDialog(parent),
      profileName_(std::move(profileName)),
      services_(services),
      ui_(ui),
      iniPath_(std::move(iniPath)) {
  setWindowTitle("Profile properties - Definition of actions to perform on scanned document");
  name_ = new QLineEdit(QString::fromStdString(NameForDisplay(profileName_)), this);
  name_->setObjectName("c1014");
  name_->setReadOnly(true);
  list_ = new QListWidget(this);
  list_->setObjectName("c1000");
  list_->setSortingEnabled(true);
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] { OnEdit(); });

  auto* nameLabel = new QLabel("Profile name:", this);
  nameLabel->setBuddy(name_);
  auto* listLabel = new QLabel("Actions to perform for scanned document:", this);
  listLabel->setBuddy(list_);

  auto* side = new QVBoxLayout;
  struct {
    int id;
    const char* text;
    void (CProfile2Dialog::*slot)();
  } const commands[] = {{kAdd, "&Add action", &CProfile2Dialog::OnAdd},
                        {kEdit, "&Edit action", &CProfile2Dialog::OnEdit},
                        {kRemove, "&Remove action", &CProfile2Dialog::OnRemove}};
  for (const auto& command : commands) {
    auto* button = new QPushButton(command.text, this);
    button->setObjectName(QString("c%1").arg(command.id));
    // Side buttons are not auto-default, so Enter keeps triggering Finish instead of whichever
    // side button last had focus.
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, command.slot);
    side->addWidget(button);
  }
  side->addStretch();

  auto* buttons = new QDialogButtonBox(this);
  auto* finish = buttons->addButton("&Finish", QDialogButtonBox::AcceptRole);
  finish->setObjectName("finish");
  finish->setDefault(true);
  buttons->addButton("&Cancel", QDialogButtonBox::RejectRole)->setObjectName("cancel");
  buttons->addButton("&Help", QDialogButtonBox::HelpRole)->setObjectName("c1306");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(buttons, &QDialogButtonBox::helpRequested, this,
          [this] { OpenHelpTopic(services_, kTopic); });

  auto* nameRow = new QHBoxLayout;
  nameRow->addWidget(nameLabel);
  nameRow->addWidget(name_);
  auto* middle = new QHBoxLayout;
  middle->addWidget(list_, 1);
  middle->addLayout(side);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(nameRow);
  layout->addWidget(listLabel);
  layout->addLayout(middle);
  layout->addWidget(buttons);
  resize(560, 320);

  FillActionList();
}

// Clears both the list and entries_ first, so a pointer earlier returned by Selected() no longer
// points into the new entries. If the actions cannot be read, a message is shown and the list
// stays empty. When there are entries, the first row of the sorted list is selected.
void CProfile2Dialog::FillActionList() {
  list_->clear();
  entries_.clear();
  std::optional<std::vector<ActionEntry>> actions =
      TryListActions(profileName_, ActionOrder::kDisplay, iniPath_);
  if (!actions) {
    ui_.ShowMessage(kErrorAllocatingMemory);
    return;
  }
  entries_ = std::move(*actions);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto* item = new QListWidgetItem(QString::fromStdString(NameForDisplay(entries_[i].name)));
    item->setData(kEntryRole, static_cast<int>(i));
    list_->addItem(item);
  }
  if (list_->count() > 0) {
    list_->setCurrentRow(0);
  }
}

const ActionEntry* CProfile2Dialog::Selected() const {
  QListWidgetItem* item = list_->currentItem();
  if (!item) {
    return nullptr;
  }
  // An index past the end of entries_ gives null, as does having no current item.
  const auto index = static_cast<std::size_t>(item->data(kEntryRole).toInt());
  return index < entries_.size() ? &entries_[index] : nullptr;
}

void CProfile2Dialog::OnAdd() {
  if (AddActionWithWizard(profileName_, services_, ui_, iniPath_, this) == Outcome::kDone) {
    FillActionList();
  }
}

void CProfile2Dialog::OnEdit() {
  if (const ActionEntry* entry = Selected()) {
    // The wizard gets its own copy, independent of entries_, which FillActionList replaces after a
    // successful edit.
    const ActionEntry copy = *entry;
    if (EditActionWithWizard(copy, services_, ui_, iniPath_, this) == Outcome::kDone) {
      FillActionList();
    }
  }
}

void CProfile2Dialog::OnRemove() {
  if (const ActionEntry* entry = Selected()) {
    // Removal works on a copy too, for the same reason, and the list is reloaded only when the
    // removal is done.
    const ActionEntry copy = *entry;
    if (RemoveAction(ui_, copy, iniPath_) == Outcome::kDone) {
      FillActionList();
    }
  }
}

// F1 opens this page's help, like the Help button.
void CProfile2Dialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1) {
    OpenHelpTopic(services_, kTopic);
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace vlm::ui
