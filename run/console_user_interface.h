// The user interface of a run without a display: messages go to stderr and the debug log,
// questions and password prompts are refused, a message that would close by itself becomes a
// printed line, and nothing waits for a person. Where a message alone would mislead someone
// reading a terminal, a second line says more. Names stored in Windows-1252 are printed as
// UTF-8; the logs keep the stored bytes. Posted tasks run on the thread that calls RunUntil or
// PumpMessages.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "core/user_interface.h"

namespace vlm {

class ConsoleUserInterface : public UserInterface {
 public:
  // Messages and status lines go to err, the self-closing confirmation to out.
  explicit ConsoleUserInterface(std::FILE* out = stdout, std::FILE* err = stderr);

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

  // A line of its own on err that no window would show (see MainWindowHooks::explain).
  void ShowDetail(std::string_view text);

  // Runs posted tasks as they arrive until done() is true after a task (checked first too).
  void RunUntil(const std::function<bool()>& done);

 private:
  // Runs what is queued now; false when nothing was.
  bool RunQueued();

  std::FILE* out_;
  std::FILE* err_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  std::string profile_, action_, status_;
};

}  // namespace vlm
