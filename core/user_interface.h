// How everything below ui/ reaches the person in front of the machine. Three implementations:
// the Qt windows (ui/), the console for headless runs (messages go to stderr, prompts are
// refused, nothing waits for a person) and a recording one for tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vlm {

enum class MessageIcon { None, Warning, Information, Error };

class UserInterface {
 public:
  virtual ~UserInterface() = default;

  // A message box titled "Vellomar"; returns when the person has dismissed it.
  virtual void ShowMessage(std::string_view text, MessageIcon icon = MessageIcon::Warning) = 0;
  // A message box with no icon that closes by itself after the given seconds when nobody
  // answers; for runs that nobody may be watching.
  virtual void ShowSelfClosingMessage(std::string_view text, int seconds) = 0;
  // A yes/no question; false when no person can answer.
  virtual bool AskYesNo(std::string_view text) = 0;
  // The access-password prompt; nothing when cancelled or when no person can answer.
  virtual std::optional<std::string> AskPassword() = 0;

  // Processes pending events so windows stay alive during long steps.
  virtual void PumpMessages() = 0;
  // Runs the task on the user-interface thread, after the events already queued. Safe to call
  // from any thread.
  virtual void PostToUiThread(std::function<void()> task) = 0;

  // The activity window of a run.
  virtual void ShowActivity(bool visible) = 0;
  virtual void SetActivityProfile(std::string_view text) = 0;
  virtual void SetActivityAction(std::string_view text) = 0;
  virtual void SetActivityStatus(std::string_view text) = 0;
  // Shows the progress bar at percent (0 to 100); a negative value hides it again.
  virtual void SetActivityProgress(int percent) = 0;
};

}  // namespace vlm
