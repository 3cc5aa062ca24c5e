#include "run/console_user_interface.h"

#include "core/logs.h"

namespace vlm {

namespace {

// Texts made for message boxes may carry CR LF line ends; a terminal wants plain lines.
std::string PlainLines(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    if (c != '\r') {
      plain += c;
    }
  }
  while (!plain.empty() && plain.back() == '\n') {
    plain.pop_back();
  }
  return plain;
}

}  // namespace

ConsoleUserInterface::ConsoleUserInterface(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

void ConsoleUserInterface::ShowMessage(std::string_view text, MessageIcon) {
  std::string plain = PlainLines(text);
  std::fprintf(err_, "Vellomar: %s\n", plain.c_str());
  std::fflush(err_);
  WriteDebugLog("Message: " + plain + "\n");
}

void ConsoleUserInterface::ShowSelfClosingMessage(std::string_view text, int) {
  std::string plain = PlainLines(text);
  std::fprintf(out_, "%s\n", plain.c_str());
  std::fflush(out_);
  WriteDebugLog("Message: " + plain + "\n");
}

bool ConsoleUserInterface::AskYesNo(std::string_view text) {
  std::string plain = PlainLines(text);
  std::fprintf(err_, "Vellomar: %s (nobody can answer here: no)\n", plain.c_str());
  std::fflush(err_);
  WriteDebugLog("Question answered no without a display: " + plain + "\n");
  return false;
}

std::optional<std::string> ConsoleUserInterface::AskPassword() {
  std::fprintf(err_, "Vellomar: the access password cannot be asked for without a display\n");
  std::fflush(err_);
  return std::nullopt;
}

void ConsoleUserInterface::PostToUiThread(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  posted_.notify_one();
}

bool ConsoleUserInterface::RunQueued() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  for (auto& task : batch) {
    task();
  }
  return !batch.empty();
}

void ConsoleUserInterface::PumpMessages() {
  RunQueued();
}

void ConsoleUserInterface::RunUntil(const std::function<bool()>& done) {
  while (!done()) {
    {
      std::unique_lock lock(mutex_);
      posted_.wait(lock, [this] { return !queue_.empty(); });
    }
    RunQueued();
  }
}

void ConsoleUserInterface::ShowActivity(bool) {}

void ConsoleUserInterface::SetActivityProfile(std::string_view text) {
  profile_ = text;
}

void ConsoleUserInterface::SetActivityAction(std::string_view text) {
  action_ = text;
}

void ConsoleUserInterface::SetActivityStatus(std::string_view text) {
  std::string plain = PlainLines(text);
  if (plain.empty()) {
    return;
  }
  std::string line = profile_ + " - " + action_ + ": " + plain;
  // Progress texts are set again and again while nothing changes.
  if (line == status_) {
    return;
  }
  status_ = line;
  std::fprintf(err_, "%s\n", line.c_str());
  std::fflush(err_);
}

void ConsoleUserInterface::SetActivityProgress(int) {}

}  // namespace vlm
