/*
 * Implements the UserInterface calls with Qt widgets. Every message box and question first writes
 * its text to the debug log, turns it into displayable text and then runs modally over parent_.
 * The activity calls go to the activity window only while one is set and still alive, and posted
 * tasks are queued on receiver_ so they run later from the event loop of the thread that built
 * this object.
 */
#include "ui/qt_user_interface.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>

#include "core/logs.h"
#include "core/text_format.h"
#include "ui/password_dialog.h"

namespace vlm::ui {

namespace {

// Texts made for the logs may carry CR LF line ends, and names stored in Windows-1252.
QString FromUtf8(std::string_view text) {
  const std::string shown = TextForDisplay(text);
  QString s = QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
  // Collapses each CR LF pair into a single LF, so a line end from a log text breaks the box's
  // text once.
  s.replace("\r\n", "\n");
  return s;
}

// Every message box leaves its text in the debug log too.
void LogMessage(std::string_view text) {
  WriteDebugLog(std::string(text) + "\n");
}

QMessageBox::Icon BoxIcon(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Warning:
      return QMessageBox::Warning;
    case MessageIcon::Information:
      return QMessageBox::Information;
    case MessageIcon::Error:
      return QMessageBox::Critical;
    case MessageIcon::None:
      break;
  }
  // Reached for None and for any value outside the enum, since that case only breaks out of the
  // switch.
  return QMessageBox::NoIcon;
}

}  // namespace

QtUserInterface::QtUserInterface() : receiver_(std::make_unique<QObject>()) {}

QtUserInterface::~QtUserInterface() = default;

void QtUserInterface::ShowMessage(std::string_view text, MessageIcon icon) {
  LogMessage(text);
  QMessageBox box(BoxIcon(icon), "Vellomar", FromUtf8(text), QMessageBox::Ok, parent_);
  box.exec();
}

void QtUserInterface::ShowSelfClosingMessage(std::string_view text, int seconds) {
  LogMessage(text);
  QMessageBox box(QMessageBox::NoIcon, "Vellomar", FromUtf8(text), QMessageBox::Ok, parent_);
  // The timer has the box as its context, so it is dropped with the box if the person presses OK
  // first. done(Ok) ends exec as OK would, and seconds is in whole seconds: 5 gives 5000 ms, and 0
  // closes the box as soon as its loop runs.
  QTimer::singleShot(seconds * 1000, &box, [&box] { box.done(QMessageBox::Ok); });
  box.exec();
}

bool QtUserInterface::AskYesNo(std::string_view text) {
  LogMessage(text);
  QMessageBox box(QMessageBox::Question, "Vellomar", FromUtf8(text),
                  QMessageBox::Yes | QMessageBox::No, parent_);
  // Enter declines. Any result but Yes, closing the box included, gives false.
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

std::optional<std::string> QtUserInterface::AskPassword() {
  CPasswordDialog dialog(parent_);
  // Cancel or closing the prompt gives nullopt, unlike an accepted empty entry, which gives an
  // empty string.
  if (dialog.exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  return dialog.password().toStdString();
}

void QtUserInterface::PumpMessages() {
  // Handles the events already pending and returns. It does not wait for new ones.
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void QtUserInterface::PostToUiThread(std::function<void()> task) {
  // A queued call never runs inline, even from the UI thread itself: the task runs when
  // receiver_'s event loop next handles events.
  QMetaObject::invokeMethod(receiver_.get(), std::move(task), Qt::QueuedConnection);
}

void QtUserInterface::ShowActivity(bool visible) {
  // With no activity window set, or one that has been deleted (the QPointer is then null), every
  // activity call is ignored.
  if (!activity_) {
    return;
  }
  if (visible) {
    activity_->show();
    activity_->raise();
  } else {
    activity_->hide();
  }
}

void QtUserInterface::SetActivityProfile(std::string_view text) {
  if (activity_) {
    activity_->SetProfile(FromUtf8(text));
  }
}

void QtUserInterface::SetActivityAction(std::string_view text) {
  if (activity_) {
    activity_->SetAction(FromUtf8(text));
  }
}

void QtUserInterface::SetActivityStatus(std::string_view text) {
  if (activity_) {
    // Leading and trailing whitespace, such as a final line end, is dropped before the status is
    // shown.
    activity_->SetStatus(FromUtf8(text).trimmed());
  }
}

void QtUserInterface::SetActivityProgress(int percent) {
  if (activity_) {
    activity_->SetProgress(percent);
  }
}

}  // namespace vlm::ui
