/*
 * Sets up one QApplication for the window tests and answers modal windows from a queue of steps.
 * EnsureQtApplication must run before any widget is made. WaitUntil spins the event loop. A
 * ModalScript polls every 10 ms for the active modal widget, records what it showed in seen, and
 * hands it to the next queued Step. Once the queue is empty, each further modal is counted in
 * unexpected and rejected, so a test does not hang.
 */
#include "tests/ui/ui_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <cstdlib>

#include "ui/password_dialog.h"

namespace vlm::testing {

void EnsureQtApplication() {
  if (QApplication::instance()) {
    return;
  }
  // Only a platform the caller has not chosen is replaced, so an explicit QT_QPA_PLATFORM still
  // wins.
  if (!std::getenv("QT_QPA_PLATFORM")) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  // QApplication keeps references to argc and argv, so both are static and outlive this call.
  static int argc = 1;
  static char name[] = "ui_tests";
  static char* argv[] = {name, nullptr};
  // Kept for the whole program: Qt does not like being made twice.
  static QApplication* application = new QApplication(argc, argv);
  application->setQuitOnLastWindowClosed(false);
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // Checked again so that a condition which became true during the last batch of events is still
  // reported.
  return done();
}

ModalScript::ModalScript(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {
  timer_.setInterval(10);
  QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
  timer_.start();
}

ModalScript::~ModalScript() = default;

void ModalScript::Poll() {
  QWidget* modal = QApplication::activeModalWidget();
  // last_ stops the same window from being answered twice while it is still closing. As a QPointer
  // it clears itself when that window is deleted.
  if (!modal || modal == last_.data() || !modal->isVisible()) {
    return;
  }
  last_ = modal;
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    seen.push_back(box->windowTitle() + "|" + box->text() + "|" + QString::number(box->icon()));
  } else if (dynamic_cast<ui::CPasswordDialog*>(modal)) {
    seen.push_back("password");
  } else {
    seen.push_back(modal->windowTitle());
  }
  if (steps_.empty()) {
    ++unexpected;
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->reject();
    }
    return;
  }
  // The step leaves the queue before it runs, so a Poll reached again from inside the step sees
  // the queue already advanced.
  Step step = std::move(steps_.front());
  steps_.pop_front();
  step(modal);
}

ModalScript::Step ModalScript::EnterPassword(const QString& text) {
  return [text](QWidget* w) {
    auto* dialog = dynamic_cast<ui::CPasswordDialog*>(w);
    if (!dialog) {
      qobject_cast<QDialog*>(w)->reject();
      return;
    }
    dialog->passwordField()->setText(text);
    dialog->accept();
  };
}

ModalScript::Step ModalScript::Cancel() {
  return [](QWidget* w) {
    if (auto* dialog = qobject_cast<QDialog*>(w)) {
      dialog->reject();
    }
  };
}

ModalScript::Step ModalScript::Press(int standardButton) {
  return [standardButton](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    QAbstractButton* button =
        box ? box->button(static_cast<QMessageBox::StandardButton>(standardButton)) : nullptr;
    if (button) {
      button->click();
    } else if (auto* dialog = qobject_cast<QDialog*>(w)) {
      dialog->reject();
    }
  };
}

ModalScript::Step ModalScript::Watch() {
  return [](QWidget*) {};
}

}  // namespace vlm::testing
