/*
 * Runs one scan from start to stored pages. SetUp resets the per-run state, makes a private folder
 * for the page files, sets the chosen source's capabilities one by one and starts acquiring. The
 * control then calls OnPageReady once per page and OnAcquireEnded when acquisition stops. Each
 * page is queued, put through PreparePage, an optional preview and StorePage into the folder as
 * CP1.tif, CP2.tif and so on. The flags cancelled_, acquisitionEnded_, inPageHandler_ and
 * finishedPosted_ make sure the scan-finished message is posted once per run, and only after the
 * last queued page is handled. Work posted to the UI thread checks alive_, so it does nothing once
 * the session is destroyed.
 */
#include "scan/scan_session.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/logs.h"
#include "core/text_format.h"
#include "platform/shell/temp_files.h"
#include "scan/page_transfer.h"

namespace vlm {
namespace {

using scanner::HResult;
using scanner::kOk;

// Sizes of fixed text and path buffers. Texts cut to a buffer size keep one byte less: a step text
// keeps at most 1023 characters and a source name at most 31.
constexpr size_t kStepTextSize = 1024;
constexpr size_t kScannerNameSize = 32;
constexpr size_t kErrorTextLength = 199;
constexpr size_t kPathLength = 259;

// Keeps the first `length` bytes and returns shorter text unchanged.
std::string Cut(std::string text, size_t length) {
  if (text.size() > length) {
    text.resize(length);
  }
  return text;
}

// A source name as it fits the 32-byte buffer.
std::string SourceNameOf(scanner::ScannerControl& control, int32_t index) {
  std::string name;
  // A failed lookup gives an empty name instead of an error, so callers can log and compare
  // without checking.
  if (control.SourceName(index, &name) != kOk) {
    return "";
  }
  return Cut(name, kScannerNameSize - 1);
}

}  // namespace

// The control delivers page and end events through this sink. The destructor unregisters it.
ScanSession::ScanSession(scanner::ScannerControl& control, UserInterface& ui)
    : control_(control), ui_(ui) {
  control_.SetEventSink(this);
}

ScanSession::~ScanSession() {
  *alive_ = false;
  control_.SetEventSink(nullptr);
  imaging::FreeImage(&workImage_);
  // rmdir only removes an empty directory, so stored pages are never deleted here.
  if (!pageFolder_.empty()) {
    ::rmdir(pageFolder_.c_str());  // only when the run left nothing in it
  }
}

std::string ScanSession::PageFilePath(int page) const {
  // The 32 extra bytes leave room for the page number and ".tif" after a prefix that
  // MakePageFolder caps at kPathLength. For example, prefix ".../CP" and page 3 give
  // ".../CP3.tif".
  char path[kPathLength + 32];
  std::snprintf(path, sizeof path, "%s%d.tif", pagePrefix_.c_str(), page);
  return path;
}

void ScanSession::SetStepText(std::string text) {
  stepText_ = Cut(std::move(text), kStepTextSize - 1);
}

void ScanSession::EnableMainWindow(bool enable) {
  // The callback is optional; if it is unset, nothing happens.
  if (enableMainWindow) {
    enableMainWindow(enable);
  }
}

// The four steps stop at the first failure, and that failure's code is returned. The value is
// passed as a float, so a resolution of 300 goes out as 300.0f.
HResult ScanSession::Apply(int32_t capability, double value) {
  HResult r = control_.SelectCapability(capability);
  if (r == kOk) {
    r = control_.SetCapContainerOut(0);
  }
  if (r == kOk) {
    r = control_.SetCapValueOut(float(value));
  }
  if (r == kOk) {
    r = control_.ApplyCapability();
  }
  return r;
}

bool ScanSession::Supported(int32_t capability) {
  bool supported = false;
  // The select result is ignored; a failed select shows up as a failed query. The capability stays
  // selected, and the DumpCapability calls that follow read it.
  control_.SelectCapability(capability);
  return control_.CapSupported(&supported) == kOk && supported;
}

// Always returns false, so that SetUp can end with `return GiveUp(...)`. Only an auto run with
// closesInAutoRun true also closes the main window, and that close is posted for later.
bool ScanSession::GiveUp(bool closesInAutoRun) {
  if (closesInAutoRun && autoRunMode) {
    std::weak_ptr<bool> alive = alive_;
    ui_.PostToUiThread([this, alive] {
      if (auto a = alive.lock(); a && *a && closeMainWindow) {
        closeMainWindow();
      }
    });
  }
  return false;
}

void ScanSession::PostScanFinished() {
  // One scan-finished message per run; SetUp clears the flag.
  if (finishedPosted_) {
    return;
  }
  finishedPosted_ = true;
  std::weak_ptr<bool> alive = alive_;
  ui_.PostToUiThread([this, alive] {
    if (auto a = alive.lock(); a && *a && onScanFinished) {
      onScanFinished();
    }
  });
}

int32_t ScanSession::Pending() {
  int32_t pending = 0;
  // A control that cannot say is treated as done, so that the run is never left waiting.
  if (control_.PendingTransfers(&pending) != kOk) {
    return 0;
  }
  // HandlePage uses this count, taken when the page arrived, to log whether more pages follow.
  return pending;
}

// ---- probe, error report, capability dump -------------------------------------------------

void ScanSession::ProbeCurrentScanner() {
  // The name falls back to "Unknown" when the session does not open or the source cannot be read.
  // CloseSession is called in both cases, and its failure is reported.
  if (control_.OpenSession() != kOk) {
    WriteDebugLog("Could not open TWAIN session\n");
    ui_.ShowActivity(false);
    ui_.ShowMessage("Could not open TWAIN session");
    currentScannerName_ = "Unknown";
  } else {
    int32_t current = 0;
    currentScannerName_ = "Unknown";
    if (control_.CurrentSource(&current) == kOk) {
      currentScannerName_ = SourceNameOf(control_, current);
    }
  }
  HResult r = control_.CloseSession();
  if (r != kOk) {
    ErrorReport(r);
  }
}

void ScanSession::ErrorReport(HResult hr, std::string_view description) {
  EnableMainWindow(true);
  ui_.ShowActivity(false);
  // Only the low 16 bits are the code; for example, 0x80040005 gives 5. Code 1000 means the
  // control's own error number and text are shown instead of the description.
  int code = int(uint32_t(hr) & 0xFFFF);
  std::string text;
  if (code == 1000) {
    int32_t number = 0;
    std::string errorText;
    control_.ErrorNumber(&number);
    control_.ErrorText(&errorText);
    text = std::to_string(number) + ": " + errorText;
  } else {
    std::string rest(description);
    // Only the first line break becomes a space.
    if (size_t lf = rest.find('\n'); lf != std::string::npos) {
      rest[lf] = ' ';
    }
    text = std::to_string(code) + ": " + rest;
  }
  text = Cut(text, kErrorTextLength);
  // This source error ends the run quietly: scan-finished is posted and no message is shown.
  if (text.rfind("5: Source or Source Manager", 0) == 0) {
    WriteDebugLog("Error 5!\r\n");
    PostScanFinished();
    return;
  }
  // The context set by the failing step comes first, for example "Error while setting pixel
  // type:\r\n7: ...". The step text keeps growing with each report until the next SetStepText
  // replaces it.
  SetStepText(stepText_ + text);
  ui_.ShowMessage(stepText_);
  SetStepText(stepText_ + "\r\n");
  WriteDebugLog(stepText_);
}

// Logs whichever capability is currently selected. Values are cut to whole numbers, and unknown
// containers or a failed container query log nothing.
void ScanSession::DumpCapability(const char* label) {
  int32_t container = -1;
  if (control_.CapContainer(&container) != kOk) {
    return;
  }
  float value = 0, def = 0, min = 0, max = 0, step = 0;
  int32_t items = 0;
  control_.CapValue(&value);
  switch (container) {
    case scanner::kOneValue:
      WriteDebugLogFormat("%s: %d\n", label, int(value));
      break;
    case scanner::kEnumeration:
      control_.CapItemCount(&items);
      control_.CapDefault(&def);
      WriteDebugLogFormat("%s: numItems %d, default %d, value %d\n", label, int(items), int(def),
                          int(value));
      break;
    case scanner::kRange:
      control_.CapDefault(&def);
      control_.CapMin(&min);
      control_.CapMax(&max);
      control_.CapStep(&step);
      WriteDebugLogFormat("%s: value %d, default %d, min %d, max %d, step %d\n", label, int(value),
                          int(def), int(min), int(max), int(step));
      break;
    case scanner::kArray:
      control_.CapItemCount(&items);
      WriteDebugLogFormat("%s: numItems %d\n", label, int(items));
      break;
    default:
      break;
  }
}

// Maps profile levels 1 to 7 onto the selected capability. For a range of -1000 to 1000, the step
// is 2000 / 6 = 333, so levels 1 to 7 give -1000, -667, -334, 0, 332, 665 and 1000. Levels outside
// 1 to 7 give 0.
int ScanSession::BrightnessValue(int level) {
  int32_t container = -1;
  if (control_.CapContainer(&container) != kOk) {
    return 0;
  }
  if (container == scanner::kRange) {
    float minValue = 0, maxValue = 0;
    control_.CapMin(&minValue);
    control_.CapMax(&maxValue);
    int min = int(minValue), max = int(maxValue);
    switch (level) {
      case 1:
        return min;
      case 7:
        return max;
      case 4:
        return (min + max) / 2;
      case 2:
      case 3:
      case 5:
      case 6:
        return min + (level - 1) * ((max - min) / 6);
      default:
        return 0;
    }
  }
  if (container == scanner::kEnumeration) {
    // The enumeration formula takes any level: level 1 gives -1000, level 4 gives 0 and level 7
    // gives 1000.
    return (level * 1000 - 1000) / 3 - 1000;
  }
  return 0;
}

// ---- set-up -------------------------------------------------------------------------------

bool ScanSession::MakePageFolder() {
  if (!pageFolder_.empty()) {
    ::rmdir(pageFolder_.c_str());  // the last run's folder, when it left nothing behind
    pageFolder_.clear();
  }
  pagePrefix_.clear();
  std::string reason;
  auto temp = shell::PrivateTempFolder(&reason);
  if (!temp) {
    WriteDebugLog("No private temporary folder: " + reason + "\n");
    return false;
  }
  // Each run gets a folder of its own, so page names are never guessed or shared.
  std::string pattern = *temp + "/scan-XXXXXX";
  // mkdtemp writes the unique name into its template, so it needs a writable copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) {
    WriteDebugLog("Could not create a folder for the scanned pages in " + *temp + "\n");
    return false;
  }
  pageFolder_ = buffer.data();
  pagePrefix_ = pageFolder_ + "/CP";
  // A longer prefix would not fit PageFilePath's buffer, so the new folder is removed again.
  if (pagePrefix_.size() > kPathLength) {
    ::rmdir(pageFolder_.c_str());
    pageFolder_.clear();
    pagePrefix_.clear();
    return false;
  }
  return true;
}

bool ScanSession::SetUp(const ProfileRecord& profile, std::string_view profileName) {
  // Everything a previous run left is reset before any step can fail, so its events and flags do
  // not carry over.
  profile_ = profile;
  stepText_.clear();
  finishedPosted_ = false;
  acquisitionEnded_ = false;
  inPageHandler_ = false;
  waitingPages_.clear();
  cancelled_ = false;
  failure_.clear();

  // 1. Page counter and a fresh place for the page files.
  pageCounter_ = 1;
  if (!MakePageFolder()) {
    ui_.ShowActivity(false);
    ui_.ShowMessage("Could not create a folder for the scanned pages");
    return GiveUp(true);
  }

  // 2. Page frame in inches.
  double width = 0, height = 0;
  // If no known page size is chosen, width and height stay 0 and the scanner keeps its own frame.
  bool useDefaultSize = profile.DefaultPageSize != 0;
  switch (profile.PageSize) {
    case 1:
      WriteDebugLog("Scanning Letter format\n");
      width = 8.5, height = 11;
      break;
    case 2:
      WriteDebugLog("Scanning A4 format\n");
      width = 8.268, height = 11.693;
      break;
    case 3:
      WriteDebugLog("Scanning Legal format\n");
      width = 8.5, height = 14;
      break;
    case 4:
      WriteDebugLog("Scanning A3 format\n");
      width = 11.693, height = 16.535;
      break;
    case 5:
      WriteDebugLog("Scanning custom size\n");
      width = ReadDecimal(profile.CustomWidth);
      height = ReadDecimal(profile.CustomHeight);
      break;
    default:
      // No size chosen: the scanner's own.
      useDefaultSize = true;
      break;
  }
  WriteDebugLogFormat("Scanrect: (%d, %d, %d, %d)\n", 0, 0, int(width * 1000), int(height * 1000));

  // 3. Resolution.
  resolution_ = std::atoi(profile.Resolution.c_str());

  // 4. Activity window.
  ui_.ShowActivity(true);
  ui_.SetActivityProfile(profileName);
  ui_.SetActivityAction("Scan document");
  ui_.SetActivityStatus("Setting up scanner... ");

  // 5. Sources.
  HResult r = control_.PrepareSources();
  if (r != kOk) {
    ErrorReport(r);
    return GiveUp(true);
  }
  // 6. The current source.
  int32_t current = 0;
  if (control_.CurrentSource(&current) != kOk) {
    WriteDebugLog("No TWAIN driver found\n");
    ui_.ShowActivity(false);
    ui_.ShowMessage("No TWAIN supported scanner found");
    return GiveUp(true);
  }
  // 7.
  WriteDebugLogFormat("Current source was %s\r\n", SourceNameOf(control_, current).c_str());
  // 8. The profile's scanner, when it is there.
  int32_t count = 0;
  control_.SourceCount(&count);
  WriteDebugLogFormat("Found %d TWAIN sources:\n", int(count));
  const std::string wanted = Cut(profile.Scanner, kScannerNameSize);
  // Every matching source that is not already current gets selected, so a later match overrides an
  // earlier one.
  for (int32_t i = 0; i < count; ++i) {
    std::string name = SourceNameOf(control_, i);
    WriteDebugLogFormat("%d: %s\n", int(i + 1), name.c_str());
    if (Cut(name, kScannerNameSize) == wanted && i != current) {
      SetStepText("Error while selecting data source:\r\n");
      r = control_.SelectSource(i);
      if (r != kOk) {
        ErrorReport(r);
        return GiveUp(true);
      }
    }
  }
  // 9.
  control_.CurrentSource(&current);
  std::string sourceName = SourceNameOf(control_, current);
  WriteDebugLogFormat("Current source now %s\r\n", sourceName.c_str());
  control_.CloseSession();
  // 10.
  ui_.SetActivityStatus("Setting up scanner " + sourceName + " ....");
  ui_.SetActivityProfile(profileName);
  ui_.SetActivityAction("Scan document");
  // 11. Open the source.
  SetStepText("");
  r = control_.OpenSession();
  if (r != kOk) {
    WriteDebugLog("Could not open TWAIN session\n");
    ui_.ShowActivity(false);
    ErrorReport(r);
    return GiveUp(true);
  }
  WriteDebugLog("Opened TWAIN session\n");
  // Lets the window repaint and take input while the scanner is being set up.
  ui_.PumpMessages();

  // 12. Units.
  WriteDebugLogFormat("Setting current units to: %d\r\n", 0);
  SetStepText("");
  if (Supported(scanner::kCapUnits)) {
    DumpCapability("Before");
  }
  // When units fail, GiveUp(false) leaves the main window open even in an auto run.
  r = Apply(scanner::kCapUnits, 0);
  if (r != kOk) {
    ErrorReport(r);
    ui_.ShowActivity(false);
    return GiveUp(false);
  }
  // 13. Pixel type.
  WriteDebugLogFormat("Setting pixel type to: %d\r\n", profile.ScanType);
  SetStepText("Error while setting pixel type:\r\n");
  r = Apply(scanner::kCapPixelType, profile.ScanType);
  if (r != kOk) {
    ErrorReport(r);
    ui_.ShowActivity(false);
    return GiveUp(true);
  }
  // Selecting pixel type again makes the "After" dump read it.
  if (Supported(scanner::kCapPixelType)) {
    DumpCapability("After");
  }
  // 14, 15. Resolution.
  struct Axis {
    int32_t capability;
    const char* setting;
    const char* unsupported;
  };
  for (Axis axis : {Axis{scanner::kCapXResolution, "Setting X resolution to: %d\r\n",
                         "X Resolution capability not supported\r\n"},
                    Axis{scanner::kCapYResolution, "Setting Y resolution to: %d\r\n",
                         "Y Resolution capability not supported\r\n"}}) {
    WriteDebugLogFormat(axis.setting, resolution_);
    bool supported = Supported(axis.capability);
    if (supported) {
      DumpCapability("Before");
      SetStepText("Error while setting resolution:\r\n");
      // A resolution the scanner refuses is only logged; the scan goes on.
      if (Apply(axis.capability, resolution_) != kOk) {
        WriteDebugLog(stepText_);
      }
    } else {
      WriteDebugLog(axis.unsupported);
    }
    if (supported) {
      DumpCapability("After");
    }
  }
  // 16. Brightness.
  WriteDebugLog("Setting brightness\n");
  bool brightness = Supported(scanner::kCapBrightness);
  if (brightness) {
    DumpCapability("Before");
    // Reads the container of brightness, which Supported has just selected.
    int value = BrightnessValue(profile.Brightness);
    WriteDebugLogFormat("Setting brightness to: %d\n", value);
    char step[64];
    std::snprintf(step, sizeof step, "Error while setting brightness to %d\n", value);
    SetStepText(step);
    if (Apply(scanner::kCapBrightness, value) != kOk) {
      WriteDebugLog(stepText_);
    }
    DumpCapability("After");
  } else {
    WriteDebugLog("Brightness capability not supported\n");
  }
  // 17. Duplex.
  WriteDebugLogFormat("Setting duplex scanning to %d\n", profile.Duplex);
  if (Supported(scanner::kCapDuplex)) {
    DumpCapability("Before");
    WriteDebugLog("Duplex mode supported\n");
    if (Supported(scanner::kCapDuplexEnabled)) {
      DumpCapability("Before");
      if (Apply(scanner::kCapDuplexEnabled, profile.Duplex ? 1 : 0) != kOk) {
        WriteDebugLog("Couldn't enable/disable duplex mode\n");
      }
      DumpCapability("After");
    } else {
      WriteDebugLog("Enable/disable duplex mode not supported\n");
    }
  } else if (profile.Duplex) {
    ui_.ShowMessage("Scanner doesn't support duplex mode!", MessageIcon::None);
    WriteDebugLog("Scanner doesn't support duplex mode\n");
  }
  if (profile.Duplex) {
    std::string method = control_.DuplexMethod();
    if (!method.empty()) {
      WriteDebugLog("Both sides through " + method + "\n");
    }
  }
  // 18. Page frame.
  float left = 0;
  double top = 0, right = 0, bottom = 0;
  if (control_.GetImageLayout(&left, &top, &right, &bottom) == kOk) {
    WriteDebugLogFormat("Image layout before: (%d, %d, %d, %d)\n", int(left * 1000),
                        int(top * 1000), int(right * 1000), int(bottom * 1000));
  }
  if (useDefaultSize) {
    WriteDebugLog("Using scanner's default page size\n");
  } else {
    WriteDebugLogFormat("Setting image layout to: (%d, %d, %d, %d)\n", 0, 0, int(width * 1000),
                        int(height * 1000));
    SetStepText("Error while setting image layout; capability not supported?\n");
    // A page size the scanner refuses ends the run.
    if (control_.SetImageLayout(0, 0, width, height) != kOk) {
      WriteDebugLog(stepText_);
      ui_.ShowMessage("Error: Scanner can't scan requested page size");
      ui_.ShowActivity(false);
      return GiveUp(true);
    }
    if (control_.GetImageLayout(&left, &top, &right, &bottom) == kOk) {
      WriteDebugLogFormat("Image layout after: (%d, %d, %d, %d)\n", int(left * 1000),
                          int(top * 1000), int(right * 1000), int(bottom * 1000));
    }
  }
  // 19, 20. Feeder and transfer count.
  int transferCount = -1;
  if (Apply(scanner::kCapAutoFeed, profile.DisableAdf ? 0 : 1) != kOk) {
    if (profile.DisableAdf) {
      transferCount = 1;
    }
    WriteDebugLog("No ADF found\r\n");
  }
  int feeder = 1;
  if (profile.DisableAdf) {
    WriteDebugLog("Should not use ADF\n");
    feeder = 0;
    transferCount = 1;
  } else {
    WriteDebugLog("Should use ADF\n");
  }
  if (Apply(scanner::kCapFeederEnabled, feeder) != kOk) {
    if (profile.DisableAdf) {
      transferCount = -1;
      WriteDebugLog("Could not switch off ADF\n");
    } else {
      WriteDebugLog("Could not switch on ADF\n");
    }
  }
  // 21.
  WriteDebugLogFormat("Setting XferCount to: %d\r\n", transferCount);
  SetStepText("Error while setting XferCount\r\n");
  // A refused count is only logged.
  if (Apply(scanner::kCapTransferCount, transferCount) != kOk) {
    WriteDebugLog(stepText_);
  }
  // 22.
  if (!Supported(scanner::kCapUiControllable)) {
    WriteDebugLog("TWCAP_UICONTROLLABLE not supported.\r\n");
  }
  if (control_.SetShowDriverUI(0) != kOk) {
    WriteDebugLog("Vellomar cannot switch off scanner driver's user interface.\r\n");
  }
  // 23. Start.
  ui_.PumpMessages();
  if (cancelled_) {
    // Cancelled while the scanner was being set up.
    WriteDebugLog("Scan cancelled before it started\n");
    control_.CloseSession();
    ui_.ShowActivity(false);
    return GiveUp(true);
  }
  ui_.SetActivityStatus("Scanning from " + sourceName + " ....");
  WriteDebugLog("Start acquire\r\n");
  // Stays disabled while pages come; ErrorReport re-enables it.
  EnableMainWindow(false);
  SetStepText("Error while scanning:\r\n");
  r = control_.StartAcquire();
  if (r != kOk) {
    ErrorReport(r);
    ui_.ShowActivity(false);
    return GiveUp(true);
  }
  return true;
}

// ---- page transfer ------------------------------------------------------------------------

void ScanSession::CancelScan() {
  // Repeated cancels, and cancels after the acquisition has ended, do nothing. Pages that still
  // arrive are dropped in HandlePage.
  if (cancelled_ || acquisitionEnded_) {
    return;
  }
  cancelled_ = true;
  WriteDebugLog("Scan cancelled\n");
  ui_.SetActivityStatus("Cancelling...");
  control_.CancelAcquire();
}

// A page that arrives while the one before is still being looked at (the preview runs a nested
// event loop) waits its turn: pages are stored in the order they were scanned, and the work
// image is never replaced under the preview.
void ScanSession::OnPageReady(int32_t) {
  WaitingPage page;
  control_.TakeDib(&page.dib);  // without a page the conversion fails and says so
  page.pending = Pending();
  waitingPages_.push_back(std::move(page));
  // A nested call only queues its page; the outer loop below handles it.
  if (inPageHandler_) {
    return;
  }
  inPageHandler_ = true;
  while (!waitingPages_.empty()) {
    WaitingPage next = std::move(waitingPages_.front());
    waitingPages_.pop_front();
    HandlePage(std::move(next));
  }
  inPageHandler_ = false;
  // OnAcquireEnded holds back the finished message while pages are being handled, so it is posted
  // here after the queue is empty.
  if (acquisitionEnded_) {
    PostScanFinished();
  }
}

// Pages that come after a cancel are dropped: the run will not use them.
void ScanSession::HandlePage(WaitingPage page) {
  WriteDebugLog("Transfer complete\r\n");
  if (cancelled_) {
    return;
  }
  scanner::PackedDib dib = std::move(page.dib);
  // The documents are sized by what the scanner applied, not by what the profile asked for.
  if (const int applied = ReportedResolution(dib); applied > 0 && applied != resolution_) {
    WriteDebugLogFormat("Scanner applied resolution %d instead of %d\n", applied, resolution_);
    resolution_ = applied;
  }
  switch (PreparePage(std::move(dib), profile_, &workImage_)) {
    // Neither a blank page nor an unconverted one is stored or counted.
    case PageVerdict::kBlank:
      ui_.ShowActivity(false);
      return;
    case PageVerdict::kNotConverted:
      if (page.pending == 0) {
        WriteDebugLog("No more images waiting - 1\n");
      }
      return;
    case PageVerdict::kKeep:
      break;
  }
  if (profile_.Preview) {
    ui_.ShowActivity(false);
    // Without a preview callback, every page is stored. A rejected page is not counted, so the
    // file numbers stay consecutive.
    bool store = previewPage ? previewPage(&workImage_) : true;
    // While pages still come, Cancel is there again.
    ui_.ShowActivity(!acquisitionEnded_ && !cancelled_);
    if (!store || cancelled_) {
      return;
    }
  }
  // The writer's result is ignored, and the counter moves on even when saving failed.
  StorePage(PageFilePath(pageCounter_), &workImage_, resolution_);
  ++pageCounter_;
  if (page.pending == 0) {
    WriteDebugLog("No more images to scan\r\n");
  } else {
    WriteDebugLog("More images to scan\r\n");
  }
}

// The scan-finished message waits for this event, which the control sends after the last page
// whatever ended the acquisition: a fault raised as the next page starts is never overtaken by
// the run's end.
void ScanSession::OnAcquireEnded(int32_t errorNumber) {
  // Only the first end event counts.
  if (acquisitionEnded_) {
    return;
  }
  acquisitionEnded_ = true;
  // After a cancel, the end's error is not shown. Otherwise the text is kept in failure_ and
  // shown.
  if (errorNumber != scanner::kErrorNone && !cancelled_) {
    std::string text;
    control_.ErrorText(&text);
    failure_ = Cut(std::to_string(errorNumber) + ": " + text, kErrorTextLength);
    WriteDebugLog("Error while scanning: " + failure_ + "\r\n");
    ui_.SetActivityStatus(failure_);
    ui_.ShowMessage(failure_);
  }
  // While pages are being handled, OnPageReady posts the finished message once its queue is empty.
  if (!inPageHandler_) {
    PostScanFinished();
  }
}

}  // namespace vlm
