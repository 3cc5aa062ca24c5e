#include "run/run_pipeline.h"

#include <filesystem>
#include <new>
#include <optional>
#include <system_error>

#include "core/access_password.h"
#include "core/config_store.h"
#include "core/logs.h"
#include "core/profiles.h"
#include "core/settings.h"
#include "core/text_format.h"
#include "platform/scanner/scanner_control.h"
#include "scan/scan_session.h"

namespace vlm {

namespace {

constexpr std::size_t kOutputNameBuffer = 260;

// A page file that is not there is no error: the action that would have made it may not have
// run, or the page was dropped.
void DeletePageFile(int page, const std::string& path) {
  WriteDebugLog(FormatText("Deleting image %d: %s\n", page, path.c_str()));
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// vlm.ini could not be read whole for want of memory: the run cannot go on, the program can.
void ReportOutOfMemory(UserInterface& ui) {
  WriteDebugLog("Error allocating memory for reading vlm.ini\n");
  ui.ShowMessage(kErrorAllocatingMemory, MessageIcon::Warning);
}

}  // namespace

RunPipeline::RunPipeline(UserInterface& ui, ScanSession& scan, scanner::ScannerControl& control)
    : ui_(ui), scan_(scan), control_(control) {}

void RunPipeline::SetExecutor(int actionType, ActionExecutor executor) {
  if (actionType >= 1 && actionType < static_cast<int>(executors_.size())) {
    executors_[static_cast<size_t>(actionType)] = std::move(executor);
  }
}

void RunPipeline::RequestStop() {
  state_.stopRequested = 1;
  if (running_ && !acting_) {
    scan_.CancelScan();
  }
}

void RunPipeline::Abandon() {
  abandoned_ = running_;
  RequestStop();
}

void RunPipeline::PumpMessages() {
  ui_.PumpMessages();
}

void RunPipeline::EndRun() {
  running_ = false;
  if (autoRunMode && closeMainWindow) {
    closeMainWindow();
  }
}

void RunPipeline::RunProfile() {
  if (running_) {
    // A second run would overwrite the page files and the run state of the first.
    WriteDebugLog("A profile is already running\n");
    return;
  }
  if (autoRunMode) {
    if (hideMainWindow) {
      hideMainWindow();
    }
  } else {
    bool allowed = false;
    try {
      allowed = CheckAccessPassword(ui_);
    } catch (const std::bad_alloc&) {
      ReportOutOfMemory(ui_);
      return;
    }
    if (!allowed) {
      return;
    }
    state_.profileName = selectedProfile ? selectedProfile() : std::string();
    if (state_.profileName.empty()) {
      return;
    }
  }
  running_ = true;
  acting_ = false;
  abandoned_ = false;
  lastRunSucceeded_ = false;
  lastOutcome_ = RunOutcome::kNotRun;
  const char* name = state_.profileName.c_str();

  WriteDebugLog(FormatText("Vellomar 1.11 - Running profile %s\n", name));
  WriteAuditLog(FormatText("Profile '%s': started\n", name));

  const int actionCount = CountActions(state_.profileName);
  if (actionCount < 0) {
    ReportOutOfMemory(ui_);
    EndRun();
    return;
  }
  if (actionCount == 0) {
    ui_.ShowMessage(
        FormatText("Cannot run profile '%s' because no actions are defined for it", name),
        MessageIcon::Warning);
    EndRun();
    return;
  }

  std::optional<ProfileRecord> profile = ReadProfile(state_.profileName);
  if (!profile) {
    WriteDebugLog(FormatText("The stored record of profile %s cannot be read\n", name));
    EndRun();
    return;
  }
  state_.scanParameters = *profile;
  const ProfileRecord& p = state_.scanParameters;
  WriteDebugLog(FormatText(
      "Scan parameters: Scanner = %s, type = %d, brightness = %d, ADF = %d, "
      "autocrop = %d, duplex = %d, invert = %d\n",
      p.Scanner.c_str(), p.ScanType, p.Brightness, p.DisableAdf, p.AutoCrop, p.Duplex, p.Invert));
  WriteDebugLog(
      FormatText("Pagesize = %d, resolution = %s, preview = %d, default size = %d, "
                 "width = %s, height = %s\n",
                 p.PageSize, p.Resolution.c_str(), p.Preview, p.DefaultPageSize,
                 p.CustomWidth.c_str(), p.CustomHeight.c_str()));
  WriteDebugLog("In OnScan\n");
  LogWindowsVersion();

  if (!scan_.SetUp(state_.scanParameters, state_.profileName)) {
    // The set-up has said why and, where it gives up for good in auto-run, closed the window.
    running_ = false;
  }
}

void RunPipeline::FinishRun() {
  if (!running_ || acting_) {
    return;
  }
  acting_ = true;
  if (scan_.scanFailed() || scan_.scanCancelled()) {
    EndScanWithoutActions();
    return;
  }
  const char* name = state_.profileName.c_str();
  int pagesScanned = scan_.pageCounter() - 1;
  WriteDebugLog("All images processed\r\n");
  WriteAuditLog(FormatText("Profile '%s': %d pages scanned\n", name, pagesScanned));

  control_.CloseSession();
  if (enableMainWindow) {
    enableMainWindow(true);
  }
  ui_.ShowActivity(false);

  const std::optional<std::vector<ActionEntry>> actions =
      TryListActions(state_.profileName, ActionOrder::kRun);
  if (!actions) {
    // No action runs; the page files stay where the scan put them.
    ReportOutOfMemory(ui_);
    EndRun();
    return;
  }
  bool allSucceeded = true;
  for (const ActionEntry& entry : *actions) {
    if (abandoned_) {
      // Asked to end: the action under way finished whole, the rest do not start.
      WriteAuditLog(FormatText("Profile '%s': stopped before all actions ran\n", name));
      allSucceeded = false;
      break;
    }
    state_.currentAction = entry.record;
    if (RunAction(entry.name) == 0) {
      allSucceeded = false;
    }
    PumpMessages();
  }

  DeletePageFiles(pagesScanned);

  lastRunSucceeded_ = allSucceeded;
  lastOutcome_ = allSucceeded ? RunOutcome::kSucceeded : RunOutcome::kActionFailed;
  if (allSucceeded) {
    WriteAuditLog(FormatText("Profile '%s': all actions ended succcessfully\n", name));
    if (ReadSettingInt("ConfirmationPopup") == 1) {
      std::string text = FormatText("All actions for profile '%s' run successfully", name);
      if (autoRunMode) {
        ui_.ShowSelfClosingMessage(text, 5);
      } else {
        ui_.ShowMessage(text, MessageIcon::None);
      }
    }
    if (ReadSettingInt("ConfirmationEmail") == 1) {
      std::string text = FormatText("Profile '%s' run successfully", name);
      if (sendConfirmationEmail) {
        sendConfirmationEmail(text);
      } else {
        WriteDebugLog("Confirmation e-mail wanted, but e-mail is not available in this build\n");
      }
    }
  }
  EndRun();
}

void RunPipeline::DeletePageFiles(int pagesScanned) {
  WriteDebugLog("Deleting temporary files\n");
  for (int n = 1; n <= pagesScanned; ++n) {
    DeletePageFile(n, scan_.PageFilePath(n));
    DeletePageFile(n, scan_.pagePrefix() + std::to_string(n) + ".jpg");
  }
  if (!scan_.pageFolder().empty()) {
    // The run's private folder goes once its pages are gone; anything an action left there
    // keeps it alive rather than being deleted unseen.
    std::error_code ignored;
    std::filesystem::remove(scan_.pageFolder(), ignored);
  }
}

void RunPipeline::EndScanWithoutActions() {
  const char* name = state_.profileName.c_str();
  int pagesScanned = scan_.pageCounter() - 1;
  if (scan_.scanFailed()) {
    // The user has been shown the fault; the logs keep it beside the run it ended.
    WriteAuditLog(FormatText("Profile '%s': scanning failed after %d pages: %s\n", name,
                             pagesScanned, scan_.failureText().c_str()));
  } else {
    WriteDebugLog("Scan cancelled by the user\n");
    WriteAuditLog(
        FormatText("Profile '%s': scanning cancelled after %d pages\n", name, pagesScanned));
  }
  WriteDebugLog("No actions run\n");
  control_.CloseSession();
  if (enableMainWindow) {
    enableMainWindow(true);
  }
  ui_.ShowActivity(false);
  // Half a document handed on would pass for the whole one, so nothing of it stays.
  DeletePageFiles(pagesScanned);
  lastRunSucceeded_ = false;
  lastOutcome_ = RunOutcome::kNotRun;
  EndRun();
}

int RunPipeline::RunAction(std::string_view actionName) {
  state_.stopRequested = 0;
  state_.actionName = std::string(actionName);
  const std::string& profileName = state_.profileName;
  ui_.ShowActivity(true);
  ui_.SetActivityProfile(profileName);
  ui_.SetActivityAction(actionName);
  ui_.SetActivityStatus("Running action");
  PumpMessages();

  int type = state_.currentAction.ActionType();
  WriteDebugLog(FormatText("Running action %s for profile %s, action type = %d\n",
                           state_.actionName.c_str(), profileName.c_str(), type));

  state_.outputFileName.clear();
  if (type >= 2 && type <= 5) {
    PlaceholderValues values = placeholderValues ? placeholderValues() : PlaceholderValues{};
    state_.outputFileName =
        ExpandPlaceholders(state_.currentAction.FileNamePattern(), values, kOutputNameBuffer);
  }

  int result = 1;  // types beyond the five do nothing and count as success
  if (type >= 1 && type <= 5) {
    const ActionExecutor& executor = executors_[static_cast<size_t>(type)];
    if (executor) {
      ActionContext context{
          .ui = ui_,
          .profileName = profileName,
          .actionName = state_.actionName,
          .action = state_.currentAction,
          .outputFileName = state_.outputFileName,
          .pagesScanned = scan_.pageCounter() - 1,
          .pageFilePath = [this](int n) { return scan_.PageFilePath(n); },
          .pageJpegPath = [this](int n) { return scan_.pagePrefix() + std::to_string(n) + ".jpg"; },
          .resolution = scan_.resolution(),
          .stopRequested = state_.stopRequested,
          .pumpMessages = [this] { PumpMessages(); },
      };
      result = executor(context);
    } else {
      // Never let an action that cannot run pass for one that did.
      WriteDebugLog(FormatText("Actions of type %d cannot run in this build\n", type));
      result = 0;
    }
  }

  if (result != 0) {
    WriteAuditLog(FormatText("Profile '%s': action '%s' successfully completed\n",
                             profileName.c_str(), state_.actionName.c_str()));
  } else {
    WriteAuditLog(FormatText("Profile '%s': action '%s' failed\n", profileName.c_str(),
                             state_.actionName.c_str()));
  }
  ui_.ShowActivity(false);
  return result;
}

}  // namespace vlm
