// Start-up and shutdown of vlm, and the one object that holds the state the whole process
// shares: the scanner control, the scan session, the run pipeline, AutoRunMode and the current
// scanner name. The windows (or the console) sit on top and lend what only they can do through
// MainWindowHooks.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "core/user_interface.h"
#include "platform/scanner/scanner_control.h"
#include "run/run_pipeline.h"
#include "scan/scan_session.h"

namespace vlm {

// The words after the program name joined by single blanks, taken literally otherwise:
// `vlm Daily scan` and `vlm "Daily scan"` name the same profile.
std::string JoinCommandLine(std::span<const std::string> words);

// The main window's placement as it is kept in Settings (the wp.* keys).
struct WindowPlacement {
  int showCmd = 1;  // 1 normal, 2 minimised, 3 maximised
  int minX = -1, minY = -1, maxX = -1, maxY = -1;
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The placement a window left at its last exit; nothing when none was written by a window
// (a new file carries default keys with show state 5) or the stored one is unusable.
std::optional<WindowPlacement> ReadWindowPlacement(const std::string& path = IniPath());
// The nine keys in their order, in one save. Non-zero for success.
int WriteWindowPlacement(const WindowPlacement& placement, const std::string& path = IniPath());

// What the main window (or the console standing in for it) does for the core.
struct MainWindowHooks {
  std::function<std::string()> selectedProfile;  // the list's selection, for interactive runs
  std::function<void()> hide;
  std::function<void()> close;  // ends the program
  std::function<void(bool)> enable;
  // Console runs only: prints a line that says what a message does not (why a named profile
  // cannot be found), or what a run that ends without a message would leave unsaid (a damaged
  // record). Windows show no such lines.
  std::function<void(const std::string&)> explain;
};

class Application {
 public:
  // commandLine is the text after the program name (see JoinCommandLine).
  Application(UserInterface& ui, std::string commandLine);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void SetMainWindow(MainWindowHooks hooks);

  // Everything before the main window can be shown: the ini file and its migration, the logs,
  // AutoRunMode, key repair and the profile list.
  void StartUp();
  // The step once the window exists: probe the current scanner, then, in auto-run, run the
  // profile named on the command line. True when the main window should be shown.
  bool StartupStep();
  // At the main window's end. placement is the window's own; it is kept only in interactive
  // runs. Runs once; later calls do nothing.
  void ShutDown(const std::optional<WindowPlacement>& placement);

  // The process is asked to end (SIGINT, SIGTERM, SIGHUP): a run in progress is stopped as by
  // Cancel and no further action starts; without a run the program ends.
  void StopOnSignal(int signal);

  // Reads the profile list again, sorted as the main window shows it.
  const std::vector<std::string>& RefreshProfiles();
  const std::vector<std::string>& profiles() const { return profiles_; }

  UserInterface& ui() { return ui_; }
  scanner::ScannerControl& control() { return control_; }
  ScanSession& session() { return session_; }
  RunPipeline& pipeline() { return pipeline_; }
  bool autoRunMode() const { return autoRunMode_; }
  const std::string& commandLine() const { return commandLine_; }
  const std::string& currentScannerName() const { return session_.currentScannerName(); }
  // True once the program was asked to end (a finished auto-run, a run that could not start).
  bool endRequested() const { return endRequested_; }

 private:
  // Every path that ends the program goes through here, so the window is closed once.
  void EndProgram();
  // The explain hook's lines for an auto-run: before it, why the profile's records keep it from
  // running; after a run that ended before its actions, why the profile was not found.
  std::string DamagedRecordsOf(const std::string& profileName) const;
  std::string WhyNotFound(const std::string& profileName) const;

  UserInterface& ui_;
  std::string commandLine_;
  bool autoRunMode_ = false;
  scanner::ScannerControl control_;
  ScanSession session_;
  RunPipeline pipeline_;
  MainWindowHooks hooks_;
  std::vector<std::string> profiles_;
  bool endRequested_ = false;
  bool shutDown_ = false;
  // vlm.ini before start-up wrote its default settings into it.
  bool iniMissingAtStart_ = false;
  bool iniEmptyAtStart_ = false;
};

}  // namespace vlm
