// The scanner control: the operations a scan session needs, over SANE. Sources are the SANE
// devices; capabilities are mapped onto SANE options; pages are read on a worker thread, turned
// into packed device-independent bitmaps and announced one by one through the event sink, on the
// thread that owns the control (through the poster given at construction).
//
// Every operation returns 0 for success or a negative result. A negative result whose low 16
// bits are 1000 (kControlFailure) means: ErrorNumber and ErrorText tell what went wrong.
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/scanner/page_builder.h"

namespace vlm::scanner {

using HResult = int32_t;
constexpr HResult kOk = 0;
constexpr HResult kControlFailure = int32_t(0x800403E8u);

// The control's error numbers, as ErrorNumber reports them.
enum ScannerErrorNumber : int32_t {
  kErrorNone = 0,
  kErrorNoDevice = 1,      // no SANE device at all
  kErrorNoSession = 2,     // the operation needs an open session
  kErrorNotSupported = 3,  // capability or value the device does not have
  kErrorBadValue = 4,      // a value no device could take
  kErrorBusy = 6,          // the device stayed busy
  kErrorJammed = 7,        // paper jam
  kErrorCoverOpen = 8,     // cover open
  kErrorIo = 9,            // input/output error
  kErrorFeederEmpty = 10,  // no document in the feeder before the first page
  kErrorNoMemory = 11,
  kErrorAccessDenied = 12,
  kErrorBadPage = 13,    // a page the device delivered could not be used
  kErrorDevice = 14,     // any other SANE failure
  kErrorAcquiring = 15,  // an acquisition is still running
  kErrorCancelled = 16,  // the device ended the acquisition on its own (its stop button)
};

// Capability identifiers of SelectCapability.
enum Capability : int32_t {
  kCapBrightness = 1,
  kCapPixelType = 6,
  kCapUnits = 8,
  kCapXResolution = 11,
  kCapYResolution = 12,
  kCapUiControllable = 18,
  kCapTransferCount = 19,
  kCapFeederEnabled = 20,
  kCapDuplex = 23,
  kCapDuplexEnabled = 24,
  kCapAutoFeed = 25,
};

enum ContainerKind : int32_t { kOneValue = 0, kEnumeration = 1, kRange = 2, kArray = 3 };

// Dispatch 2 is "a page is ready"; dispatch 1 "the acquisition has ended" with the control's
// error number (0 for a normal end or a cancel), always after the last page event.
class ScannerEvents {
 public:
  virtual ~ScannerEvents() = default;
  virtual void OnPageReady(int32_t argument) = 0;
  virtual void OnAcquireEnded(int32_t errorNumber) = 0;
};

using UiPoster = std::function<void(std::function<void()>)>;
// Shows the source list and returns the chosen index, nothing when cancelled.
using SelectSourceDialog =
    std::function<std::optional<int>(const std::vector<std::string>& names, int current)>;

// How long the control waits on a device. Every wait is bounded, so no call and no run can hang
// on a device that stops answering.
struct ControlTimings {
  // A busy device is asked again every step for this long before the acquisition gives up.
  std::chrono::milliseconds busyRetry{5000};
  std::chrono::milliseconds busyRetryStep{100};
  // A cancel ends the acquisition as soon as the reading thread sees it, which is after the
  // device's current read; at the latest after this time the end is reported anyway. With
  // closeWait it bounds how long a cancelled run takes to end: under a second.
  std::chrono::milliseconds cancelGrace{600};
  // How long CloseSession waits for the reading thread. A device still inside a call after that
  // is left to the thread, which closes it once the call returns. CloseSession runs on the
  // user-interface thread, so this stays well under a second.
  std::chrono::milliseconds closeWait{300};
};

using DeviceOptions = std::vector<std::pair<std::string, std::string>>;

struct DeviceInfo {
  std::string device, vendor, model, type;
};
// Readable source names, at most 31 bytes and distinct: vendor and model where they say
// something, else the device name; the device name or a number tells twins apart.
std::vector<std::string> MakeSourceNames(const std::vector<DeviceInfo>& devices);

class ScannerControl {
 public:
  explicit ScannerControl(UiPoster poster, PageLimits limits = {}, ControlTimings timings = {});
  ~ScannerControl();
  ScannerControl(const ScannerControl&) = delete;
  ScannerControl& operator=(const ScannerControl&) = delete;

  void SetEventSink(ScannerEvents* sink) { sink_ = sink; }
  void SetSelectSourceDialog(SelectSourceDialog dialog) { selectDialog_ = std::move(dialog); }
  // Device options the capabilities do not reach (name, value as text), set on every session
  // right after the device is opened: a pnm backend's file name, a test backend's picture.
  void SetDeviceOptions(DeviceOptions options);
  // Device options set by the reading thread just before it asks for page `page` (1 is the
  // first) of every acquisition, replacing those given for that page before; an empty list
  // removes them. A test device can so be made to fail part-way through a feeder run.
  void SetDeviceOptionsBeforePage(int32_t page, DeviceOptions options);

  HResult ShowSelectSourceDialog();
  HResult OpenSession();
  HResult StartAcquire();
  HResult CloseSession();
  HResult SetShowDriverUI(int32_t show);
  // The page of the latest page event; valid until the next page event or CloseSession.
  HResult GetDib(std::span<const uint8_t>* dib);
  // Hands the page of the latest page event over to the caller instead of lending it: a page
  // is copied nowhere on its way into the work image. GetDib has no page afterwards.
  HResult TakeDib(PackedDib* dib);
  HResult PendingTransfers(int32_t* count);
  HResult SourceCount(int32_t* count);
  HResult SourceName(int32_t index, std::string* name);
  HResult SelectSource(int32_t index);
  HResult CurrentSource(int32_t* index);
  HResult PrepareSources();
  HResult CapContainer(int32_t* kind);
  HResult SelectCapability(int32_t id);
  HResult CapSupported(bool* supported);
  HResult CapValue(float* value);
  HResult CapDefault(float* value);
  HResult CapMin(float* value);
  HResult CapMax(float* value);
  HResult CapStep(float* value);
  HResult CapItemCount(int32_t* count);
  HResult ErrorNumber(int32_t* number);
  HResult ErrorText(std::string* text);
  HResult SetCapContainerOut(int32_t kind);
  HResult SetCapValueOut(float value);
  HResult ApplyCapability();
  // The scan area in inches.
  HResult GetImageLayout(float* left, double* top, double* right, double* bottom);
  HResult SetImageLayout(float left, double top, double right, double bottom);
  HResult SetParentWindow(intptr_t) { return kOk; }
  // Ends a running acquisition within a second; the pages already announced stay.
  HResult CancelAcquire();

  // True while the worker thread is reading pages.
  bool Acquiring() const;
  // How the open device scans both sides, for the debug log: "source <entry>", "option duplex",
  // "option adf-mode"; empty when it cannot.
  std::string DuplexMethod() const;
  // SANE device name of source i, for logs.
  std::string DeviceName(int32_t index) const;
  // What SANE said of source i (device, vendor, model, type), for the device list.
  HResult SourceInfo(int32_t index, DeviceInfo* info);

  // What the control shares with its reading thread; defined with the thread's code.
  struct Reader;

 private:
  struct Source {
    std::string device;
    std::string name;  // at most 31 bytes, distinct among the sources
    DeviceInfo info;
  };
  struct Page {
    PackedDib dib;
    int32_t pending = 0;
  };
  struct CapabilityState {
    bool supported = false;
    int32_t container = kOneValue;
    double value = 0, defaultValue = 0, min = 0, max = 0, step = 0;
    int32_t itemCount = 1;
  };
  enum class SourceKind { Flatbed, Feeder, DuplexFeeder };
  // The ways backends offer both sides: a source entry of their own, a boolean option, or a
  // feeder mode option with a duplex entry.
  enum class DuplexForm { None, Source, BoolOption, ModeOption };
  struct DuplexSwitch {
    DuplexForm form = DuplexForm::None;
    int option = -1;
    std::string entry;  // the duplex entry of a mode option, or of the source list
    std::string simplexEntry;
  };

  struct LaterOption {
    int32_t page;
    int index;
    std::string name;
    std::vector<SANE_Word> value;
  };

  HResult Failure(int32_t number, std::string text);
  HResult EnsureInit();
  void LoadSources();
  HResult NeedSession();
  int FindOption(const char* name) const;
  std::optional<double> OptionNumber(int index) const;
  std::optional<std::string> OptionString(int index) const;
  HResult SetOptionNumber(int index, double value, const char* what);
  HResult SetOptionString(int index, const std::string& value, const char* what);
  HResult SetOptionText(int index, const std::string& text);
  CapabilityState Describe(int32_t id) const;
  CapabilityState DescribeNumberOption(int index) const;
  int32_t CurrentPixelType() const;
  std::vector<std::pair<std::string, SourceKind>> SourceEntries() const;
  std::optional<SourceKind> CurrentSourceKind() const;
  DuplexSwitch FindDuplexSwitch() const;
  HResult ApplySource(bool feeder, bool duplex);
  HResult ApplyDuplexOption(const DuplexSwitch& sw, bool bothSides);
  HResult ApplyPixelType(int32_t type);
  double Resolution() const;
  // Stops the reading thread, waiting at most closeWait; true when the session's handle is
  // still ours to close.
  bool StopWorker();
  void JoinCanceller();
  static void ReadPages(std::shared_ptr<Reader> reader, ScannerControl* control);
  // The reading thread's events, run on the user-interface thread.
  void PageArrived(PackedDib dib, int32_t pending);
  void AcquireEnded(int32_t errorNumber, const std::string& text);

  UiPoster poster_;
  PageLimits limits_;
  ControlTimings timings_;
  ScannerEvents* sink_ = nullptr;
  SelectSourceDialog selectDialog_;
  DeviceOptions deviceOptions_;
  std::vector<std::pair<int32_t, DeviceOptions>> laterOptions_;

  bool initialised_ = false;
  std::vector<Source> sources_;
  std::string currentDevice_;
  bool namedDevice_ = false;  // currentDevice_ came from SANE_DEFAULT_DEVICE
  SANE_Handle handle_ = nullptr;

  int32_t selected_ = 0;
  float valueOut_ = 0;
  int32_t transferCount_ = -1;
  bool duplexEnabled_ = false;
  std::vector<std::pair<int, double>> initialValues_;  // option defaults seen at open

  int32_t errorNumber_ = kErrorNone;
  std::string errorText_;

  // The reading thread touches nothing of the control but the reader it shares with it, so a
  // thread stuck in a device call can be left behind safely.
  std::shared_ptr<Reader> reader_;
  std::thread worker_;
  std::thread canceller_;
  Page current_;
  bool haveCurrent_ = false;
  // Tasks posted by the worker check this so that nothing reaches a closed session.
  std::shared_ptr<std::atomic<uint64_t>> generation_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace vlm::scanner
