// The small modal prompt for the access password.
#pragma once

#include <QDialog>

class QLineEdit;

namespace vlm::ui {

class CPasswordDialog : public QDialog {
 public:
  explicit CPasswordDialog(QWidget* parent = nullptr);

  QString password() const;
  QLineEdit* passwordField() const { return field_; }

 private:
  QLineEdit* field_;
};

}  // namespace vlm::ui
