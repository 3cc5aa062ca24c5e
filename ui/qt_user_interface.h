// The user interface of the windows: message boxes titled "Vellomar" over the main window, the
// access-password prompt, the activity window, and tasks posted to the Qt event loop.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "core/user_interface.h"
#include "ui/activity_dialog.h"

namespace vlm::ui {

class QtUserInterface : public UserInterface {
 public:
  // Must be made on the thread that runs the Qt event loop.
  QtUserInterface();
  ~QtUserInterface() override;

  // Message boxes and prompts are modal over this window.
  void SetParentWindow(QWidget* parent) { parent_ = parent; }
  void SetActivityWindow(CActivityDialog* activity) { activity_ = activity; }

  void ShowMessage(std::string_view text, MessageIcon icon = MessageIcon::Warning) override;
  void ShowSelfClosingMessage(std::string_view text, int seconds) override;
  bool AskYesNo(std::string_view text) override;
  std::optional<std::string> AskPassword() override;
  void PumpMessages() override;
  void PostToUiThread(std::function<void()> task) override;
  void ShowActivity(bool visible) override;
  void SetActivityProfile(std::string_view text) override;
  void SetActivityAction(std::string_view text) override;
  void SetActivityStatus(std::string_view text) override;
  void SetActivityProgress(int percent) override;

 private:
  QPointer<QWidget> parent_;
  QPointer<CActivityDialog> activity_;
  // Lives on the UI thread; posted tasks are queued calls on it.
  std::unique_ptr<QObject> receiver_;
};

}  // namespace vlm::ui
