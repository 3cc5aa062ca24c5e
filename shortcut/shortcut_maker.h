// Vlmlink's work: the places a shortcut can go, the freedesktop Desktop Entry that runs a
// profile, and the request that vlm leaves in vlm.ini.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vlm::shortcut {

// The stored place numbers (ShortCutLocation).
enum Place : int {
  kDesktopUser = 0,
  kDesktopAllUsers = 25,
  kStartupUser = 7,
  kStartupAllUsers = 24,
  kStartMenuUser = 11,
  kStartMenuAllUsers = 22,
  kProgramGroupsUser = 2,
  kProgramGroupsAllUsers = 23,
};

// Prefix of the all-users folders, $VLMLINK_SYSTEM_ROOT when set (tests, staged installs).
std::string SystemRoot();

struct PlaceFolder {
  std::string folder;  // empty when the place has no folder here
  bool allUsers = false;
  bool launcher = false;  // a desktop, where the file must be executable to start
  std::string problem;    // why there is no folder
};
PlaceFolder FolderForPlace(int place);

// Quotes one Exec argument by the Desktop Entry rules, before the string-value escapes.
std::string QuoteExecArgument(std::string_view argument);
// Escapes a string value (backslash, line breaks, tab, a leading blank).
std::string EscapeDesktopValue(std::string_view value);
// The Exec value as it stands in the file.
std::string ExecLine(const std::string& program, const std::string& profile);
// The whole Desktop Entry.
std::string DesktopEntry(const std::string& title, const std::string& program,
                         const std::string& profile, bool submenu = false);
// The title made fit for a file name: no slash or NUL, no leading dot, not empty.
std::string SafeFileName(std::string_view title);

// vlm beside the running program, else vlm on PATH; nothing when neither is found.
std::optional<std::string> FindVlm();

// The option that makes Vlmlink the administrator's side of an all-users shortcut:
// Vlmlink --all-users <place> -- <title> <profile>, run through pkexec.
inline constexpr const char* kAllUsersOption = "--all-users";

struct Result {
  bool ok = false;
  std::string message;  // what to tell the user
  std::string path;     // the file written
};
// What to do about an all-users place the user may not write.
enum class Rights {
  kAskAdministrator,  // run Vlmlink --all-users through pkexec
  kOwnOnly,           // only what this process may do (the side pkexec started)
};
// Writes the shortcut for one request.
Result MakeShortcut(const std::string& title, const std::string& profile, int place,
                    const std::string& vlmProgram, Rights rights = Rights::kAskAdministrator);
// Reads the request from vlm.ini and makes the shortcut.
Result MakeRequestedShortcut(const std::string& iniPath);
// The administrator's side: an all-users place only, with the vlm beside this program.
Result MakeAllUsersShortcut(const std::string& title, const std::string& profile, int place);

}  // namespace vlm::shortcut
