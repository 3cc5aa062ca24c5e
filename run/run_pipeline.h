// Running a profile: scan its pages, then perform each of its actions in stored order on the
// scanned document, then clean up and confirm. Event-driven on the user-interface thread:
// RunProfile returns once the acquisition has started; the scan-finished message then calls
// FinishRun, which runs the actions.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "core/action_context.h"
#include "core/action_record.h"
#include "core/placeholders.h"
#include "core/profile_record.h"
#include "core/user_interface.h"

namespace vlm {

class ScanSession;
namespace scanner {
class ScannerControl;
}

// The state of one run, valid from RunProfile to the end of FinishRun.
// How the last run ended, for whoever reports it (the command line's exit status).
enum class RunOutcome {
  kNone,          // no run yet
  kNotRun,        // ended before its actions: no actions, unreadable record, scanner given up,
                  // a scanner fault or a cancel while scanning
  kActionFailed,  // the actions ran and at least one failed
  kSucceeded,     // every action succeeded
};

struct RunState {
  std::string profileName;  // at most 255 bytes
  ProfileRecord scanParameters;
  ActionRecord currentAction;
  std::string actionName;
  std::string outputFileName;  // at most 259 bytes
  std::atomic<int> stopRequested{0};
};

class RunPipeline {
 public:
  RunPipeline(UserInterface& ui, ScanSession& scan, scanner::ScannerControl& control);
  RunPipeline(const RunPipeline&) = delete;
  RunPipeline& operator=(const RunPipeline&) = delete;

  // Started with a profile name on the command line: no password, no main window, and the
  // program ends after the run.
  bool autoRunMode = false;

  // What the main window lends: its selected profile (interactive runs), hiding it (auto-run)
  // and ending the program (auto-run, after the run or when it cannot start).
  std::function<std::string()> selectedProfile;
  std::function<void()> hideMainWindow;
  std::function<void()> closeMainWindow;
  std::function<void(bool)> enableMainWindow;
  // The confirmation e-mail after a fully successful run; absent, a wish for it is logged as
  // not possible.
  std::function<int(std::string_view text)> sendConfirmationEmail;
  // The machine's values for placeholders, gathered at the start of each action.
  std::function<PlaceholderValues()> placeholderValues;

  // The executor of an action type (1 print, 2 save as file, 3 FTP, 4 e-mail, 5 run program).
  void SetExecutor(int actionType, ActionExecutor executor);

  // Runs the profile selected in the main window or, in auto-run, the current profile name.
  void RunProfile();
  // The scan-finished message: runs the actions of the profile and cleans up.
  void FinishRun();
  // Runs the current action; non-zero for success.
  int RunAction(std::string_view actionName);
  void PumpMessages();

  // True from RunProfile until FinishRun has ended: no second run, no profile changes.
  bool running() const { return running_; }
  // Whether every action of the last finished run succeeded.
  bool lastRunSucceeded() const { return lastRunSucceeded_; }
  RunOutcome lastOutcome() const { return lastOutcome_; }

  RunState& state() { return state_; }
  // The activity window's Cancel: while pages come in it ends the scan, and the run then ends
  // without its actions; during an action it asks that action to stop.
  void RequestStop();
  // The process is asked to end (a signal): as Cancel, and no further action starts.
  void Abandon();

 private:
  void EndRun();
  // The end of a run whose scan failed or was cancelled: no actions, no page files left.
  void EndScanWithoutActions();
  void DeletePageFiles(int pagesScanned);

  UserInterface& ui_;
  ScanSession& scan_;
  scanner::ScannerControl& control_;
  RunState state_;
  std::array<ActionExecutor, 6> executors_{};
  bool running_ = false;
  bool acting_ = false;  // FinishRun has begun: the scan is over
  bool abandoned_ = false;
  bool lastRunSucceeded_ = false;
  RunOutcome lastOutcome_ = RunOutcome::kNone;
};

}  // namespace vlm
