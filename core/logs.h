// The audit log (always written) and the debug log (written while switched on), both
// append-only text in the user's documents folder.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "core/user_interface.h"

namespace vlm {

inline constexpr std::size_t kLogMessageLength = 255;

// "MM/DD/YY HH:MM:SS - text" ended by exactly one CR LF, the text cut to 255 characters.
std::string FormatLogEntry(const std::tm& localTime, std::string_view text);

// Both paths are fixed at start-up; computed from the documents folder on first use otherwise.
void SetLogPaths();
void SetLogPaths(const std::string& debugPath, const std::string& auditPath);
const std::string& DebugLogPath();
const std::string& AuditLogPath();
// The documents folder, else Vellomar's folder in the user's configuration folder.
std::string LogFolder();

int DebugLogEnabled();
void SetDebugLogEnabled(int enabled);
// Takes the switch from Settings/Log of vlm.ini.
void ReadDebugLogSwitch();

// Each call appends one entry and closes the file again; a log that cannot be opened drops
// the entry without complaint.
void WriteAuditLog(std::string_view text);
void WriteDebugLog(std::string_view text);
// printf-style; an entry longer than 1023 characters is cut there.
void WriteDebugLogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Shows the text of the calling thread's last system error (errno) in an error message box and
// returns it.
std::string ShowLastSystemError(UserInterface& ui);

// "Running on <distribution>, kernel <release>\n", from os-release and uname.
std::string SystemDescription(const std::string& osReleasePath = "/etc/os-release");
void LogWindowsVersion();

}  // namespace vlm
