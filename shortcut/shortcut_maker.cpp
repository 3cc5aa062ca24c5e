/*
 * Writes a freedesktop desktop entry that runs vlm with a profile, in a place chosen by number:
 * the desktop, autostart, start menu or program-group folder, for the user or for all users.
 * FolderForPlace resolves the folder from the XDG variables, user-dirs.dirs and SystemRoot.
 * MakeShortcut creates it and writes the entry through an atomic replace, then fixes the file
 * mode. When an all-users folder is not writable, this program runs again through pkexec with
 * kAllUsersOption, and MakeAllUsersShortcut makes the shortcut with kOwnOnly rights, so it never
 * asks twice. Program-group entries also get a menu merge file and a directory entry that gather
 * them into one submenu.
 */
#include "shortcut/shortcut_maker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/config_store.h"
#include "platform/shell/atomic_file.h"
#include "platform/shell/process.h"
#include "platform/shell/standard_folders.h"

namespace vlm::shortcut {
namespace {

// An unset and an empty variable both give nullopt, so callers may call front() on any value
// returned.
std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// XDG_DESKTOP_DIR="$HOME/..." or an absolute path, the two forms user-dirs.dirs holds.
std::optional<std::string> DesktopFromUserDirs() {
  // When the file cannot be opened, getline fails at once and the result is nullopt. Only the
  // first XDG_DESKTOP_DIR line counts: a malformed one ends the search rather than letting a later
  // line be tried.
  std::ifstream in(shell::JoinPath(shell::UserConfigFolder(), "user-dirs.dirs"));
  const std::string prefix = "XDG_DESKTOP_DIR=";
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) {
      continue;
    }
    std::string value = line.substr(prefix.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
      return std::nullopt;
    }
    // For "$HOME/Desk" the quotes go, substr(5) drops the five characters of "$HOME", and the
    // result is the home folder followed by "/Desk". A relative value gives nullopt.
    value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
      return shell::HomeFolder() + value.substr(5);
    }
    if (!value.empty() && value.front() == '/') {
      return value;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Tries, in order, an absolute XDG_DESKTOP_DIR from the environment, then user-dirs.dirs, then
// ~/Desktop. A relative environment value is ignored.
std::string DesktopFolder() {
  if (auto dir = Env("XDG_DESKTOP_DIR"); dir && dir->front() == '/') {
    return *dir;
  }
  if (auto dir = DesktopFromUserDirs()) {
    return *dir;
  }
  return shell::JoinPath(shell::HomeFolder(), "Desktop");
}

std::string DataHome() {
  if (auto dir = Env("XDG_DATA_HOME"); dir && dir->front() == '/') {
    return *dir;
  }
  return shell::JoinPath(shell::HomeFolder(), ".local/share");
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Empty PATH entries are skipped rather than taken as the current folder. start <= size lets the
// last entry be checked, and start = size + 1 ends the loop. With PATH "/a::/b" only /a/name and
// /b/name are tried.
std::optional<std::string> OnPath(const std::string& name) {
  auto path = Env("PATH");
  if (!path) {
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path->size()) {
    std::size_t end = path->find(':', start);
    if (end == std::string::npos) {
      end = path->size();
    }
    std::string folder = path->substr(start, end - start);
    if (!folder.empty()) {
      std::string candidate = shell::JoinPath(folder, name);
      if (IsExecutableFile(candidate)) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The menu merge file and the folder entry that make the Vellomar submenu; written once, and
// a failure costs only the submenu (the entries then show under their own category).
void AddSubmenu(bool allUsers);

}  // namespace

// Empty when unset, so the all-users folders are the system's own. Any value set is put in front
// of each of them.
std::string SystemRoot() {
  return Env("VLMLINK_SYSTEM_ROOT").value_or("");
}

// An empty folder means no shortcut can go there, and problem says why. kDesktopAllUsers still
// sets allUsers, so MakeAllUsersShortcut accepts it and MakeShortcut then returns its problem.
PlaceFolder FolderForPlace(int place) {
  PlaceFolder result;
  const std::string applications = shell::JoinPath(DataHome(), "applications");
  const std::string systemApplications = SystemRoot() + "/usr/local/share/applications";
  switch (place) {
    case kDesktopUser:
      result.folder = DesktopFolder();
      result.launcher = true;
      break;
    case kDesktopAllUsers:
      result.allUsers = true;
      result.problem =
          "Linux has no desktop shared by all users. Choose \"On desktop for current user\", or "
          "the start menu for all users.";
      break;
    case kStartupUser:
      result.folder = shell::JoinPath(shell::UserConfigFolder(), "autostart");
      break;
    case kStartupAllUsers:
      result.folder = SystemRoot() + "/etc/xdg/autostart";
      result.allUsers = true;
      break;
    case kStartMenuUser:
      result.folder = applications;
      break;
    case kStartMenuAllUsers:
      result.folder = systemApplications;
      result.allUsers = true;
      break;
    case kProgramGroupsUser:
      result.folder = shell::JoinPath(applications, "vellomar");
      break;
    case kProgramGroupsAllUsers:
      result.folder = shell::JoinPath(systemApplications, "vellomar");
      result.allUsers = true;
      break;
    default:
      result.problem = "Unknown place for the shortcut: " + std::to_string(place) + ".";
      break;
  }
  return result;
}

std::string QuoteExecArgument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
    }
    out += c;
    if (c == '%') {
      out += '%';
    }
  }
  out += '"';
  return out;
}

// Escapes by the string rules of desktop entries. A space becomes \s only at the start, where a
// reader would otherwise trim it.
std::string EscapeDesktopValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

// The "--" between the two quoted arguments marks the end of options, so a profile that begins
// with a dash stays an argument.
std::string ExecLine(const std::string& program, const std::string& profile) {
  return EscapeDesktopValue(QuoteExecArgument(program) + " -- " + QuoteExecArgument(profile));
}

std::string DesktopEntry(const std::string& title, const std::string& program,
                         const std::string& profile, bool submenu) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + EscapeDesktopValue(title) + "\n";
  text += "Comment=" + EscapeDesktopValue("Runs the Vellomar profile " + profile) + "\n";
  text += "Icon=vellomar\n";
  text += "Exec=" + ExecLine(program, profile) + "\n";
  text += "Terminal=false\n";
  // Entries of the program groups are gathered into the Vellomar submenu by this category.
  text += submenu ? "Categories=X-Vellomar-Profiles;\n" : "Categories=Graphics;Scanning;\n";
  return text;
}

// '/' and NUL become '_', and leading dots become underscores, so the name is neither hidden nor a
// path. "..a/b" gives "__a_b". A title of only dots, or an empty one, gives "shortcut".
std::string SafeFileName(std::string_view title) {
  std::string out;
  for (char c : title) {
    if (c == '/' || c == '\0') {
      out += '_';
    } else {
      out += c;
    }
  }
  std::size_t dots = out.find_first_not_of('.');
  if (dots == std::string::npos) {
    out.clear();
  } else if (dots > 0) {
    out.replace(0, dots, std::string(dots, '_'));
  }
  if (out.empty()) {
    out = "shortcut";
  }
  // Room for ".desktop" and a temporary suffix within the usual name limit.
  if (out.size() > 200) {
    out.resize(200);
  }
  return out;
}

namespace {

std::optional<std::string> SelfPath() {
  char self[PATH_MAX];
  // readlink writes no terminator, so only the n bytes it returns are used. An error (-1) or an
  // empty result gives nullopt.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    return std::nullopt;
  }
  return std::string(self, static_cast<std::size_t>(n));
}

// Strips only trailing newlines and spaces, which is enough for the one-line messages of the
// elevated run.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

struct Finished {
  int status = -1;  // exit code, -1 when it could not start or did not exit
  std::string output;
};

// Runs a program with standard output and error gathered; standard input stays ours, so that
// pkexec can ask for the password on a terminal when there is no desktop agent.
Finished RunGathering(const std::vector<std::string>& arguments) {
  Finished finished;
  int pipeEnds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except as its new stdout and stderr, which
  // dup2 leaves open.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    return finished;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so arguments[0] must be a full path, as OnPath and SelfPath
  // give.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  // The parent's write end was closed first. Otherwise read would never see end of file, because
  // this process would still hold a writer.
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    return finished;
  }
  char buffer[4096];
  // Reads until end of file, retries after EINTR, and stops at any other error, keeping what was
  // read so far.
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) {
      finished.output.append(buffer, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(pipeEnds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal leaves status at -1, which callers treat like a failure to start.
  if (WIFEXITED(status)) {
    finished.status = WEXITSTATUS(status);
  }
  return finished;
}

// The user may not write an all-users folder: Vlmlink runs again as the administrator's side,
// through pkexec, which asks for the password.
Result AskAdministrator(const std::string& title, const std::string& profile, int place,
                        const PlaceFolder& where, const std::string& rights) {
  Result result;
  auto self = SelfPath();
  auto pkexec = OnPath("pkexec");
  // Without its own path or pkexec, elevation is impossible, and the user gets the plain rights
  // message.
  if (!self || !pkexec) {
    result.message = rights;
    return result;
  }
  Finished run =
      RunGathering({*pkexec, *self, kAllUsersOption, std::to_string(place), "--", title, profile});
  const std::string said = Trimmed(run.output);
  if (run.status == 0) {
    result.ok = true;
    result.message = "Shortcut successfully created";
    // The elevated run reports no path, so it is rebuilt the way MakeShortcut builds it.
    result.path = shell::JoinPath(where.folder, SafeFileName(title) + ".desktop");
  } else if (run.status == 1) {
    // The administrator's side ran and said why it failed.
    result.message = said;
  } else {
    // 126: the password was not given; 127: no permission or nobody to ask.
    result.message = rights + (said.empty() ? "" : "\n(" + said + ")");
  }
  return result;
}

}  // namespace

std::optional<std::string> FindVlm() {
  if (auto self = SelfPath()) {
    // rfind('/') + 1 keeps the trailing slash, so "/opt/x/vlmlink" gives "/opt/x/vlm".
    std::string beside = self->substr(0, self->rfind('/') + 1) + "vlm";
    if (IsExecutableFile(beside)) {
      return beside;
    }
  }
  return OnPath("vlm");
}

namespace {

void WriteIfMissing(const std::string& folder, const std::string& name, const std::string& text,
                    unsigned mode) {
  const std::string path = shell::JoinPath(folder, name);
  // A file that already exists is never rewritten. The folder is 0755 when the file is to be
  // shared (0644), 0700 otherwise. Failures are silent.
  if (::access(path.c_str(), F_OK) == 0 ||
      EnsureDirectoryPath(folder, mode == 0644 ? 0755 : 0700) != 0) {
    return;
  }
  std::string ignored;
  // The atomic store does not create world-readable files, so a shared file gets its mode again
  // afterwards.
  if (shell::ReplaceFileContents(path, text, &ignored, mode) && mode == 0644) {
    ::chmod(path.c_str(), mode);
  }
}

void AddSubmenu(bool allUsers) {
  // Merges into the Applications menu a Vellomar submenu that includes every entry with the
  // X-Vellomar-Profiles category, the one DesktopEntry gives program-group entries.
  const std::string menu =
      "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/menu-spec/1.0/menu.dtd\">\n"
      "<Menu>\n  <Name>Applications</Name>\n  <Menu>\n    <Name>Vellomar</Name>\n"
      "    <Directory>vellomar.directory</Directory>\n"
      "    <Include><Category>X-Vellomar-Profiles</Category></Include>\n  </Menu>\n</Menu>\n";
  const std::string directory = "[Desktop Entry]\nType=Directory\nName=Vellomar\nIcon=vellomar\n";
  const unsigned mode = allUsers ? 0644 : 0600;
  const std::string configRoot = allUsers ? SystemRoot() + "/etc/xdg" : shell::UserConfigFolder();
  const std::string dataRoot = allUsers ? SystemRoot() + "/usr/local/share" : DataHome();
  WriteIfMissing(configRoot + "/menus/applications-merged", "vellomar.menu", menu, mode);
  WriteIfMissing(dataRoot + "/desktop-directories", "vellomar.directory", directory, mode);
}

}  // namespace

Result MakeShortcut(const std::string& title, const std::string& profile, int place,
                    const std::string& vlmProgram, Rights rights) {
  Result result;
  PlaceFolder where = FolderForPlace(place);
  // Covers unknown places and kDesktopAllUsers: the message is FolderForPlace's problem.
  if (where.folder.empty()) {
    result.message = where.problem;
    return result;
  }
  const std::string needsRights = "The shortcut needs administrator rights: you may not write to " +
                                  where.folder + ". Ask your administrator to create it.";
  // Its result is not checked. The usable test below covers both a folder that already existed and
  // one just made.
  EnsureDirectoryPath(where.folder, where.allUsers ? 0755 : 0700);
  const bool usable = IsDirectory(where.folder) && ::access(where.folder.c_str(), W_OK) == 0;
  if (where.allUsers && !usable) {
    // Only a non-root caller that allows asking runs pkexec. The elevated run passes kOwnOnly, so
    // it reports instead of asking again.
    if (rights == Rights::kAskAdministrator && ::geteuid() != 0) {
      return AskAdministrator(title, profile, place, where, needsRights);
    }
    result.message = needsRights;
    return result;
  }
  if (!usable) {
    result.message = "Cannot create the folder " + where.folder + ".";
    return result;
  }
  result.path = shell::JoinPath(where.folder, SafeFileName(title) + ".desktop");
  std::string error;
  // 0755 because a desktop launcher must be executable to start, 0644 so all users can read a
  // shared entry, 0600 for the user's own entries.
  const unsigned mode = where.launcher ? 0755 : where.allUsers ? 0644 : 0600;
  const bool submenu = place == kProgramGroupsUser || place == kProgramGroupsAllUsers;
  if (!shell::ReplaceFileContents(result.path, DesktopEntry(title, vlmProgram, profile, submenu),
                                  &error, mode)) {
    result.message = "The shortcut could not be saved: " + error;
    return result;
  }
  // The store never makes files world-readable, but a menu entry for all users must be, and a
  // launcher on the desktop only starts when it is executable.
  if (where.launcher || where.allUsers) {
    ::chmod(result.path.c_str(), mode);
  }
  if (submenu) {
    AddSubmenu(place == kProgramGroupsAllUsers);
  }
  // Needs gio on PATH and a session bus to talk to. Waiting keeps the attribute step finished
  // before the result returns.
  if (where.launcher && OnPath("gio") && Env("DBUS_SESSION_BUS_ADDRESS")) {
    // GNOME asks before starting an untrusted launcher; nothing is lost when this fails.
    pid_t pid = shell::StartProgram("gio", {"gio", "set", result.path, "metadata::trusted", "true"},
                                    nullptr);
    if (pid > 0) {
      shell::WaitForProgram(pid);
    }
  }
  result.ok = true;
  result.message = "Shortcut successfully created";
  return result;
}

Result MakeRequestedShortcut(const std::string& iniPath) {
  // Readers of vlm.ini take no lock: vlm replaces the file atomically, so this sees its last
  // save whole.
  const std::string title = ReadIniString("Settings", "ShortCutName", "", iniPath);
  const std::string profile = ReadIniString("Settings", "ShortCutProfile", "", iniPath);
  const int place = ReadIniInt("Settings", "ShortCutLocation", 0, iniPath);
  // An empty title is allowed, since SafeFileName then names the file "shortcut". An empty profile
  // is not.
  if (profile.empty()) {
    return Result{false, "No profile was named for the shortcut in " + iniPath + ".", ""};
  }
  auto vlm = FindVlm();
  if (!vlm) {
    return Result{false, "Cannot find the program vlm beside Vlmlink or on PATH.", ""};
  }
  return MakeShortcut(title, profile, place, *vlm);
}

Result MakeAllUsersShortcut(const std::string& title, const std::string& profile, int place) {
  // pkexec lets any argument through once the password is given: only the all-users places,
  // and only the vlm installed beside this program, are made with those rights.
  if (!FolderForPlace(place).allUsers) {
    return Result{false, "Not a place for all users: " + std::to_string(place) + ".", ""};
  }
  if (profile.empty()) {
    return Result{false, "No profile was named for the shortcut.", ""};
  }
  auto self = SelfPath();
  // Only the vlm beside this program counts, never one found on PATH, so the elevated run cannot
  // be pointed at another program.
  std::string vlm = self ? self->substr(0, self->rfind('/') + 1) + "vlm" : "";
  if (!IsExecutableFile(vlm)) {
    return Result{false, "Cannot find the program vlm beside Vlmlink.", ""};
  }
  return MakeShortcut(title, profile, place, vlm, Rights::kOwnOnly);
}

}  // namespace vlm::shortcut
