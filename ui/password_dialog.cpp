/*
 * Builds the small modal prompt for the access password. It holds a single masked field with OK
 * and Cancel buttons, and the caller reads password() after exec returns Accepted.
 */
#include "ui/password_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace vlm::ui {

CPasswordDialog::CPasswordDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Vellomar");
  setModal(true);
  field_ = new QLineEdit(this);
  // The typed characters are masked, and password() still returns the text as typed.
  field_->setEchoMode(QLineEdit::Password);
  field_->setObjectName("passwordField");
  field_->clear();
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // OK accepts and Cancel rejects, so exec's result tells the caller whether to check the text.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Enter access password:", this));
  layout->addWidget(field_);
  layout->addWidget(buttons);
}

QString CPasswordDialog::password() const {
  return field_->text();
}

}  // namespace vlm::ui
