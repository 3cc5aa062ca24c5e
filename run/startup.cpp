/*
 * Sets up and shuts down the application. StartUp fixes the ini path, records whether vlm.ini was
 * absent or empty, migrates and repairs stored settings and reads the profile list. StartupStep
 * probes the scanner and, in auto-run, runs the named profile. The constructor's callbacks reach
 * the main window only through hooks_, so every way out passes through EndProgram. Free helpers
 * keep the nine wp.* placement keys and build the console lines for damaged or missing profiles.
 */
#include "run/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/legacy_migration.h"
#include "core/logs.h"
#include "core/placeholders.h"
#include "core/profiles.h"
#include "core/settings.h"
#include "core/text_format.h"
#include "imaging/imaging.h"

namespace vlm {

namespace {

// Storage order of the placement keys; both placement functions index this array 0 to 8, and here
// right comes before top.
constexpr const char* kPlacementKeys[] = {"wp.showCmd",         "wp.ptMinPosition.x",
                                          "wp.ptMinPosition.y", "wp.ptMaxPosition.x",
                                          "wp.ptMaxPosition.y", "wp.left",
                                          "wp.right",           "wp.top",
                                          "wp.bottom"};

// Why vlm.ini cannot be read as it stands; empty when it can (or is not there).
std::string IniFileProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is not a problem here; any other stat failure is reported with the system's
    // reason.
    return errno == ENOENT ? std::string() : path + " cannot be read: " + std::strerror(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return path + " is not a regular file, so it cannot be read";
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxIniFileSize) {
    return path + " is larger than " + std::to_string(kMaxIniFileSize >> 20) +
           " MiB, so it is not read";
  }
  // Opened and closed at once only to learn whether the process may open it for reading; nothing
  // is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return path + " cannot be read: " + std::strerror(errno);
  }
  ::close(fd);
  return {};
}

// 'a', 'b' and 'c', as people read the names.
std::string QuotedNames(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // For {"a","b","c"}: i=1 adds ", " and i=2, the last, adds " and ", giving 'a', 'b' and 'c'.
      // Two names give 'a' and 'b'; an empty list gives "".
      text += i + 1 == names.size() ? " and " : ", ";
    }
    text += "'" + NameForDisplay(names[i]) + "'";
  }
  return text;
}

}  // namespace

std::string JoinCommandLine(std::span<const std::string> words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) {
      text += ' ';
    }
    text += word;
  }
  return text;
}

std::optional<WindowPlacement> ReadWindowPlacement(const std::string& path) {
  IniDocument doc = ReadIniDocument(path);
  int values[9];
  for (int i = 0; i < 9; ++i) {
    std::optional<std::string> text = doc.Get(kSettingsSection, kPlacementKeys[i]);
    if (!text) {
      return std::nullopt;
    }
    // atoi gives 0 for text that is not a number; for showCmd that fails the check below, and
    // other keys simply take 0.
    values[i] = std::atoi(text->c_str());
  }
  // values is in key order (left, right, top, bottom) while WindowPlacement declares left, top,
  // right, bottom, so indices 7 and 6 swap here.
  WindowPlacement p{values[0], values[1], values[2], values[3], values[4],
                    values[5], values[7], values[6], values[8]};
  // Only show states 1 to 3 and a rectangle with positive width and height pass; anything else
  // counts as no stored placement.
  if (p.showCmd < 1 || p.showCmd > 3 || p.right <= p.left || p.bottom <= p.top) {
    return std::nullopt;
  }
  return p;
}

int WriteWindowPlacement(const WindowPlacement& p, const std::string& path) {
  const int values[9] = {p.showCmd, p.minX,  p.minY, p.maxX,  p.maxY,
                         p.left,    p.right, p.top,  p.bottom};
  // All nine keys are set in one update whose callback always accepts, so the result is
  // UpdateIniFile's own.
  return UpdateIniFile(
      [&](IniDocument& doc) {
        for (int i = 0; i < 9; ++i) {
          doc.Set(kSettingsSection, kPlacementKeys[i], std::to_string(values[i]));
        }
        return true;
      },
      path);
}

// Members are built in declaration order, so control_ exists before session_ and pipeline_ take it
// by reference.
Application::Application(UserInterface& ui, std::string commandLine)
    : ui_(ui),
      commandLine_(std::move(commandLine)),
      control_([&ui](std::function<void()> task) { ui.PostToUiThread(std::move(task)); }),
      session_(control_, ui),
      pipeline_(ui, session_, control_) {
  // Every hook below reads hooks_ only when called, so SetMainWindow may come after construction.
  session_.onScanFinished = [this] { pipeline_.FinishRun(); };
  session_.closeMainWindow = [this] { EndProgram(); };
  session_.enableMainWindow = [this](bool enable) {
    if (hooks_.enable) {
      hooks_.enable(enable);
    }
  };
  pipeline_.closeMainWindow = [this] { EndProgram(); };
  pipeline_.enableMainWindow = session_.enableMainWindow;
  pipeline_.hideMainWindow = [this] {
    if (hooks_.hide) {
      hooks_.hide();
    }
  };
  pipeline_.selectedProfile = [this] {
    return hooks_.selectedProfile ? hooks_.selectedProfile() : std::string();
  };
  pipeline_.placeholderValues = [this] { return GatherPlaceholderValues(ui_); };
}

Application::~Application() {
  // Without a placement nothing is saved, and after an explicit ShutDown this does nothing.
  ShutDown(std::nullopt);
}

void Application::SetMainWindow(MainWindowHooks hooks) {
  hooks_ = std::move(hooks);
}

void Application::EndProgram() {
  if (endRequested_) {
    return;
  }
  // Set before the close hook runs, so a call made from within it returns at once.
  endRequested_ = true;
  if (hooks_.close) {
    hooks_.close();
  }
}

void Application::StartUp() {
  SetIniPath(ComputeIniPath());
  struct stat st {};
  // Taken before ReadIniDocument or any migration runs; a stat failure other than ENOENT leaves
  // both flags false, since the zeroed st is not a regular file.
  iniMissingAtStart_ = ::stat(IniPath().c_str(), &st) != 0 && errno == ENOENT;
  iniEmptyAtStart_ = !iniMissingAtStart_ && S_ISREG(st.st_mode) && st.st_size == 0;
  // No wp.showCmd key is taken to mean the old settings have not been migrated.
  if (!ReadIniDocument().Get(kSettingsSection, "wp.showCmd")) {
    MigrateLegacySettings();
  }
  ReadDebugLogSwitch();
  imaging::InitImaging();
  SetLogPaths();
  WriteDebugLog("Vellomar 1.11 - Starting application\r\n");
  // Any command-line text selects auto-run; it becomes a profile name only in StartupStep.
  if (!commandLine_.empty()) {
    WriteDebugLog(FormatText("Should run profile '%s'\n", commandLine_.c_str()));
    autoRunMode_ = true;
  }
  pipeline_.autoRunMode = autoRunMode_;
  session_.autoRunMode = autoRunMode_;
  // The profiles, then the removal of the old storage; it stays while anything in it may not
  // have been taken over yet (an unattended start skips the profiles).
  MigrateLegacyStorage(autoRunMode_);
  RepairActionKeys();
  RefreshProfiles();
}

bool Application::StartupStep() {
  session_.ProbeCurrentScanner();
  if (!autoRunMode_) {
    return true;
  }
  // A name typed in UTF-8 also finds the Windows-1252 name of a vlm.ini written on Windows.
  const std::string profileName = ResolveProfileName(commandLine_);
  pipeline_.state().profileName = profileName;
  if (hooks_.explain) {
    // Unattended, a damaged record must not pass for a run: it would end without a word, or run
    // the other actions and leave the damaged one out.
    if (const std::string damaged = DamagedRecordsOf(profileName); !damaged.empty()) {
      hooks_.explain(damaged);
      // Ending is queued to the user-interface thread, so it happens after this step has returned
      // false.
      ui_.PostToUiThread([this] { EndProgram(); });
      return false;
    }
  }
  pipeline_.RunProfile();
  // Only a run that ended before its actions and left the pipeline idle gets this line;
  // WhyNotFound returns nothing when the profile exists.
  if (hooks_.explain && !pipeline_.running() && pipeline_.lastOutcome() == RunOutcome::kNotRun) {
    if (const std::string why = WhyNotFound(profileName); !why.empty()) {
      hooks_.explain(why);
    }
  }
  if (!pipeline_.running()) {
    // Some ways of giving up leave the window open; hidden, it would keep the program alive
    // with nobody able to end it.
    ui_.PostToUiThread([this] { EndProgram(); });
  }
  return false;
}

void Application::ShutDown(const std::optional<WindowPlacement>& placement) {
  if (shutDown_) {
    return;
  }
  shutDown_ = true;
  WriteDebugLog("Stop\r\n");
  // Auto-run never saves a placement, so an unattended run leaves the interactive window's
  // position as it was.
  if (!autoRunMode_ && placement) {
    WriteWindowPlacement(*placement);
  }
}

std::string Application::DamagedRecordsOf(const std::string& profileName) const {
  const std::string shown = "'" + NameForDisplay(profileName) + "'";
  if (!ReadIniDocument().Get(kProfilesSection, profileName)) {
    return {};  // not there at all: the run says so
  }
  if (!ReadProfile(profileName)) {
    return "The stored record of profile " + shown + " in " + IniPath() +
           " is damaged (it does not read as a profile record), so the profile cannot run";
  }
  const std::vector<std::string> damaged = DamagedActionKeys(profileName);
  if (damaged.empty()) {
    return {};
  }
  // With one damaged key 'x' this reads "The action record 'x' in <path> is damaged ..."; with
  // two, "The action records 'x' and 'y' ... are damaged ...".
  return std::string(damaged.size() == 1 ? "The action record " : "The action records ") +
         QuotedNames(damaged) + " in " + IniPath() + (damaged.size() == 1 ? " is" : " are") +
         " damaged (not a whole action record), so profile " + shown +
         " does not run until the action is removed or made again";
}

std::string Application::WhyNotFound(const std::string& profileName) const {
  const std::string& path = IniPath();
  if (const std::string problem = IniFileProblem(path); !problem.empty()) {
    return problem + "; no profile can be found in it";
  }
  if (ReadIniDocument().Get(kProfilesSection, profileName)) {
    return {};  // there, without actions: the message said so
  }
  const std::string missing = "There is no profile '" + NameForDisplay(profileName) + "'";
  const std::vector<std::string> names = ListProfiles();
  // From most to least specific: existing profiles are listed, otherwise the file's state at start
  // tells absent, empty or merely without profiles.
  if (!names.empty()) {
    return missing + " in " + path + "; its profiles are " + QuotedNames(names);
  }
  if (iniMissingAtStart_) {
    return missing + ": " + path + " did not exist before this start, so no profiles are defined";
  }
  if (iniEmptyAtStart_) {
    return missing + ": " + path + " was empty (0 bytes), so no profiles are defined";
  }
  return missing + ": " + path + " defines no profiles";
}

void Application::StopOnSignal(int signal) {
  WriteDebugLog(FormatText("Signal %d: stopping\n", signal));
  // During a run, stopping is left to the pipeline through Abandon; an idle program ends at once.
  if (pipeline_.running()) {
    ui_.SetActivityStatus("Stopping: the program was asked to end");
    pipeline_.Abandon();
  } else {
    EndProgram();
  }
}

const std::vector<std::string>& Application::RefreshProfiles() {
  profiles_ = ListProfiles();
  return profiles_;
}

}  // namespace vlm
