/*
 * Builds a MIME message, writes it to a file in the private temporary folder and sends that file
 * over SMTP, for three callers. RunEmailAction fills the headers and body with placeholder values,
 * lets AssembleDocument hand each finished output file to a delivery step that attaches and then
 * deletes it, exports the message, and passes it to Deliver. SendTestEmail and
 * SendConfirmationEmail skip assembly and send a short body from and to a single address. Deliver
 * connects, logs in only when the server offers authentication, and sends. FileRemover deletes the
 * exported file on every return path, and Feature picks the debug lines, icons and progress
 * display for each caller.
 */
#include "actions/email_action.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "actions/document_assembly.h"
#include "core/logs.h"
#include "core/scramble.h"
#include "core/settings.h"
#include "core/text_format.h"
#include "platform/mail/mime_message.h"
#include "platform/mail/smtp_client.h"
#include "platform/shell/temp_files.h"

namespace vlm {

namespace {

// These are the length limits passed to ExpandPlaceholders for the expanded subject and the
// expanded body.
constexpr std::size_t kSubjectBuffer = 260;
constexpr std::size_t kMessageBuffer = 1040;
constexpr char kNeedsLogin[] =
    "SMTP server requires authentication, but you did not specify a user-id and password for "
    "this server!";

// kAction alone gets a progress display, kTest leaves out most progress lines and warns on a
// missing login, and kConfirmation leaves out the "Trying to connect" line.
enum class Feature { kAction, kTest, kConfirmation };

// A failure the user must see: the activity window goes, the message box comes, and the debug
// log keeps the same text.
void Report(UserInterface& ui, const std::string& text, MessageIcon icon) {
  ui.ShowActivity(false);
  WriteDebugLog(text + "\n");
  ui.ShowMessage(text, icon);
}

// Removes the exported message file whichever way the send ends.
struct FileRemover {
  std::string path;
  ~FileRemover() {
    // An empty path means no message file was made, so there is nothing to unlink.
    if (!path.empty()) {
      ::unlink(path.c_str());
    }
  }
};

// pump and stop are references to the caller's objects, so those objects must outlive the Deliver
// call. port starts at 25 but is always overwritten by CheckPort before Deliver runs.
struct Delivery {
  Delivery(Feature f, UserInterface& u, const std::function<void()>& p, const std::atomic<int>& s)
      : feature(f), ui(u), pump(p), stop(s) {}
  Feature feature;
  UserInterface& ui;
  const std::function<void()>& pump;
  const std::atomic<int>& stop;
  std::string server;
  int port = 25;
  std::string userId, password, from;
  std::vector<std::string> recipients;
  std::string toText;  // as the user wrote it, for the failure message
  std::string messagePath;
};

// Connects, logs in when the server asks for it and sends the exported message.
int Deliver(Delivery& d) {
  if (d.feature != Feature::kTest) {
    WriteDebugLogFormat("SMTP server %s, port %d\n", d.server.c_str(), d.port);
  }
  if (d.feature != Feature::kConfirmation) {
    WriteDebugLog("Trying to connect to SMTP server\n");
  }
  // This is checked before any client is built, so an empty server never reaches Connect.
  if (d.server.empty()) {
    Report(d.ui, "No SMTP server is set for sending e-mail", MessageIcon::Warning);
    return 0;
  }
  mail::SmtpClient client([](const std::string& line) { WriteDebugLog(line + "\n"); });
  // Every wait on the server keeps the windows alive and listens for Cancel.
  client.interrupted = [&d] {
    if (d.pump) {
      d.pump();
    }
    return d.stop.load() != 0;
  };
  if (!client.Connect(d.server, d.port)) {
    Report(d.ui, client.LastError(), MessageIcon::Warning);
    return 0;
  }
  if (d.feature != Feature::kTest) {
    WriteDebugLog("SmtpConnect successful\n");
  }
  // A server that does not advertise authentication gets no login, and any user-id given is
  // ignored.
  if (client.extensions() & mail::kSmtpAuth) {
    if (d.userId.empty()) {
      // Only the test shows this with a warning icon.
      Report(d.ui, kNeedsLogin,
             d.feature == Feature::kTest ? MessageIcon::Warning : MessageIcon::None);
      client.Disconnect();
      return 0;
    }
    if (!client.Authenticate(d.userId, d.password)) {
      Report(d.ui, client.LastError(), MessageIcon::Warning);
      client.Disconnect();
      return 0;
    }
    WriteDebugLog("SmtpAuthenticateUser successful\n");
  }
  if (d.feature != Feature::kTest) {
    WriteDebugLog("Now trying SmtpSendMessage\n");
  }
  std::function<bool(std::size_t, std::size_t)> progress;
  // shown is only used by the progress callback. Starting it at 0 after showing 0 means the first
  // update repaints only once the percentage moves.
  int shown = -1;
  if (d.feature == Feature::kAction) {
    d.ui.SetActivityProgress(0);
    shown = 0;
    progress = [&](std::size_t sent, std::size_t total) {
      if (d.pump) {
        d.pump();
      }
      if (d.stop.load() != 0) {
        return false;
      }
      // An empty message counts as 100 so the division is never by zero. For example, 512 of 2048
      // bytes sent gives 25. Returning false above stops the send.
      const int percent = total == 0 ? 100 : static_cast<int>(sent * 100 / total);
      if (percent != shown) {
        shown = percent;
        d.ui.SetActivityProgress(percent);
      }
      return true;
    };
  }
  const bool sent = client.SendMessage(d.from, d.recipients, d.messagePath, progress);
  if (d.feature == Feature::kAction) {
    // The progress display is reset here whether or not the send succeeded.
    d.ui.SetActivityProgress(-1);
  }
  if (!sent) {
    const std::string text = d.feature == Feature::kTest
                                 ? FormatText("%s %s: %s", "Unable to deliver email message to",
                                              d.toText.c_str(), client.LastError().c_str())
                                 : FormatText("Unable to deliver message to %s: %s",
                                              d.toText.c_str(), client.LastError().c_str());
    // The connection is closed before the message box comes up.
    client.Disconnect();
    Report(d.ui, text, MessageIcon::Warning);
    return 0;
  }
  if (d.feature != Feature::kTest) {
    WriteDebugLog("SmtpSendMessage successful\n");
  }
  client.Disconnect();
  if (d.feature != Feature::kTest) {
    WriteDebugLog("SmtpDisconnect successful\n");
  }
  return 1;
}

// The message file in the private temporary folder; empty after reporting why not.
std::string MessageFile(UserInterface& ui, const char* prefix, bool report) {
  // When report is false, a failure is only logged and the activity window hidden, with no message
  // box.
  std::string error;
  std::optional<std::string> folder = shell::PrivateTempFolder(&error);
  std::optional<std::string> path;
  if (folder) {
    path = shell::MakeTempFileName(*folder, prefix);
    if (!path) {
      // errno is read as the failed MakeTempFileName call left it.
      error = std::string("cannot create a file in ") + *folder + ": " + std::strerror(errno);
    }
  }
  if (!path) {
    const std::string text = "No temporary file for the e-mail message: " + error;
    if (report) {
      Report(ui, text, MessageIcon::Warning);
    } else {
      ui.ShowActivity(false);
      WriteDebugLog(text + "\n");
    }
    return {};
  }
  return *path;
}

std::string BodyWithAddress(const char* text) {
  return std::string(text) + " (" + kMakerWebAddress + ")";
}

bool SetHeaders(mail::MimeMessage& message, UserInterface& ui, const std::string& from,
                const std::string& to, const std::string& subject) {
  std::string error;
  // The headers are set in order and the first failure stops the chain, so error holds that
  // header's reason.
  if (!message.SetHeader("From", from, error) || !message.SetHeader("To", to, error) ||
      !message.SetHeader("Subject", subject, error)) {
    Report(ui, error + "; nothing was sent", MessageIcon::Warning);
    return false;
  }
  return true;
}

bool ExportMessage(const mail::MimeMessage& message, UserInterface& ui, const std::string& path) {
  std::string error;
  if (!message.Export(path, error)) {
    Report(ui, "Unable to create message: " + error, MessageIcon::Warning);
    return false;
  }
  return true;
}

bool CheckPort(UserInterface& ui, const std::string& text, int& port) {
  // SmtpPortNumber gives 0 for any text that is not a valid port, and 25 for blank text.
  port = SmtpPortNumber(text);
  if (port == 0) {
    Report(ui, "The SMTP port \"" + text + "\" is not a number from 1 to 65535",
           MessageIcon::Warning);
    return false;
  }
  return true;
}

}  // namespace

// The text is trimmed at both ends and must then be digits only. For example, " 587 " gives 587,
// "+25" gives 0, "0" gives 0 and "70000" gives 0.
int SmtpPortNumber(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return 25;
  }
  long value = 0;
  for (char c : text) {
    // value is tested before the next digit is added, so it never goes above 655359 and cannot
    // overflow.
    if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535) {
      return 0;
    }
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535 ? static_cast<int>(value) : 0;
}

int RunEmailAction(ActionContext& context, int scanType, const PlaceholderValues& values) {
  UserInterface& ui = context.ui;
  const ActionRecord& action = context.action;
  ui.SetActivityStatus("Sending document via e-mail, please wait...");
  WriteDebugLogFormat("Sending document via e-mail as type %d\n", action.FileType());
  // FileRemover deletes the message file on every return below, including failures.
  FileRemover messageFile{MessageFile(ui, "VLM", true)};
  if (messageFile.path.empty()) {
    return 0;
  }
  // The output documents are assembled in the same private folder as the message file.
  const std::string folder = messageFile.path.substr(0, messageFile.path.rfind('/'));

  WriteDebugLog("Creating email message\n");
  WriteDebugLog("MimeInitialize successful\n");
  mail::MimeMessage message;
  WriteDebugLog("MimeCreateMessage successful\n");
  const std::string subject = ExpandPlaceholders(action.MailSubject(), values, kSubjectBuffer);
  if (!SetHeaders(message, ui, action.MailFrom(), action.MailTo(), subject)) {
    return 0;
  }
  message.SetBody(ExpandPlaceholders(action.MailMessage(), values, kMessageBuffer));

  AssemblyRequest request;
  request.action = DocumentAction::kEmail;
  request.folder = folder;
  request.scanType = scanType;
  // A multi-page TIFF left in this folder with the same name is removed first instead of being
  // appended to.
  request.replaceExistingTiff = true;
  // Each output file is unlinked right after AttachFile, whether or not attaching succeeded.
  // Returning 0 makes AssembleDocument stop at that file.
  request.deliver = [&](const std::string& path) {
    std::string error;
    const bool attached = message.AttachFile(path, error);
    ::unlink(path.c_str());
    if (!attached) {
      WriteDebugLog(error + "\n");
      Report(ui, "Unable to attach file", MessageIcon::None);
      return 0;
    }
    return 1;
  };
  if (AssembleDocument(context, request) == 0) {
    return 0;
  }
  // The message is exported only after every attachment has been added.
  if (!ExportMessage(message, ui, messageFile.path)) {
    return 0;
  }
  WriteDebugLog("SmtpInitialize successful\n");
  Delivery delivery(Feature::kAction, ui, context.pumpMessages, context.stopRequested);
  if (!CheckPort(ui, action.SmtpPort(), delivery.port)) {
    return 0;
  }
  delivery.server = action.SmtpServer();
  delivery.userId = action.SmtpUserId();
  // The action stores the password scrambled. The test takes it in plain text and the confirmation
  // reads it as a setting secret.
  delivery.password = UnscrambleText(action.SmtpPassword());
  delivery.from = action.MailFrom();
  delivery.toText = action.MailTo();
  // toText keeps the user's own wording for the failure message, while recipients holds the split
  // addresses.
  delivery.recipients = mail::SplitRecipients(delivery.toText);
  delivery.messagePath = messageFile.path;
  return Deliver(delivery);
}

int SendTestEmail(const TestEmailValues& values, UserInterface& ui,
                  const std::function<void()>& pumpMessages,
                  const std::atomic<int>& stopRequested) {
  WriteDebugLog("Sending test email\n");
  ui.SetActivityStatus("Sending test e-mail, please wait ...");
  // The test shows the activity window itself and hides it again on every path.
  ui.ShowActivity(true);
  if (pumpMessages) {
    pumpMessages();
  }
  WriteDebugLog("Main window disabled\n");
  int result = 0;
  {
    FileRemover messageFile{MessageFile(ui, "msg", true)};
    if (!messageFile.path.empty()) {
      WriteDebugLog("Creating message\n");
      mail::MimeMessage message;
      message.SetBody(BodyWithAddress("Test e-mail sent by Vellomar"));
      Delivery delivery(Feature::kTest, ui, pumpMessages, stopRequested);
      // Each step reports its own failure, and a false result skips the send so result stays 0.
      if (SetHeaders(message, ui, values.address, values.address, "Test e-mail") &&
          ExportMessage(message, ui, messageFile.path) &&
          CheckPort(ui, values.port, delivery.port)) {
        delivery.server = values.server;
        delivery.userId = values.userId;
        delivery.password = values.password;
        delivery.from = values.address;
        delivery.toText = values.address;
        delivery.recipients = {values.address};
        delivery.messagePath = messageFile.path;
        result = Deliver(delivery);
      }
    }
  }
  ui.ShowActivity(false);
  return result;
}

int SendConfirmationEmail(std::string_view text, UserInterface& ui,
                          const std::function<void()>& pumpMessages,
                          const std::atomic<int>& stopRequested) {
  // tm_mon counts from 0, hence the +1, and tm_year % 100 gives a two-digit year.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string subject = FormatText(
      "%s on %s at %s", std::string(text).c_str(),
      FormatText("%02d/%02d/%02d", local.tm_mon + 1, local.tm_mday, local.tm_year % 100).c_str(),
      FormatText("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec).c_str());
  const std::string address = ReadSettingString("SMTP Email address");
  // This failure is only logged, never shown in a box, because the run's result does not depend on
  // the confirmation.
  FileRemover messageFile{MessageFile(ui, "msg", false)};
  if (messageFile.path.empty()) {
    return 0;
  }
  WriteDebugLog("Creating confirmation email message\n");
  mail::MimeMessage message;
  if (!SetHeaders(message, ui, address, address, subject)) {
    return 0;
  }
  message.SetBody(BodyWithAddress("E-mail sent by Brisfeld"));
  if (!ExportMessage(message, ui, messageFile.path)) {
    return 0;
  }
  Delivery delivery(Feature::kConfirmation, ui, pumpMessages, stopRequested);
  if (!CheckPort(ui, ReadSettingString("SMTP Port"), delivery.port)) {
    return 0;
  }
  delivery.server = ReadSettingString("SMTP Server");
  delivery.userId = ReadSettingString("SMTP User-id");
  delivery.password = ReadSettingSecret("SMTP Password");
  delivery.from = address;
  delivery.toText = address;
  delivery.recipients = {address};
  delivery.messagePath = messageFile.path;
  return Deliver(delivery);
}

}  // namespace vlm
