// One scan of a profile: the start-up probe of the current scanner, the set-up that applies a
// profile's scan parameters to the scanner control and starts the acquisition, the error report
// and capability dump behind it, and the transfer handler that takes, cleans and stores each
// page. Lives as long as the main window; every call and event runs on the user-interface thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/profile_record.h"
#include "core/user_interface.h"
#include "imaging/imaging.h"
#include "platform/scanner/scanner_control.h"

namespace vlm {

// The window message that ends the scanning part of a run.
constexpr int WM_SCAN_FINISHED = 1086;

class ScanSession : public scanner::ScannerEvents {
 public:
  ScanSession(scanner::ScannerControl& control, UserInterface& ui);
  ~ScanSession() override;
  ScanSession(const ScanSession&) = delete;
  ScanSession& operator=(const ScanSession&) = delete;

  // What the main window lends: WM_SCAN_FINISHED (its handler runs the actions), WM_CLOSE in
  // auto-run, enabling and disabling the window, and the preview of a page (true: store it).
  // Without a preview the page is stored.
  std::function<void()> onScanFinished;
  std::function<void()> closeMainWindow;
  std::function<void(bool)> enableMainWindow;
  std::function<bool(imaging::ImageDescriptor* page)> previewPage;
  bool autoRunMode = false;

  // Sets the current scanner name from the current source, "Unknown" when there is none.
  void ProbeCurrentScanner();
  // Applies the profile and starts the acquisition; false when the set-up was given up.
  bool SetUp(const ProfileRecord& profile, std::string_view profileName);
  // The activity window's Cancel while pages come in: the scan ends within a second and the
  // scan-finished message follows; the run then ends without its actions.
  void CancelScan();
  // How the last acquisition ended: a scanner fault (with the text the user was shown) or a
  // cancel. Either way the run must not hand the pages to its actions.
  bool scanFailed() const { return !failure_.empty(); }
  const std::string& failureText() const { return failure_; }
  bool scanCancelled() const { return cancelled_; }
  // The brightness value for level 1..7, for the capability selected last (brightness).
  int BrightnessValue(int level);
  // Reports a failed control call: hr and, for results that are not the control's own, the
  // description that came with it.
  void ErrorReport(scanner::HResult hr, std::string_view description = {});
  // Writes the selected capability's values to the debug log.
  void DumpCapability(const char* label);

  // Scanner events: a page is ready; the acquisition has ended.
  void OnPageReady(int32_t argument) override;
  void OnAcquireEnded(int32_t errorNumber) override;

  const std::string& currentScannerName() const { return currentScannerName_; }
  int pageCounter() const { return pageCounter_; }
  const std::string& pagePrefix() const { return pagePrefix_; }
  // The folder of this run's page files, private to the user.
  const std::string& pageFolder() const { return pageFolder_; }
  std::string PageFilePath(int page) const;
  int resolution() const { return resolution_; }
  imaging::ImageDescriptor* workImage() { return &workImage_; }
  const std::string& stepText() const { return stepText_; }

 private:
  scanner::HResult Apply(int32_t capability, double value);
  bool Supported(int32_t capability);
  bool GiveUp(bool closesInAutoRun);
  void SetStepText(std::string text);
  bool MakePageFolder();
  void PostScanFinished();
  struct WaitingPage {
    scanner::PackedDib dib;
    int32_t pending = 0;
  };
  void HandlePage(WaitingPage page);
  int32_t Pending();
  void EnableMainWindow(bool enable);

  scanner::ScannerControl& control_;
  UserInterface& ui_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::string currentScannerName_ = "Unknown";
  std::string stepText_;
  int resolution_ = 0;
  int pageCounter_ = 1;
  std::string pageFolder_;
  std::string pagePrefix_;
  imaging::ImageDescriptor workImage_{};
  bool finishedPosted_ = false;
  // The end of the acquisition is the one sign that no page will follow; a page handler that
  // is still at work (a preview) finishes first.
  bool acquisitionEnded_ = false;
  bool inPageHandler_ = false;
  std::deque<WaitingPage> waitingPages_;
  bool cancelled_ = false;
  std::string failure_;
  ProfileRecord profile_;
};

}  // namespace vlm
