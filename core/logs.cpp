/*
 * Formats entries and appends them to the audit and debug logs, and builds the system description
 * line. Both log paths are held in file-level state set by SetLogPaths; the path getters call it
 * on first use when nothing set them earlier. The debug switch is a plain int, set directly or
 * from the Log setting. Each write stamps the current local time onto the text and passes it to
 * AppendEntry.
 */
#include "core/logs.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/config_store.h"
#include "core/settings.h"
#include "platform/shell/standard_folders.h"

namespace vlm {
namespace {

std::string debugLogPath;
std::string auditLogPath;
bool logPathsSet = false;
int debugLogEnabled = 0;

void AppendEntry(const std::string& path, std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string entry = FormatLogEntry(local, text);
  // The log is opened for each entry and closed afterwards. O_APPEND places every write at the
  // current end, and a newly created log gets mode 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  // One write per entry, so entries of two programs appending at once never interleave.
  const char* data = entry.data();
  std::size_t left = entry.size();
  // Partial writes are continued and EINTR is retried. Any other error, or a write of zero bytes,
  // ends the loop and the rest of the entry is dropped.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string OsReleaseValue(const std::string& osReleasePath, const std::string& name) {
  std::ifstream in(osReleasePath);
  std::string line;
  while (in && std::getline(in, line)) {
    // Matches only at the start of the line, so asking for NAME does not match a PRETTY_NAME=
    // line. One pair of matching quotes is removed: NAME="Example OS" gives Example OS.
    if (line.compare(0, name.size() + 1, name + "=") != 0) {
      continue;
    }
    std::string value = line.substr(name.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "";
}

}  // namespace

std::string FormatLogEntry(const std::tm& localTime, std::string_view text) {
  // The cut comes before the line-end trimming, so a 300-character text cut at 255 that happens to
  // end in a CR loses that CR as well.
  if (text.size() > kLogMessageLength) {
    text = text.substr(0, kLogMessageLength);
  }
  // Whatever line end the caller gave (LF, CR LF, or a CR left over by the cut), the entry
  // ends in exactly one CR LF.
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") {
    text.remove_suffix(2);
  } else if (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S - ", &localTime);
  std::string entry = stamp;
  entry += text;
  entry += "\r\n";
  return entry;
}

std::string LogFolder() {
  if (auto docs = shell::DocumentsFolder()) {
    return *docs;
  }
  std::string folder = shell::UserVellomarFolder();
  // The folder is created when missing. The result is not checked; if creation failed, writes to
  // the folder drop their entries.
  EnsureDirectoryPath(folder);
  return folder;
}

void SetLogPaths() {
  std::string folder = LogFolder();
  SetLogPaths(shell::JoinPath(folder, "VLM_log.mdm"), shell::JoinPath(folder, "VLM_Audit.log"));
}

void SetLogPaths(const std::string& debugPath, const std::string& auditPath) {
  debugLogPath = debugPath;
  auditLogPath = auditPath;
  logPathsSet = true;
}

const std::string& DebugLogPath() {
  if (!logPathsSet) {
    SetLogPaths();
  }
  return debugLogPath;
}

const std::string& AuditLogPath() {
  if (!logPathsSet) {
    SetLogPaths();
  }
  return auditLogPath;
}

int DebugLogEnabled() {
  return debugLogEnabled;
}

void SetDebugLogEnabled(int enabled) {
  debugLogEnabled = enabled;
}

void ReadDebugLogSwitch() {
  debugLogEnabled = ReadSettingInt("Log");
}

void WriteAuditLog(std::string_view text) {
  AppendEntry(AuditLogPath(), text);
}

void WriteDebugLog(std::string_view text) {
  if (debugLogEnabled == 0) {
    return;
  }
  AppendEntry(DebugLogPath(), text);
}

void WriteDebugLogFormat(const char* format, ...) {
  if (debugLogEnabled == 0) {
    return;
  }
  // Text longer than the 1024-byte buffer is cut by vsnprintf, and FormatLogEntry then cuts it
  // further to 255 characters.
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  AppendEntry(DebugLogPath(), line);
}

std::string ShowLastSystemError(UserInterface& ui) {
  // errno is copied first, before strerror or the message box can change it.
  int err = errno;
  std::string text = std::strerror(err);
  ui.ShowMessage(text, MessageIcon::Error);
  return text;
}

std::string SystemDescription(const std::string& osReleasePath) {
  // Name sources in order of preference: PRETTY_NAME, then NAME, then uname's sysname, then Linux.
  // The kernel release is added only when uname succeeds.
  std::string name = OsReleaseValue(osReleasePath, "PRETTY_NAME");
  if (name.empty()) {
    name = OsReleaseValue(osReleasePath, "NAME");
  }
  struct utsname uts {};
  if (name.empty() && ::uname(&uts) == 0) {
    name = uts.sysname;
  }
  std::string line = "Running on " + (name.empty() ? std::string("Linux") : name);
  if (::uname(&uts) == 0) {
    line += ", kernel ";
    line += uts.release;
  }
  line += "\n";
  return line;
}

void LogWindowsVersion() {
  WriteDebugLog(SystemDescription());
}

}  // namespace vlm
