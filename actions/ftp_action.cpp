/*
 * Uploads each output file of a scanned document over FTP. RunFtpAction gets a private temporary
 * folder and hands AssembleDocument a request whose deliver callback is UploadFile, so each
 * assembled file gets a connection of its own. That connection runs through connect (directly or
 * through the action's proxy), login, an optional folder change, the upload with progress, logout
 * and disconnect. Cancel is checked while the client waits, once after login and at each progress
 * call. Every failure that ends an upload goes through Report, except a cancel, which is only
 * logged.
 */
#include "actions/ftp_action.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "actions/document_assembly.h"
#include "core/logs.h"
#include "core/scramble.h"
#include "platform/ftp/ftp_client.h"
#include "platform/shell/temp_files.h"

namespace vlm {

namespace {

// A failure the user must see: the activity window goes, the message box comes, and the debug
// log keeps the same text.
void Report(UserInterface& ui, const std::string& text) {
  ui.ShowActivity(false);
  WriteDebugLog(text + "\n");
  ui.ShowMessage(text, MessageIcon::Warning);
}

// One output file: connect, log in, change folder, upload, log out, disconnect.
int UploadFile(ActionContext& context, const std::string& path) {
  UserInterface& ui = context.ui;
  const ActionRecord& action = context.action;
  // The client's protocol lines go to the debug log.
  ftp::FtpClient client([](const std::string& line) { WriteDebugLog(line + "\n"); });
  // Any nonzero FtpPassive value turns passive mode on.
  client.passive = action.FtpPassive() != 0;
  // Every wait on the server keeps the windows alive and listens for Cancel.
  client.interrupted = [&context] {
    if (context.pumpMessages) {
      context.pumpMessages();
    }
    return context.stopRequested.load() != 0;
  };
  ftp::Proxy proxy;
  int port = FtpPortNumber(action.FtpPort());
  if (action.FtpUseFirewall() != 0) {
    WriteDebugLog("Connect via proxy...\n");
    const int type = action.FtpFirewallType();
    // Firewall types 1 to 4 map straight onto ProxyLogin; any other value, such as 0 or 7, falls
    // back to kSiteCommand.
    proxy.login =
        type >= 1 && type <= 4 ? static_cast<ftp::ProxyLogin>(type) : ftp::ProxyLogin::kSiteCommand;
    proxy.host = action.FtpFirewallAddress();
    proxy.port = FtpPortNumber(action.FtpFirewallPort());
    proxy.user = action.FtpFirewallUserId();
    // Both passwords are kept scrambled in the action and are unscrambled only here, just before
    // use.
    proxy.password = UnscrambleText(action.FtpFirewallPassword());
    // The site's own port plays no part through a proxy.
    port = 0;
  } else {
    WriteDebugLog("Non-proxy connect...\n");
  }
  if (!client.Connect(action.FtpSite(), port, proxy)) {
    Report(ui, client.LastError());
    return 0;
  }
  WriteDebugLog("Connect successful\n");
  // Login failed, so the connection is dropped without a logout.
  if (!client.Login(action.FtpUserId(), UnscrambleText(action.FtpPassword()))) {
    Report(ui, client.LastError());
    client.Disconnect();
    return 0;
  }
  WriteDebugLog("Login successful\n");
  if (context.pumpMessages) {
    context.pumpMessages();
  }
  // A cancel pressed during login stops the upload before any folder change or transfer.
  if (context.stopRequested.load() != 0) {
    WriteDebugLog("The FTP transfer was cancelled\n");
    client.Disconnect();
    return 0;
  }
  const std::string folder = action.FtpInitDir();
  if (!folder.empty()) {
    if (!client.ChangeDirectory(folder)) {
      Report(ui, client.LastError());
      client.Logout();
      client.Disconnect();
      return 0;
    }
    WriteDebugLogFormat("Changed to directory '%s'\n", folder.c_str());
  } else {
    WriteDebugLog("No need to change directory\n");
  }
  // The remote name is the part after the last slash, so "/tmp/x/doc.pdf" goes up as "doc.pdf".
  // With no slash, rfind gives npos, the +1 wraps to 0, and the whole path is used.
  const std::string remoteName = path.substr(path.rfind('/') + 1);
  // Holds the last percent shown, so the progress bar moves only when the whole-number percent
  // changes.
  int shown = 0;
  ui.SetActivityProgress(0);
  const bool sent = client.Upload(path, remoteName, [&](std::size_t done, std::size_t total) {
    if (context.pumpMessages) {
      context.pumpMessages();
    }
    // On cancel, the activity window is hidden and false is returned to the upload.
    if (context.stopRequested.load() != 0) {
      ui.ShowActivity(false);
      return false;
    }
    // An empty file counts as 100% so nothing divides by zero; 512 of 2048 bytes gives 25.
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (percent != shown) {
      shown = percent;
      ui.SetActivityProgress(percent);
    }
    return true;
  });
  if (!sent) {
    ui.SetActivityProgress(-1);
    Report(ui, client.LastError());
    client.Logout();
    client.Disconnect();
    ::unlink(path.c_str());
    return 0;
  }
  WriteDebugLog("File successfully sent\n");
  ui.SetActivityProgress(-1);
  client.Logout();
  WriteDebugLog("Logged out\n");
  client.Disconnect();
  WriteDebugLog("Disconnected\n");
  ::unlink(path.c_str());
  return 1;
}

}  // namespace

// Leading blanks are skipped, then digits are read up to the first other character. " 2121x" gives
// 2121 and "abc" gives 0. "70000" grows to 70000, which is above 65535, so 0 is returned. Checking
// the limit before each multiply keeps the value at most 655359.
int FtpPortNumber(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  long value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535) {
      break;
    }
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? static_cast<int>(value) : 0;
}

// Each output file is uploaded and removed by UploadFile as the assembly delivers it. A missing
// temporary folder ends the action before any file is built.
int RunFtpAction(ActionContext& context, int scanType) {
  UserInterface& ui = context.ui;
  ui.SetActivityStatus("Sending document via FTP");
  WriteDebugLogFormat("Sending document via FTP as type %d\n", context.action.FileType());
  std::string error;
  const std::optional<std::string> folder = shell::PrivateTempFolder(&error);
  if (!folder) {
    Report(ui, "No temporary folder for the FTP upload: " + error);
    return 0;
  }
  AssemblyRequest request;
  request.action = DocumentAction::kFtp;
  request.folder = *folder;
  request.scanType = scanType;
  request.replaceExistingTiff = true;
  request.deliver = [&context](const std::string& path) { return UploadFile(context, path); };
  // Any nonzero assembly result counts as success.
  return AssembleDocument(context, request) != 0 ? 1 : 0;
}

}  // namespace vlm
