/*
 * Records every call the code under test makes on the user interface in public fields, and answers
 * questions from queues the test fills beforehand. Tasks posted from any thread are queued under a
 * mutex. They run only on the thread that calls RunPosted, PumpMessages or WaitAndRunPosted.
 */
#include "tests/support/recording_user_interface.h"

#include <chrono>
#include <thread>

namespace vlm::testing {

void RecordingUserInterface::ShowMessage(std::string_view text, MessageIcon icon) {
  messages.push_back({std::string(text), icon, 0});
}

void RecordingUserInterface::ShowSelfClosingMessage(std::string_view text, int seconds) {
  messages.push_back({std::string(text), MessageIcon::None, seconds});
}

// The question is recorded before a reply is taken, so questions also lists those answered by
// default.
bool RecordingUserInterface::AskYesNo(std::string_view text) {
  questions.emplace_back(text);
  if (yesNoReplies.empty()) {
    return false;
  }
  bool reply = yesNoReplies.front();
  yesNoReplies.pop_front();
  return reply;
}

std::optional<std::string> RecordingUserInterface::AskPassword() {
  // Counted even when no reply is queued.
  ++passwordPrompts;
  if (passwordReplies.empty()) {
    return std::nullopt;
  }
  auto reply = passwordReplies.front();
  passwordReplies.pop_front();
  return reply;
}

void RecordingUserInterface::PumpMessages() {
  RunPosted();
}

void RecordingUserInterface::PostToUiThread(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(task));
}

void RecordingUserInterface::ShowActivity(bool visible) {
  activityVisible = visible;
}
void RecordingUserInterface::SetActivityProfile(std::string_view text) {
  activityProfile = text;
}
void RecordingUserInterface::SetActivityAction(std::string_view text) {
  activityAction = text;
}
void RecordingUserInterface::SetActivityStatus(std::string_view text) {
  activityStatus = text;
  statusHistory.emplace_back(text);
}
void RecordingUserInterface::SetActivityProgress(int percent) {
  activityProgress = percent;
}

// Each task is taken out under the lock and run after the lock is released, so a task may post
// further tasks. Those run in the same call, and all of them are counted.
int RecordingUserInterface::RunPosted() {
  int ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) {
        return ran;
      }
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    ++ran;
  }
}

// Polls every 2 ms and returns 0 when the deadline passes with nothing posted. Otherwise it runs
// everything posted by then, and everything posted while those tasks run.
int RecordingUserInterface::WaitAndRunPosted(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!posted_.empty()) {
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return RunPosted();
}

}  // namespace vlm::testing
