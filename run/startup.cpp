#include "run/startup.h"

#include "core/legacy_migration.h"
#include "core/logs.h"
#include "core/placeholders.h"
#include "core/profiles.h"
#include "core/settings.h"
#include "core/text_format.h"
#include "imaging/imaging.h"

namespace vlm {

namespace {

constexpr const char* kPlacementKeys[] = {"wp.showCmd",         "wp.ptMinPosition.x",
                                          "wp.ptMinPosition.y", "wp.ptMaxPosition.x",
                                          "wp.ptMaxPosition.y", "wp.left",
                                          "wp.right",           "wp.top",
                                          "wp.bottom"};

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
    values[i] = std::atoi(text->c_str());
  }
  WindowPlacement p{values[0], values[1], values[2], values[3], values[4],
                    values[5], values[7], values[6], values[8]};
  if (p.showCmd < 1 || p.showCmd > 3 || p.right <= p.left || p.bottom <= p.top) {
    return std::nullopt;
  }
  return p;
}

int WriteWindowPlacement(const WindowPlacement& p, const std::string& path) {
  const int values[9] = {p.showCmd, p.minX,  p.minY, p.maxX,  p.maxY,
                         p.left,    p.right, p.top,  p.bottom};
  return UpdateIniFile(
      [&](IniDocument& doc) {
        for (int i = 0; i < 9; ++i) {
          doc.Set(kSettingsSection, kPlacementKeys[i], std::to_string(values[i]));
        }
        return true;
      },
      path);
}

Application::Application(UserInterface& ui, std::string commandLine)
    : ui_(ui),
      commandLine_(std::move(commandLine)),
      control_([&ui](std::function<void()> task) { ui.PostToUiThread(std::move(task)); }),
      session_(control_, ui),
      pipeline_(ui, session_, control_) {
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
  ShutDown(std::nullopt);
}

void Application::SetMainWindow(MainWindowHooks hooks) {
  hooks_ = std::move(hooks);
}

void Application::EndProgram() {
  if (endRequested_) {
    return;
  }
  endRequested_ = true;
  if (hooks_.close) {
    hooks_.close();
  }
}

void Application::StartUp() {
  SetIniPath(ComputeIniPath());
  if (!ReadIniDocument().Get(kSettingsSection, "wp.showCmd")) {
    MigrateLegacySettings();
  }
  ReadDebugLogSwitch();
  imaging::InitImaging();
  SetLogPaths();
  WriteDebugLog("Vellomar 1.11 - Starting application\r\n");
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
  pipeline_.state().profileName = commandLine_;
  pipeline_.RunProfile();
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
  if (!autoRunMode_ && placement) {
    WriteWindowPlacement(*placement);
  }
}

void Application::StopOnSignal(int signal) {
  WriteDebugLog(FormatText("Signal %d: stopping\n", signal));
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
