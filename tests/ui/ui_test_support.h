// Qt for the window tests: one offscreen application for the program, and a script that answers
// the modal windows (message boxes, the password prompt) that a command opens.
#pragma once

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <vector>

#include <ostream>

// Readable texts in test failures.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace vlm::testing {

// The application object every window test needs; made on first use.
void EnsureQtApplication();

// Processes events until done() or the time is up; returns done().
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

class ModalScript {
 public:
  using Step = std::function<void(QWidget*)>;
  explicit ModalScript(std::vector<Step> steps = {});
  ~ModalScript();

  void Add(Step step) { steps_.push_back(std::move(step)); }

  // What each modal window showed: "password" for the prompt, else "<title>|<text>|<icon>".
  std::vector<QString> seen;
  // Modal windows that no step was left for; they were cancelled.
  int unexpected = 0;

  static Step EnterPassword(const QString& text);
  static Step Cancel();
  static Step Press(int standardButton);
  // Leaves the window alone (for one that closes by itself).
  static Step Watch();

 private:
  void Poll();

  QTimer timer_;
  std::deque<Step> steps_;
  QPointer<QWidget> last_;
};

}  // namespace vlm::testing
