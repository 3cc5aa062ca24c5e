/*
 * Builds the modeless progress window, which the run fills through the Set methods. The Cancel
 * button, Escape (reject) and the window's close event all go through Cancel. Cancel calls
 * onCancel if it is set and otherwise does nothing, so none of these close the window; only the
 * run hides it.
 */
#include "ui/activity_dialog.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace vlm::ui {

CActivityDialog::CActivityDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Vellomar");
  setModal(false);
  profile_ = new QLineEdit(this);
  profile_->setReadOnly(true);
  profile_->setObjectName("profileField");
  action_ = new QLineEdit(this);
  action_->setReadOnly(true);
  action_->setObjectName("actionField");
  status_ = new QLabel("Looking for scanner...", this);
  status_->setAlignment(Qt::AlignCenter);
  status_->setObjectName("statusLine");
  status_->setMinimumWidth(320);
  progress_ = new QProgressBar(this);
  progress_->setRange(0, 100);
  progress_->setObjectName("progressBar");
  progress_->hide();
  cancel_ = new QPushButton("Cancel", this);
  // Without auto-default the Cancel button cannot become the default button, so pressing Enter in
  // the dialog does not cancel the run.
  cancel_->setAutoDefault(false);
  connect(cancel_, &QPushButton::clicked, this, [this] { Cancel(); });

  auto* fields = new QFormLayout;
  fields->addRow("Profile: ", profile_);
  fields->addRow("Action: ", action_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addWidget(status_);
  layout->addWidget(progress_);
  layout->addLayout(buttons);
}

void CActivityDialog::SetProfile(const QString& text) {
  profile_->setText(text);
}

void CActivityDialog::SetAction(const QString& text) {
  action_->setText(text);
}

void CActivityDialog::SetStatus(const QString& text) {
  status_->setText(text);
}

void CActivityDialog::SetProgress(int percent) {
  if (percent < 0) {
    progress_->hide();
    return;
  }
  // Values above 100 are clamped, so 150 shows a full bar; 0 shows the bar empty rather than
  // hiding it.
  progress_->setValue(percent > 100 ? 100 : percent);
  progress_->show();
}

void CActivityDialog::Cancel() {
  if (onCancel) {
    onCancel();
  }
}

// The running action decides when to stop; the window goes when the run hides it.
void CActivityDialog::reject() {
  Cancel();
}

void CActivityDialog::closeEvent(QCloseEvent* event) {
  // Ignoring the event keeps the window open; closing is left to the run.
  event->ignore();
  Cancel();
}

}  // namespace vlm::ui
