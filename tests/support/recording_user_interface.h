// A UserInterface that records what it was asked to show and answers from scripted replies.
// Posted tasks run when the test calls RunPosted() or PumpMessages().
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/user_interface.h"

namespace vlm::testing {

class RecordingUserInterface : public UserInterface {
 public:
  struct Message {
    std::string text;
    MessageIcon icon;
    int closesAfterSeconds = 0;  // 0: waits for the person
  };

  void ShowMessage(std::string_view text, MessageIcon icon) override;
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

  // Runs posted tasks until none is left; returns how many ran.
  int RunPosted();
  // Waits up to timeoutMs for a task to be posted (by another thread), then runs all posted.
  int WaitAndRunPosted(int timeoutMs);

  std::vector<Message> messages;
  std::vector<std::string> questions;
  std::deque<bool> yesNoReplies;                           // empty: answers no
  std::deque<std::optional<std::string>> passwordReplies;  // empty: cancelled
  int passwordPrompts = 0;
  bool activityVisible = false;
  std::string activityProfile, activityAction, activityStatus;
  std::vector<std::string> statusHistory;
  int activityProgress = 0;

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace vlm::testing
