// The small modeless window that shows what a run is doing: the profile, the action, a status
// line, a progress bar for transfers and a Cancel button that asks the running action to stop.
#pragma once

#include <QDialog>
#include <functional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace vlm::ui {

class CActivityDialog : public QDialog {
 public:
  explicit CActivityDialog(QWidget* parent = nullptr);

  // Pressing Cancel (or Escape, or closing the window) calls this; the window stays.
  std::function<void()> onCancel;

  void SetProfile(const QString& text);
  void SetAction(const QString& text);
  void SetStatus(const QString& text);
  // 0 to 100 shows the bar at that value; a negative value hides it.
  void SetProgress(int percent);

  QLineEdit* profileField() const { return profile_; }
  QLineEdit* actionField() const { return action_; }
  QLabel* statusLine() const { return status_; }
  QProgressBar* progressBar() const { return progress_; }
  QPushButton* cancelButton() const { return cancel_; }

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Cancel();

  QLineEdit* profile_;
  QLineEdit* action_;
  QLabel* status_;
  QProgressBar* progress_;
  QPushButton* cancel_;
};

}  // namespace vlm::ui
