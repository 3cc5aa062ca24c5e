/*
 * Implements the display-less user interface: messages are reduced to plain lines by PlainLines,
 * printed in display form to err or out and logged as stored, with SecondLine adding a hint after
 * one known message. Tasks posted from any thread wait in a mutex-guarded queue until RunUntil or
 * PumpMessages runs them; status lines join the stored profile and action names and print only
 * when changed.
 */
#include "run/console_user_interface.h"

#include <cstdlib>

#include "core/logs.h"
#include "core/text_format.h"

namespace vlm {

namespace {

constexpr std::string_view kNoScanner = "No TWAIN supported scanner found";

// The second line of a message that says too little on a terminal; empty for none.
std::string SecondLine(std::string_view message) {
  if (message == kNoScanner) {
    const char* config = std::getenv("SANE_CONFIG_DIR");
    // Matches only the exact message text after PlainLines, so a reworded message gets no hint; an
    // unset or empty SANE_CONFIG_DIR is reported as the system's folder.
    return std::string(
               "SANE reports no scanner: `scanimage -L` lists the scanners SANE can "
               "reach, and SANE_CONFIG_DIR chooses the SANE configuration (") +
           (config && *config ? std::string("now ") + config
                              : std::string("not set, so the system's, /etc/sane.d")) +
           ")";
  }
  return {};
}

// Texts made for message boxes may carry CR LF line ends; a terminal wants plain lines.
std::string PlainLines(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    if (c != '\r') {
      plain += c;
    }
  }
  // "Done\r\n\r\n" becomes "Done"; inner line breaks stay.
  while (!plain.empty() && plain.back() == '\n') {
    plain.pop_back();
  }
  return plain;
}

}  // namespace

ConsoleUserInterface::ConsoleUserInterface(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

void ConsoleUserInterface::ShowMessage(std::string_view text, MessageIcon) {
  std::string plain = PlainLines(text);
  // The icon is ignored; the terminal gets display text while the debug log keeps the stored
  // bytes.
  std::fprintf(err_, "Vellomar: %s\n", TextForDisplay(plain).c_str());
  std::fflush(err_);
  WriteDebugLog("Message: " + plain + "\n");
  if (const std::string more = SecondLine(plain); !more.empty()) {
    ShowDetail(more);
  }
}

void ConsoleUserInterface::ShowDetail(std::string_view text) {
  std::string plain = PlainLines(text);
  std::fprintf(err_, "Vellomar: %s\n", TextForDisplay(plain).c_str());
  std::fflush(err_);
  WriteDebugLog("Message: " + plain + "\n");
}

void ConsoleUserInterface::ShowSelfClosingMessage(std::string_view text, int) {
  std::string plain = PlainLines(text);
  // The seconds argument is unused, and the line goes to out without the "Vellomar:" prefix.
  std::fprintf(out_, "%s\n", TextForDisplay(plain).c_str());
  std::fflush(out_);
  WriteDebugLog("Message: " + plain + "\n");
}

bool ConsoleUserInterface::AskYesNo(std::string_view text) {
  std::string plain = PlainLines(text);
  std::fprintf(err_, "Vellomar: %s (nobody can answer here: no)\n", TextForDisplay(plain).c_str());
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
  // Notified after the lock is released, so the woken thread can take the mutex at once.
  posted_.notify_one();
}

bool ConsoleUserInterface::RunQueued() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // The queue is swapped out under the lock and run outside it, so a task may post further tasks
    // without deadlock; those wait for the next call.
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
      // Blocks until something is queued; done() is checked only between batches, so a condition
      // changed by another thread without posting a task is not seen until something is posted.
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
  // An empty status prints nothing and leaves the remembered line as it was.
  if (plain.empty()) {
    return;
  }
  std::string line = profile_ + " - " + action_ + ": " + plain;
  // Progress texts are set again and again while nothing changes.
  if (line == status_) {
    return;
  }
  status_ = line;
  std::fprintf(err_, "%s\n", TextForDisplay(line).c_str());
  std::fflush(err_);
}

void ConsoleUserInterface::SetActivityProgress(int) {}

}  // namespace vlm
