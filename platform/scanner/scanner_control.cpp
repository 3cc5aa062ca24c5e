/*
 * Connects a control interface to SANE: it lists devices under unique names, opens one as a
 * session, maps numbered capabilities onto SANE options, and reads pages on a thread of its own.
 * SANE is started once per process and shared through counters that ExitSaneWhenUnused checks. The
 * usual order is source listing (EnsureInit, LoadSources), then OpenSession, then SelectCapability
 * followed by the getters or by SetCapValueOut and ApplyCapability, then StartAcquire and
 * CloseSession. The reading thread (ReadPages) builds each page with PageBuilder and reaches the
 * control only through tasks posted to the user-interface thread, which call PageArrived and
 * AcquireEnded. Every task carries a generation number, and a task runs only if that number is
 * still current. A thread stuck in a device call past closeWait is left stranded; it closes the
 * device itself and keeps SANE alive until it does.
 */
#include "platform/scanner/scanner_control.h"

#include <locale.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace vlm::scanner {
namespace {

// Source names are kept to at most 31 bytes; the device suffix and the " #n" counter are both
// fitted inside this bound.
constexpr size_t kMaxSourceName = 31;
// The least time between the last sane_start and the sane_cancel that ends an acquisition.
constexpr auto kSettleTime = std::chrono::milliseconds(20);
// Each sane_read asks for up to 64 KiB into one buffer that is reused for the whole page.
constexpr size_t kReadBufferSize = 64 * 1024;
// Once the builder takes no more bytes, up to 64 further non-empty reads are drained and dropped;
// the 65th marks the page as overflowing and ends the frame.
constexpr int kMaxDiscardedReads = 64;

// sane_init and sane_exit are process-wide; several controls share one initialisation, and a
// reading thread left inside a device call keeps it too until that call returns.
std::mutex saneMutex;
// Controls whose EnsureInit succeeded and that have not been destroyed yet.
int saneUsers = 0;
// Reading threads detached while inside a device call; each still owns its device handle and must
// close it before SANE may exit.
int strandedReaders = 0;
bool saneRunning = false;

// Under saneMutex.
void ExitSaneWhenUnused() {
  // Called both from a control's destructor and from the end of a stranded thread, so whichever of
  // them is the last user calls sane_exit.
  if (saneRunning && saneUsers == 0 && strandedReaders == 0) {
    sane_exit();
    saneRunning = false;
  }
}

// Option values given as text use a point, whatever locale the program runs in.
locale_t CNumericLocale() {
  // Made once on first use and kept for the life of the process; a zero base locale gives a new
  // locale whose numeric category alone is "C".
  static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  return c;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast to unsigned char keeps bytes above 127 within the range std::tolower accepts; the
    // lowering touches ASCII letters only.
    c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool Contains(const std::string& haystack, const char* needle) {
  return haystack.find(needle) != std::string::npos;
}

// Cuts at most to `limit` bytes without splitting a UTF-8 sequence.
std::string Truncate(const std::string& text, size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  size_t end = limit;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls before a lead byte. With
  // limit 31 and a two-byte character at bytes 30 and 31, text[31] is a continuation byte, so end
  // becomes 30 and the whole character is dropped.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  // Trailing spaces are dropped, so "Acme Scan " becomes "Acme Scan" before a suffix is added.
  while (end > 0 && text[end - 1] == ' ') {
    --end;
  }
  return text.substr(0, end);
}

bool SaysSomething(const std::string& text) {
  // Compared in lower case, so "Unknown", "UNKNOWN" and "unknown" are all rejected as
  // uninformative.
  std::string l = Lower(text);
  return !l.empty() && l != "noname" && l != "unknown" && l != "generic" && l != "none";
}

struct StatusError {
  int32_t number;
  std::string text;
};

// What a SANE status means for an acquisition; number 0 ends it quietly.
StatusError ErrorForStatus(SANE_Status status, int32_t pagesDelivered) {
  // GOOD and EOF end an acquisition quietly, and NO_DOCS does so too once a page was delivered.
  // Any status not listed keeps its sane_strstatus text under kErrorDevice.
  switch (status) {
    case SANE_STATUS_GOOD:
    case SANE_STATUS_EOF:
      return {kErrorNone, ""};
    case SANE_STATUS_CANCELLED:
      // Ours end quietly where they are asked for; this one came from the device.
      return {kErrorCancelled, "Scanning was cancelled at the scanner"};
    case SANE_STATUS_NO_DOCS:
      // After at least one page, an empty feeder is the normal end of a batch; before any page it
      // is the caller's error.
      if (pagesDelivered > 0) {
        return {kErrorNone, ""};
      }
      return {kErrorFeederEmpty, "The document feeder is empty"};
    case SANE_STATUS_DEVICE_BUSY:
      return {kErrorBusy, "The scanner is busy"};
    case SANE_STATUS_JAMMED:
      return {kErrorJammed, "Paper jam in the document feeder"};
    case SANE_STATUS_COVER_OPEN:
      return {kErrorCoverOpen, "The scanner cover is open"};
    case SANE_STATUS_IO_ERROR:
      return {kErrorIo, "Error communicating with the scanner"};
    case SANE_STATUS_NO_MEM:
      return {kErrorNoMemory, "Out of memory while scanning"};
    case SANE_STATUS_ACCESS_DENIED:
      return {kErrorAccessDenied, "Access to the scanner was denied"};
    case SANE_STATUS_UNSUPPORTED:
      return {kErrorNotSupported, "The scanner does not support this operation"};
    default:
      return {kErrorDevice, std::string("Scanner error: ") + sane_strstatus(status)};
  }
}

// These values double as the pixel type capability values and as indexes into the kinds array in
// Describe, so line art, grey and colour must stay 0, 1 and 2.
enum PixelKind { kLineArtMode = 0, kGreyMode = 1, kColourMode = 2, kOtherMode = -1 };

int ModeKind(const std::string& mode) {
  // The order of the tests decides mixed names: line-art words win over grey words and grey words
  // over colour words, so a mode naming both "halftone" and "color" counts as line art.
  std::string l = Lower(mode);
  if (Contains(l, "lineart") || Contains(l, "binary") || Contains(l, "black") ||
      Contains(l, "halftone")) {
    return kLineArtMode;
  }
  if (Contains(l, "gray") || Contains(l, "grey")) {
    return kGreyMode;
  }
  if (Contains(l, "color") || Contains(l, "colour")) {
    return kColourMode;
  }
  return kOtherMode;
}

double FromWord(const SANE_Option_Descriptor* d, SANE_Word w) {
  // Fixed options are 16.16 fixed point and go through SANE_UNFIX; integer and bool words are
  // taken as they are.
  return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : double(w);
}

SANE_Word ToWord(const SANE_Option_Descriptor* d, double v) {
  if (d->type == SANE_TYPE_FIXED) {
    return SANE_FIX(v);
  }
  // Integer and bool options are rounded to the nearest whole number, so 299.6 becomes 300.
  return SANE_Word(std::lround(v));
}

// The value the option would take: inside its range, on its steps, or the nearest listed word.
double Constrain(const SANE_Option_Descriptor* d, double v) {
  // A range clamps first, then snaps to the nearest step counted from min, and never past max.
  // With min 50, max 1200 and quant 100, a value of 777 gives round(7.27) = 7 and so 750; 1200
  // gives round(11.5) = 12 and 1250, which min cuts back to 1200.
  if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) {
    const SANE_Range* r = d->constraint.range;
    double min = FromWord(d, r->min), max = FromWord(d, r->max), quant = FromWord(d, r->quant);
    v = std::clamp(v, min, max);
    if (quant > 0) {
      v = std::min(max, min + std::round((v - min) / quant) * quant);
    }
  } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list &&
             d->constraint.word_list[0] > 0) {
    // list[0] holds the count and the words follow from list[1]. The strict comparison keeps the
    // earlier word on a tie: with {75, 150, 300} both 200 and 225 give 150.
    const SANE_Word* list = d->constraint.word_list;
    double best = FromWord(d, list[1]);
    for (SANE_Word i = 1; i <= list[0]; ++i) {
      double candidate = FromWord(d, list[i]);
      if (std::fabs(candidate - v) < std::fabs(best - v)) {
        best = candidate;
      }
    }
    v = best;
  }
  return v;
}

std::vector<std::string> StringList(const SANE_Option_Descriptor* d) {
  // Entries of a string-list constraint up to its null terminator; every other constraint yields
  // an empty list.
  std::vector<std::string> out;
  if (d->constraint_type == SANE_CONSTRAINT_STRING_LIST && d->constraint.string_list) {
    for (const SANE_String_Const* s = d->constraint.string_list; *s; ++s) {
      out.emplace_back(*s);
    }
  }
  return out;
}

bool ListsWord(const SANE_Option_Descriptor* d, double v) {
  // Exact equality after conversion; any constraint other than a word list, including a range that
  // would allow the value, counts as not listed.
  if (d->constraint_type != SANE_CONSTRAINT_WORD_LIST || !d->constraint.word_list) {
    return false;
  }
  for (SANE_Word i = 1; i <= d->constraint.word_list[0]; ++i) {
    if (FromWord(d, d->constraint.word_list[i]) == v) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> MakeSourceNames(const std::vector<DeviceInfo>& devices) {
  // Every name is derived from the vendor and model when those are informative, and otherwise from
  // the SANE device name. The result is parallel to `devices`, one name per entry.
  std::vector<std::string> bases;
  for (const auto& d : devices) {
    std::string base;
    if (SaysSomething(d.vendor)) {
      base = d.vendor;
    }
    if (SaysSomething(d.model)) {
      // Vendor "Acme" with model "S100" gives "Acme S100"; vendor "Unknown" with model "S100"
      // gives just "S100".
      base += (base.empty() ? "" : " ") + d.model;
    }
    if (base.empty()) {
      base = d.device;
    }
    bases.push_back(base);
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < devices.size(); ++i) {
    std::string name = Truncate(bases[i], kMaxSourceName);
    bool twin = false;
    for (size_t j = 0; j < devices.size(); ++j) {
      // Twins are found by their cut forms, so two long names that share their first 31 bytes
      // count as twins even though the full names differ.
      twin |= j != i && Truncate(bases[j], kMaxSourceName) == name;
    }
    // A base that already is the device name gets no suffix, which would only repeat it.
    if (twin && bases[i] != devices[i].device) {
      std::string suffix = " (" + devices[i].device + ")";
      // The device suffix is used only when at least four bytes of the base still fit beside it,
      // so a suffix of at most 27 bytes.
      if (suffix.size() + 4 <= kMaxSourceName) {
        name = Truncate(bases[i], kMaxSourceName - suffix.size()) + suffix;
      }
    }
    names.push_back(name);
  }
  // Whatever still collides (long device names, equal prefixes) gets a number.
  for (size_t i = 0; i < names.size(); ++i) {
    auto clash = [&](const std::string& candidate) {
      for (size_t j = 0; j < names.size(); ++j) {
        if (j != i && names[j] == candidate) {
          return true;
        }
      }
      return false;
    };
    if (!clash(names[i])) {
      continue;
    }
    // n counts up from 2 until the candidate clashes with no other entry; the base is cut so that
    // base plus suffix still fits in 31 bytes.
    for (int n = 2;; ++n) {
      std::string suffix = " #" + std::to_string(n);
      std::string candidate = Truncate(names[i], kMaxSourceName - suffix.size()) + suffix;
      if (!clash(candidate)) {
        names[i] = candidate;
        break;
      }
    }
  }
  return names;
}

ScannerControl::ScannerControl(UiPoster poster, PageLimits limits, ControlTimings timings)
    : poster_(std::move(poster)), limits_(limits), timings_(timings) {}

// The session is closed first, which stops the reading thread. The generation bump then makes
// every task still queued for this control find a stale number and do nothing, and the shared SANE
// use is given up last.
ScannerControl::~ScannerControl() {
  CloseSession();
  generation_->fetch_add(1);
  if (initialised_) {
    std::lock_guard lock(saneMutex);
    --saneUsers;
    ExitSaneWhenUnused();
  }
}

void ScannerControl::SetDeviceOptions(DeviceOptions options) {
  // Applied only by OpenSession, so new options take effect when the next session is opened.
  deviceOptions_ = std::move(options);
}

void ScannerControl::SetDeviceOptionsBeforePage(int32_t page, DeviceOptions options) {
  // One entry per page: a new set replaces any earlier one for the same page, and an empty set
  // just removes it. The text values are turned into SANE words only at StartAcquire.
  std::erase_if(laterOptions_, [page](const auto& entry) { return entry.first == page; });
  if (!options.empty()) {
    laterOptions_.emplace_back(page, std::move(options));
  }
}

HResult ScannerControl::Failure(int32_t number, std::string text) {
  // The number and text stay until the next failure, where ErrorNumber and ErrorText read them;
  // success does not clear them.
  errorNumber_ = number;
  errorText_ = std::move(text);
  return kControlFailure;
}

HResult ScannerControl::EnsureInit() {
  // A control joins the shared SANE start once. sane_init is called only when no control has it
  // running, and a failure leaves initialised_ false so a later call tries again.
  if (initialised_) {
    return kOk;
  }
  std::lock_guard lock(saneMutex);
  if (!saneRunning) {
    SANE_Int version = 0;
    SANE_Status status = sane_init(&version, nullptr);
    if (status != SANE_STATUS_GOOD) {
      return Failure(kErrorNoDevice,
                     std::string("SANE could not start: ") + sane_strstatus(status));
    }
    saneRunning = true;
  }
  ++saneUsers;
  initialised_ = true;
  // A device named in the environment becomes the current one, and namedDevice_ makes
  // CurrentSource refuse to put another in its place.
  if (const char* preferred = std::getenv("SANE_DEFAULT_DEVICE"); preferred && *preferred) {
    currentDevice_ = preferred;
    namedDevice_ = true;
  }
  return kOk;
}

void ScannerControl::LoadSources() {
  const SANE_Device** list = nullptr;
  std::vector<DeviceInfo> devices;
  // Local-only is false, so network devices are listed too; missing name, vendor, model or type
  // fields become empty strings.
  if (sane_get_devices(&list, SANE_FALSE) == SANE_STATUS_GOOD && list) {
    for (const SANE_Device** d = list; *d; ++d) {
      devices.push_back({(*d)->name ? (*d)->name : "", (*d)->vendor ? (*d)->vendor : "",
                         (*d)->model ? (*d)->model : "", (*d)->type ? (*d)->type : ""});
    }
  }
  // SANE lists devices in whatever order its backends answered; sorted, the list is stable.
  std::sort(devices.begin(), devices.end(),
            [](const DeviceInfo& a, const DeviceInfo& b) { return a.device < b.device; });
  std::vector<std::string> names = MakeSourceNames(devices);
  sources_.clear();
  for (size_t i = 0; i < devices.size(); ++i) {
    sources_.push_back({devices[i].device, names[i], devices[i]});
  }
}

HResult ScannerControl::PrepareSources() {
  // Always reports success; an init failure is left in the error fields instead. While a session
  // is open the list is kept as it is.
  if (EnsureInit() == kOk && !handle_) {
    LoadSources();
  }
  return kOk;
}

HResult ScannerControl::SourceCount(int32_t* count) {
  // Only the first call lists devices; later calls count the list loaded earlier.
  if (!initialised_) {
    PrepareSources();
  }
  *count = int32_t(sources_.size());
  return kOk;
}

HResult ScannerControl::SourceName(int32_t index, std::string* name) {
  // Indexes refer to the sorted list from the last LoadSources.
  if (index < 0 || size_t(index) >= sources_.size()) {
    return Failure(kErrorBadValue, "No scanner with number " + std::to_string(index));
  }
  *name = sources_[size_t(index)].name;
  return kOk;
}

std::string ScannerControl::DeviceName(int32_t index) const {
  if (index < 0 || size_t(index) >= sources_.size()) {
    return "";
  }
  return sources_[size_t(index)].device;
}

HResult ScannerControl::SourceInfo(int32_t index, DeviceInfo* info) {
  if (index < 0 || size_t(index) >= sources_.size()) {
    return Failure(kErrorBadValue, "No scanner with number " + std::to_string(index));
  }
  *info = sources_[size_t(index)].info;
  return kOk;
}

HResult ScannerControl::CurrentSource(int32_t* index) {
  // The current device is looked up by its SANE name, so the index follows it even if the list was
  // reloaded in between.
  if (!initialised_) {
    PrepareSources();
  }
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i].device == currentDevice_) {
      *index = int32_t(i);
      return kOk;
    }
  }
  if (sources_.empty()) {
    return Failure(kErrorNoDevice, "No scanner found");
  }
  if (namedDevice_) {
    // A scanner named from outside is that scanner or none: another one would scan in its place
    // without a word.
    return Failure(kErrorNoDevice,
                   "The scanner " + currentDevice_ + " named by SANE_DEFAULT_DEVICE is not there");
  }
  // The fallback is stored, so later calls and OpenSession use the same first device of the sorted
  // list.
  currentDevice_ = sources_[0].device;
  *index = 0;
  return kOk;
}

HResult ScannerControl::SelectSource(int32_t index) {
  // The open handle belongs to the old device, so the choice is refused until the session is
  // closed.
  if (handle_) {
    return Failure(kErrorAcquiring, "Close the scanner session before choosing another scanner");
  }
  if (index < 0 || size_t(index) >= sources_.size()) {
    return Failure(kErrorBadValue, "No scanner with number " + std::to_string(index));
  }
  currentDevice_ = sources_[size_t(index)].device;
  // An explicit choice replaces the device named by SANE_DEFAULT_DEVICE.
  namedDevice_ = false;
  return kOk;
}

HResult ScannerControl::ShowSelectSourceDialog() {
  // The list is loaded afresh before asking. If CurrentSource fails, the dialog is offered with
  // index 0 selected.
  PrepareSources();
  if (sources_.empty()) {
    return Failure(kErrorNoDevice, "No scanner found");
  }
  if (!selectDialog_) {
    return Failure(kErrorNotSupported, "No way to ask for a scanner here");
  }
  int32_t current = 0;
  CurrentSource(&current);
  std::vector<std::string> names;
  for (const auto& s : sources_) {
    names.push_back(s.name);
  }
  std::optional<int> chosen = selectDialog_(names, current);
  // No answer from the dialog means nothing was chosen; the current source stays and the call
  // still succeeds.
  if (chosen) {
    return SelectSource(*chosen);
  }
  return kOk;
}

HResult ScannerControl::OpenSession() {
  // Calling it again with a session open changes nothing, including the device options.
  if (handle_) {
    return kOk;
  }
  HResult r = EnsureInit();
  if (r != kOk) {
    return r;
  }
  if (sources_.empty()) {
    LoadSources();
  }
  int32_t index = 0;
  r = CurrentSource(&index);
  if (r != kOk) {
    return r;
  }
  // SANE fills handle_ on success; on failure it is reset so no stale handle remains.
  SANE_Status status = sane_open(currentDevice_.c_str(), &handle_);
  if (status != SANE_STATUS_GOOD) {
    handle_ = nullptr;
    // Passing one delivered page keeps NO_DOCS from reading as an empty feeder; statuses that
    // would end quietly become kErrorDevice, since the open did fail.
    StatusError e = ErrorForStatus(status, 1);
    return Failure(e.number == kErrorNone ? kErrorDevice : e.number,
                   "Could not open " + currentDevice_ + ": " + sane_strstatus(status));
  }
  // Per-session state: a transfer count of -1 asks for every page, duplex starts off, and no page
  // is current.
  transferCount_ = -1;
  duplexEnabled_ = false;
  haveCurrent_ = false;
  initialValues_.clear();
  // Values read right after opening become the defaults that DescribeNumberOption reports for
  // these options.
  for (const char* name : {SANE_NAME_BRIGHTNESS, SANE_NAME_SCAN_RESOLUTION,
                           SANE_NAME_SCAN_X_RESOLUTION, SANE_NAME_SCAN_Y_RESOLUTION}) {
    int i = FindOption(name);
    if (i > 0) {
      if (auto v = OptionNumber(i)) {
        initialValues_.emplace_back(i, *v);
      }
    }
  }
  for (const auto& [name, value] : deviceOptions_) {
    int i = FindOption(name.c_str());
    // A name the device does not have fails like a value it refuses, and either one closes the
    // device again so no half-configured session stays open.
    r = i > 0 ? SetOptionText(i, value) : Failure(kErrorNotSupported, "No option " + name);
    if (r != kOk) {
      sane_close(handle_);
      handle_ = nullptr;
      return r;
    }
  }
  return kOk;
}

HResult ScannerControl::CloseSession() {
  // The thread is stopped before anything else, so no device call runs while the handle is closed.
  // If it is stranded it closes the handle itself, and this call only forgets it.
  bool ours = StopWorker();
  // Queued tasks from the acquisition of this session will find a newer number and be dropped.
  generation_->fetch_add(1);
  haveCurrent_ = false;
  current_ = {};
  if (handle_ && ours) {
    sane_close(handle_);
  }
  handle_ = nullptr;
  return kOk;
}

HResult ScannerControl::NeedSession() {
  if (!handle_) {
    return Failure(kErrorNoSession, "No scanner session is open");
  }
  return kOk;
}

HResult ScannerControl::SetShowDriverUI(int32_t show) {
  // Only switching the interface off is accepted, since there is none to show.
  if (show) {
    return Failure(kErrorNotSupported, "The scanner has no user interface of its own");
  }
  return kOk;
}

// ---- options ------------------------------------------------------------------------------

int ScannerControl::FindOption(const char* name) const {
  // Option 0 of a SANE device is its option count, so the search starts at 1 and runs until no
  // descriptor comes back. An inactive option counts as absent, so callers treat it as
  // unsupported. Without a session the result is -1.
  if (!handle_) {
    return -1;
  }
  for (int i = 1;; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, i);
    if (!d) {
      return -1;
    }
    if (d->name && std::strcmp(d->name, name) == 0 && SANE_OPTION_IS_ACTIVE(d->cap)) {
      return i;
    }
  }
}

std::optional<double> ScannerControl::OptionNumber(int index) const {
  const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, index);
  // Only integer, fixed and bool options of at least one word are read; size is in bytes.
  if (!d || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED && d->type != SANE_TYPE_BOOL) ||
      d->size < SANE_Int(sizeof(SANE_Word))) {
    return std::nullopt;
  }
  // The whole array is fetched, since the device writes all of it, but only its first element is
  // returned.
  std::vector<SANE_Word> words(size_t(d->size) / sizeof(SANE_Word));
  if (sane_control_option(handle_, index, SANE_ACTION_GET_VALUE, words.data(), nullptr) !=
      SANE_STATUS_GOOD) {
    return std::nullopt;
  }
  return FromWord(d, words[0]);
}

std::optional<std::string> ScannerControl::OptionString(int index) const {
  const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, index);
  if (!d || d->type != SANE_TYPE_STRING || d->size <= 0) {
    return std::nullopt;
  }
  // One byte more than the option size, all zero, so the text ends even when the device fills the
  // whole buffer.
  std::vector<char> text(size_t(d->size) + 1, '\0');
  if (sane_control_option(handle_, index, SANE_ACTION_GET_VALUE, text.data(), nullptr) !=
      SANE_STATUS_GOOD) {
    return std::nullopt;
  }
  return std::string(text.data());
}

HResult ScannerControl::SetOptionNumber(int index, double value, const char* what) {
  const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, index);
  if (!d || !SANE_OPTION_IS_SETTABLE(d->cap) ||
      (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED && d->type != SANE_TYPE_BOOL)) {
    return Failure(kErrorNotSupported, std::string(what) + " cannot be set on this scanner");
  }
  // Every element of an array option gets the same value, after Constrain fits it to the option's
  // range or word list.
  std::vector<SANE_Word> words(std::max<size_t>(1, size_t(d->size) / sizeof(SANE_Word)),
                               ToWord(d, Constrain(d, value)));
  SANE_Int info = 0;
  SANE_Status status =
      sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, words.data(), &info);
  if (status != SANE_STATUS_GOOD) {
    // A status that would otherwise end quietly still counts as a device error here, since the
    // value was refused.
    return Failure(ErrorForStatus(status, 1).number == kErrorNone
                       ? kErrorDevice
                       : ErrorForStatus(status, 1).number,
                   std::string("Could not set ") + what + ": " + sane_strstatus(status));
  }
  return kOk;
}

HResult ScannerControl::SetOptionString(int index, const std::string& value, const char* what) {
  const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, index);
  if (!d || !SANE_OPTION_IS_SETTABLE(d->cap) || d->type != SANE_TYPE_STRING || d->size <= 0) {
    return Failure(kErrorNotSupported, std::string(what) + " cannot be set on this scanner");
  }
  std::vector<char> text(size_t(d->size), '\0');
  // At most size - 1 bytes are copied, so the zero at the end stays and longer text is cut to fit.
  std::memcpy(text.data(), value.data(), std::min(value.size(), text.size() - 1));
  SANE_Int info = 0;
  SANE_Status status =
      sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, text.data(), &info);
  if (status != SANE_STATUS_GOOD) {
    // Every refusal of a text value is reported as not supported, whatever the status.
    return Failure(kErrorNotSupported, std::string("Could not set ") + what + " to " + value +
                                           ": " + sane_strstatus(status));
  }
  return kOk;
}

HResult ScannerControl::SetOptionText(int index, const std::string& text) {
  const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, index);
  std::string what = d && d->name ? d->name : "option";
  if (!d) {
    return Failure(kErrorNotSupported, "No option " + what);
  }
  // A bool is set only by "yes", "true" or "1" in any case; any other text turns it off. Numbers
  // are read with the C locale, so "1.5" works under any program locale, and text after the number
  // is ignored, so "300dpi" gives 300.
  switch (d->type) {
    case SANE_TYPE_STRING:
      return SetOptionString(index, text, what.c_str());
    case SANE_TYPE_BOOL: {
      std::string l = Lower(text);
      return SetOptionNumber(index, (l == "yes" || l == "true" || l == "1") ? 1 : 0, what.c_str());
    }
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED: {
      char* end = nullptr;
      double v = strtod_l(text.c_str(), &end, CNumericLocale());
      if (end == text.c_str()) {
        return Failure(kErrorBadValue, what + " needs a number, not " + text);
      }
      return SetOptionNumber(index, v, what.c_str());
    }
    default:
      return Failure(kErrorNotSupported, what + " cannot be set from text");
  }
}

// ---- capabilities -------------------------------------------------------------------------

namespace {

// Source entries that scan both sides, as backends name them: "ADF Duplex", "Duplex",
// "ADF Front+Back", "Automatic Document Feeder(left aligned,Duplex)", "Both sides"...
bool NamesBothSides(const std::string& lower) {
  // Expects text already lower-cased, as Lower returns it.
  for (const char* word :
       {"duplex", "front+back", "front + back", "front&back", "front & back", "front/back",
        "both sides", "two-sided", "two sided", "double-sided", "double sided"}) {
    if (Contains(lower, word)) {
      return true;
    }
  }
  return false;
}

// A feeder entry that scans only the back of each sheet ("ADF Back") is no simplex feeder.
bool BackOnly(const std::string& lower) {
  // "adf back" counts as back-only; "adf front" and "adf front+back" do not.
  return Contains(lower, "back") && !Contains(lower, "front");
}

}  // namespace

std::vector<std::pair<std::string, ScannerControl::SourceKind>> ScannerControl::SourceEntries()
    const {
  std::vector<std::pair<std::string, SourceKind>> out;
  // Empty when the device has no active scan-source option.
  int i = FindOption(SANE_NAME_SCAN_SOURCE);
  if (i <= 0) {
    return out;
  }
  for (const std::string& entry : StringList(sane_get_option_descriptor(handle_, i))) {
    std::string l = Lower(entry);
    SourceKind kind = SourceKind::Flatbed;
    // Both-sides words are tested first, so "ADF Duplex" is a duplex feeder although it also says
    // "adf". Entries matching neither list, such as "Transparency", count as flatbed.
    if (NamesBothSides(l)) {
      kind = SourceKind::DuplexFeeder;
    } else if (Contains(l, "adf") || Contains(l, "feeder") || Contains(l, "automatic document") ||
               Contains(l, "sheet")) {
      kind = SourceKind::Feeder;
    }
    out.emplace_back(entry, kind);
  }
  return out;
}

ScannerControl::DuplexSwitch ScannerControl::FindDuplexSwitch() const {
  // Three forms are tried in order and the first found wins: a both-sides source entry, a settable
  // bool option named "duplex", and then a string mode option under one of three names.
  DuplexSwitch sw;
  for (const auto& [entry, kind] : SourceEntries()) {
    if (kind == SourceKind::DuplexFeeder) {
      sw.form = DuplexForm::Source;
      sw.entry = entry;
      return sw;
    }
  }
  int i = FindOption("duplex");
  if (i > 0) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, i);
    if (d && d->type == SANE_TYPE_BOOL && SANE_OPTION_IS_SETTABLE(d->cap)) {
      sw.form = DuplexForm::BoolOption;
      sw.option = i;
      return sw;
    }
  }
  for (const char* name : {"adf-mode", "adf_mode", "feeder-mode"}) {
    i = FindOption(name);
    if (i <= 0) {
      continue;
    }
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, i);
    if (!d || d->type != SANE_TYPE_STRING || !SANE_OPTION_IS_SETTABLE(d->cap)) {
      continue;
    }
    // Within one mode option the last both-sides entry and the first other entry that is not
    // back-only are kept. {"Simplex", "Duplex"} gives "Duplex" for both sides and "Simplex" for
    // one.
    for (const std::string& entry : StringList(d)) {
      std::string l = Lower(entry);
      if (NamesBothSides(l)) {
        sw.entry = entry;
      } else if (sw.simplexEntry.empty() && !BackOnly(l)) {
        sw.simplexEntry = entry;
      }
    }
    if (!sw.entry.empty() && !sw.simplexEntry.empty()) {
      sw.form = DuplexForm::ModeOption;
      sw.option = i;
      return sw;
    }
    // Cleared so that half a match under one option name is not carried over to the next.
    sw.entry.clear();
    sw.simplexEntry.clear();
  }
  return sw;
}

std::string ScannerControl::DuplexMethod() const {
  // Describes the switch for display, for example "option adf-mode Duplex"; empty without a
  // session or a switch.
  if (!handle_) {
    return "";
  }
  DuplexSwitch sw = FindDuplexSwitch();
  switch (sw.form) {
    case DuplexForm::Source:
      return "source " + sw.entry;
    case DuplexForm::BoolOption:
      return "option duplex";
    case DuplexForm::ModeOption: {
      const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, sw.option);
      return std::string("option ") + (d && d->name ? d->name : "") + " " + sw.entry;
    }
    case DuplexForm::None:
      break;
  }
  return "";
}

std::optional<ScannerControl::SourceKind> ScannerControl::CurrentSourceKind() const {
  // Nothing when the device has no source option; a value that is unreadable or not in the list
  // counts as flatbed.
  int i = FindOption(SANE_NAME_SCAN_SOURCE);
  if (i <= 0) {
    return std::nullopt;
  }
  auto value = OptionString(i);
  for (const auto& [entry, kind] : SourceEntries()) {
    if (value && *value == entry) {
      return kind;
    }
  }
  return SourceKind::Flatbed;
}

HResult ScannerControl::ApplySource(bool feeder, bool duplex) {
  // The entry is chosen and set as the source first, and the duplex switch is set after it.
  auto entries = SourceEntries();
  DuplexSwitch sw = FindDuplexSwitch();
  // The first entry of the kind, one whose name says `preferred` before any other, and a
  // back-only feeder entry only when nothing else is there.
  auto find = [&](SourceKind kind, const char* preferred) -> const std::string* {
    const std::string* found = nullptr;
    int foundRank = -1;
    for (const auto& [entry, k] : entries) {
      if (k != kind) {
        continue;
      }
      std::string l = Lower(entry);
      // Back-only entries rank 0, entries naming `preferred` rank 2 and others 1; the strict
      // comparison keeps the first of equal rank. For a feeder with "front" preferred, {"ADF
      // Back", "ADF Front", "ADF"} gives "ADF Front".
      int rank = BackOnly(l) ? 0 : (preferred && Contains(l, preferred)) ? 2 : 1;
      if (rank > foundRank) {
        found = &entry;
        foundRank = rank;
      }
    }
    return found;
  };
  const std::string* entry = nullptr;
  if (feeder) {
    // When both sides come from the source entry, a duplex entry is wanted and a plain feeder
    // entry is the fallback. Otherwise a plain feeder entry comes first and a duplex entry is the
    // fallback.
    bool bothSidesBySource = duplex && sw.form == DuplexForm::Source;
    entry = bothSidesBySource ? find(SourceKind::DuplexFeeder, nullptr)
                              : find(SourceKind::Feeder, "front");
    if (!entry) {
      entry = bothSidesBySource ? find(SourceKind::Feeder, "front")
                                : find(SourceKind::DuplexFeeder, nullptr);
    }
    if (!entry) {
      return Failure(kErrorNotSupported, "The scanner has no document feeder");
    }
  } else {
    entry = find(SourceKind::Flatbed, "flatbed");
    if (!entry) {
      return Failure(kErrorNotSupported, "The document feeder cannot be switched off");
    }
  }
  HResult r = SetOptionString(FindOption(SANE_NAME_SCAN_SOURCE), *entry, "source");
  if (r == kOk) {
    // Some backends grey the switch out on the flatbed: only switching it on must work.
    HResult sides = ApplyDuplexOption(sw, feeder && duplex);
    if (feeder && duplex) {
      r = sides;
    }
  }
  return r;
}

HResult ScannerControl::ApplyDuplexOption(const DuplexSwitch& sw, bool bothSides) {
  // A source-entry switch was already set with the source itself, and without a switch there is
  // nothing to set.
  switch (sw.form) {
    case DuplexForm::BoolOption:
      return SetOptionNumber(sw.option, bothSides ? 1 : 0, "duplex");
    case DuplexForm::ModeOption:
      return SetOptionString(sw.option, bothSides ? sw.entry : sw.simplexEntry, "feeder mode");
    case DuplexForm::Source:
    case DuplexForm::None:
      break;
  }
  return kOk;
}

int32_t ScannerControl::CurrentPixelType() const {
  // The mode option decides when the device has one, and grey at a bit depth of 1 counts as line
  // art. Otherwise the current frame parameters decide: a grey frame of depth 1 is line art, any
  // other grey frame is grey, and every other format is colour.
  int mode = FindOption(SANE_NAME_SCAN_MODE);
  if (mode > 0) {
    int kind = ModeKind(OptionString(mode).value_or(""));
    int depth = FindOption(SANE_NAME_BIT_DEPTH);
    // An unreadable depth counts as 8, so it never turns grey into line art.
    if (kind == kGreyMode && depth > 0 && OptionNumber(depth).value_or(8) == 1) {
      return kLineArtMode;
    }
    return kind;
  }
  SANE_Parameters p{};
  if (sane_get_parameters(handle_, &p) != SANE_STATUS_GOOD) {
    return kOtherMode;
  }
  if (p.format == SANE_FRAME_GRAY) {
    return p.depth == 1 ? kLineArtMode : kGreyMode;
  }
  return kColourMode;
}

HResult ScannerControl::ApplyPixelType(int32_t type) {
  int mode = FindOption(SANE_NAME_SCAN_MODE);
  std::string unsupported =
      "Pixel type " + std::to_string(type) + " is not supported by this scanner";
  if (mode <= 0) {
    // The device decides what it delivers; only that is true.
    return CurrentPixelType() == type ? kOk : Failure(kErrorNotSupported, unsupported);
  }
  auto modes = StringList(sane_get_option_descriptor(handle_, mode));
  auto entryFor = [&](int kind) -> std::optional<std::string> {
    for (const auto& m : modes) {
      // A halftone entry is never chosen for line art, although ModeKind classes it as such.
      if (ModeKind(m) == kind && !(kind == kLineArtMode && Contains(Lower(m), "halftone"))) {
        return m;
      }
    }
    return std::nullopt;
  };
  auto entry = entryFor(type);
  int wantDepth = 8;
  if (!entry && type == kLineArtMode) {
    // Grey at one bit per pixel is line art on devices that have no mode of that name.
    entry = entryFor(kGreyMode);
    wantDepth = 1;
  }
  if (!entry) {
    return Failure(kErrorNotSupported, unsupported);
  }
  HResult r = SetOptionString(mode, *entry, "mode");
  if (r != kOk) {
    return r;
  }
  int depth = FindOption(SANE_NAME_BIT_DEPTH);
  if (depth > 0) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, depth);
    // The depth is set when the list has it, or when the option has no word list, in which case
    // Constrain fits the value. An 8-bit depth missing from a word list leaves the depth as it
    // was, while a missing 1-bit depth fails the request after the mode has already been set.
    if (ListsWord(d, wantDepth) || d->constraint_type != SANE_CONSTRAINT_WORD_LIST) {
      r = SetOptionNumber(depth, wantDepth, "bit depth");
    } else if (wantDepth == 1) {
      r = Failure(kErrorNotSupported, unsupported);
    }
  } else if (wantDepth == 1) {
    r = Failure(kErrorNotSupported, unsupported);
  }
  return r;
}

ScannerControl::CapabilityState ScannerControl::DescribeNumberOption(int index) const {
  // Unsupported unless the option reads as a number. The default is the value recorded at
  // OpenSession, if any, and otherwise the current value.
  CapabilityState s;
  const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, index);
  auto value = OptionNumber(index);
  if (!d || !value) {
    return s;
  }
  s.supported = true;
  s.value = *value;
  s.defaultValue = *value;
  for (const auto& [i, v] : initialValues_) {
    if (i == index) {
      s.defaultValue = v;
    }
  }
  s.min = s.max = s.value;
  // A range gives min, max and step, with a step of 0 reported as 1. A word list gives an
  // enumeration with its count and its lowest and highest words. Any other constraint gives min =
  // max = value.
  if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) {
    s.container = kRange;
    s.min = FromWord(d, d->constraint.range->min);
    s.max = FromWord(d, d->constraint.range->max);
    s.step = FromWord(d, d->constraint.range->quant);
    if (s.step == 0) {
      s.step = 1;
    }
  } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list) {
    s.container = kEnumeration;
    s.itemCount = d->constraint.word_list[0];
    for (SANE_Word i = 1; i <= s.itemCount; ++i) {
      double w = FromWord(d, d->constraint.word_list[i]);
      s.min = i == 1 ? w : std::min(s.min, w);
      s.max = i == 1 ? w : std::max(s.max, w);
    }
  }
  return s;
}

double ScannerControl::Resolution() const {
  // The shared resolution wins over the x resolution; 0 when neither can be read, which leaves
  // pixel units with no way to convert.
  for (const char* name : {SANE_NAME_SCAN_RESOLUTION, SANE_NAME_SCAN_X_RESOLUTION}) {
    int i = FindOption(name);
    if (i > 0) {
      if (auto v = OptionNumber(i)) {
        return *v;
      }
    }
  }
  return 0;
}

ScannerControl::CapabilityState ScannerControl::Describe(int32_t id) const {
  // A default state is unsupported, and that is returned for an unknown id or a missing session.
  CapabilityState s;
  if (!handle_) {
    return s;
  }
  auto oneValue = [](double v) {
    CapabilityState c;
    c.supported = true;
    c.value = c.defaultValue = c.min = c.max = v;
    return c;
  };
  auto entries = SourceEntries();
  auto has = [&](SourceKind kind) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& e) { return e.second == kind; });
  };
  bool feeder = has(SourceKind::Feeder) || has(SourceKind::DuplexFeeder);
  switch (id) {
    case kCapBrightness: {
      int i = FindOption(SANE_NAME_BRIGHTNESS);
      return i > 0 ? DescribeNumberOption(i) : s;
    }
    case kCapPixelType: {
      int32_t current = CurrentPixelType();
      int mode = FindOption(SANE_NAME_SCAN_MODE);
      if (mode <= 0) {
        return current == kOtherMode ? s : oneValue(current);
      }
      // Every mode kind the list names is counted, and line art is added when grey exists and the
      // depth list holds 1 bit. The range 0 to 2 is reported as it is, whichever kinds the device
      // has.
      bool kinds[3] = {};
      for (const auto& m : StringList(sane_get_option_descriptor(handle_, mode))) {
        int k = ModeKind(m);
        if (k >= 0) {
          kinds[k] = true;
        }
      }
      int depth = FindOption(SANE_NAME_BIT_DEPTH);
      if (kinds[kGreyMode] && depth > 0 &&
          ListsWord(sane_get_option_descriptor(handle_, depth), 1)) {
        kinds[kLineArtMode] = true;
      }
      // An unclassified current mode is reported as line art (0).
      s = oneValue(std::max(current, 0));
      s.container = kEnumeration;
      s.itemCount = int32_t(kinds[0]) + int32_t(kinds[1]) + int32_t(kinds[2]);
      s.min = 0;
      s.max = 2;
      return s;
    }
    case kCapUnits:
      // Units are fixed to inches (0), the only unit ApplyCapability accepts.
      return oneValue(0);
    case kCapXResolution:
    case kCapYResolution: {
      // A separate x or y option is preferred, and the shared resolution option is the fallback.
      int i = FindOption(id == kCapXResolution ? SANE_NAME_SCAN_X_RESOLUTION
                                               : SANE_NAME_SCAN_Y_RESOLUTION);
      if (i <= 0) {
        i = FindOption(SANE_NAME_SCAN_RESOLUTION);
      }
      return i > 0 ? DescribeNumberOption(i) : s;
    }
    case kCapUiControllable:
      return oneValue(1);
    case kCapTransferCount:
      return oneValue(transferCount_);
    case kCapFeederEnabled:
    case kCapAutoFeed: {
      // Reported only for devices with a feeder source: 1 when the current source is a feeder of
      // either kind, else 0.
      if (!feeder) {
        return s;
      }
      auto kind = CurrentSourceKind();
      return oneValue(kind && *kind != SourceKind::Flatbed ? 1 : 0);
    }
    case kCapDuplex:
      return FindDuplexSwitch().form != DuplexForm::None ? oneValue(1) : s;
    case kCapDuplexEnabled:
      // The enabled state is the one last asked for, not a value read back from the device.
      return FindDuplexSwitch().form != DuplexForm::None ? oneValue(duplexEnabled_ ? 1 : 0) : s;
    default:
      return s;
  }
}

HResult ScannerControl::SelectCapability(int32_t id) {
  // Only stores the id; every Cap getter and ApplyCapability act on the id stored here.
  selected_ = id;
  return kOk;
}

HResult ScannerControl::CapSupported(bool* supported) {
  *supported = Describe(selected_).supported;
  return kOk;
}

// Each getter describes the selected capability afresh and returns one field as a float.
#define VLM_CAP_GETTER(Name, field)                                                    \
  HResult ScannerControl::Name(float* value) {                                         \
    CapabilityState s = Describe(selected_);                                           \
    if (!s.supported) {                                                                \
      return Failure(kErrorNotSupported,                                               \
                     "Capability " + std::to_string(selected_) + " is not supported"); \
    }                                                                                  \
    *value = float(s.field);                                                           \
    return kOk;                                                                        \
  }
VLM_CAP_GETTER(CapValue, value)
VLM_CAP_GETTER(CapDefault, defaultValue)
VLM_CAP_GETTER(CapMin, min)
VLM_CAP_GETTER(CapMax, max)
VLM_CAP_GETTER(CapStep, step)
#undef VLM_CAP_GETTER

HResult ScannerControl::CapContainer(int32_t* kind) {
  CapabilityState s = Describe(selected_);
  if (!s.supported) {
    return Failure(kErrorNotSupported,
                   "Capability " + std::to_string(selected_) + " is not supported");
  }
  *kind = s.container;
  return kOk;
}

HResult ScannerControl::CapItemCount(int32_t* count) {
  CapabilityState s = Describe(selected_);
  if (!s.supported) {
    return Failure(kErrorNotSupported,
                   "Capability " + std::to_string(selected_) + " is not supported");
  }
  *count = s.itemCount;
  return kOk;
}

HResult ScannerControl::ErrorNumber(int32_t* number) {
  *number = errorNumber_;
  return kOk;
}

HResult ScannerControl::ErrorText(std::string* text) {
  *text = errorText_;
  return kOk;
}

HResult ScannerControl::SetCapContainerOut(int32_t kind) {
  // Only a single value can be set.
  if (kind != kOneValue) {
    return Failure(kErrorNotSupported, "Only single values can be applied");
  }
  return kOk;
}

HResult ScannerControl::SetCapValueOut(float value) {
  // Kept until ApplyCapability applies it to the selected capability.
  valueOut_ = value;
  return kOk;
}

HResult ScannerControl::ApplyCapability() {
  // Settings need an open session and are refused while pages are being read, since the reading
  // thread owns the device then.
  HResult r = NeedSession();
  if (r != kOk) {
    return r;
  }
  if (Acquiring()) {
    return Failure(kErrorAcquiring, "The scanner is scanning");
  }
  const double v = valueOut_;
  auto entries = SourceEntries();
  auto has = [&](SourceKind kind) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& e) { return e.second == kind; });
  };
  switch (selected_) {
    case kCapBrightness: {
      int i = FindOption(SANE_NAME_BRIGHTNESS);
      if (i <= 0) {
        return Failure(kErrorNotSupported, "The scanner has no brightness setting");
      }
      return SetOptionNumber(i, v, "brightness");
    }
    case kCapPixelType:
      // The float value is truncated, so 1.9 asks for pixel type 1.
      return ApplyPixelType(int32_t(v));
    case kCapUnits:
      return v == 0 ? kOk : Failure(kErrorNotSupported, "Only inches are supported as units");
    case kCapXResolution:
    case kCapYResolution: {
      int i = FindOption(selected_ == kCapXResolution ? SANE_NAME_SCAN_X_RESOLUTION
                                                      : SANE_NAME_SCAN_Y_RESOLUTION);
      if (i <= 0) {
        i = FindOption(SANE_NAME_SCAN_RESOLUTION);
      }
      if (i <= 0) {
        return Failure(kErrorNotSupported, "The scanner has no resolution setting");
      }
      return SetOptionNumber(i, v, "resolution");
    }
    case kCapTransferCount: {
      // -1 means every page the feeder holds; 0 and values below -1 are refused. StartAcquire uses
      // the count only when a feeder source is current.
      int32_t count = int32_t(v);
      if (count != -1 && count < 1) {
        return Failure(kErrorBadValue, "Transfer count " + std::to_string(count) + " is not valid");
      }
      transferCount_ = count;
      return kOk;
    }
    case kCapFeederEnabled:
    case kCapAutoFeed:
      if (!has(SourceKind::Feeder) && !has(SourceKind::DuplexFeeder)) {
        return Failure(kErrorNotSupported, "The scanner has no document feeder");
      }
      // Switching the feeder keeps the duplex choice already made.
      return ApplySource(v != 0, duplexEnabled_);
    case kCapDuplexEnabled: {
      DuplexSwitch sw = FindDuplexSwitch();
      if (sw.form == DuplexForm::None) {
        return Failure(kErrorNotSupported, "The scanner cannot scan both sides");
      }
      // Stored first, so on the flatbed the choice takes effect when the feeder is switched on
      // later.
      duplexEnabled_ = v != 0;
      auto kind = CurrentSourceKind();
      if (!kind) {
        // A sheet-fed device without a source choice: the switch alone decides.
        return ApplyDuplexOption(sw, duplexEnabled_);
      }
      return *kind != SourceKind::Flatbed ? ApplySource(true, duplexEnabled_) : kOk;
    }
    default:
      return Failure(kErrorNotSupported,
                     "Capability " + std::to_string(selected_) + " cannot be set");
  }
}

// ---- scan area ----------------------------------------------------------------------------

HResult ScannerControl::GetImageLayout(float* left, double* top, double* right, double* bottom) {
  // Each corner is converted to inches from the unit of its own option: millimetres divide by
  // 25.4, so 215.9 mm gives 8.5 in, and pixels divide by the resolution. Any other unit, or pixels
  // without a resolution, fails and leaves the outputs as they were.
  HResult r = NeedSession();
  if (r != kOk) {
    return r;
  }
  const char* names[4] = {SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_TL_Y, SANE_NAME_SCAN_BR_X,
                          SANE_NAME_SCAN_BR_Y};
  double inches[4];
  double dpi = Resolution();
  for (int k = 0; k < 4; ++k) {
    int i = FindOption(names[k]);
    auto v = i > 0 ? OptionNumber(i) : std::nullopt;
    if (!v) {
      return Failure(kErrorNotSupported, "The scanner has no scan area");
    }
    SANE_Unit unit = sane_get_option_descriptor(handle_, i)->unit;
    if (unit == SANE_UNIT_MM) {
      inches[k] = *v / 25.4;
    } else if (unit == SANE_UNIT_PIXEL && dpi > 0) {
      inches[k] = *v / dpi;
    } else {
      return Failure(kErrorNotSupported, "The scanner's scan area has no usable unit");
    }
  }
  *left = float(inches[0]);
  *top = inches[1];
  *right = inches[2];
  *bottom = inches[3];
  return kOk;
}

HResult ScannerControl::SetImageLayout(float left, double top, double right, double bottom) {
  HResult r = NeedSession();
  if (r != kOk) {
    return r;
  }
  // Written as negated comparisons, so a NaN edge is refused as well.
  if (!(right > left) || !(bottom > top) || left < 0 || top < 0) {
    return Failure(kErrorBadValue, "The scan area is empty");
  }
  // Bottom-right first: some devices refuse a top-left beyond the old bottom-right.
  const char* names[4] = {SANE_NAME_SCAN_BR_X, SANE_NAME_SCAN_BR_Y, SANE_NAME_SCAN_TL_X,
                          SANE_NAME_SCAN_TL_Y};
  double inches[4] = {right, bottom, double(left), top};
  int indexes[4];
  for (int k = 0; k < 4; ++k) {
    indexes[k] = FindOption(names[k]);
    if (indexes[k] <= 0) {
      return Failure(kErrorNotSupported, "The scanner has no scan area");
    }
  }
  double dpi = Resolution();
  double values[4];
  // Every edge is checked before any is set: a refused frame leaves the last one as it was.
  for (int k = 0; k < 4; ++k) {
    SANE_Unit unit = sane_get_option_descriptor(handle_, indexes[k])->unit;
    double& value = values[k];
    if (unit == SANE_UNIT_MM) {
      value = inches[k] * 25.4;
    } else if (unit == SANE_UNIT_PIXEL && dpi > 0) {
      value = inches[k] * dpi;
    } else {
      return Failure(kErrorNotSupported, "The scanner's scan area has no usable unit");
    }
    // A page beyond the glass would be cut without a word; half a millimetre is rounding.
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, indexes[k]);
    if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) {
      double max = FromWord(d, d->constraint.range->max);
      // Half a millimetre, or in pixels 0.5 / 25.4 x dpi, about 5.9 pixels at 300 dpi.
      double slack = unit == SANE_UNIT_MM ? 0.5 : 0.5 / 25.4 * dpi;
      if (value > max + slack) {
        // With a range up to 215.9 mm, a width of 9 in is 228.6 mm, beyond 216.4, and the message
        // says at most 8.50 inches across.
        double maxInches = unit == SANE_UNIT_MM ? max / 25.4 : max / dpi;
        char text[160];
        std::snprintf(text, sizeof text,
                      "The scanner can scan at most %.2f inches %s; %.2f were asked for", maxInches,
                      k == 0 || k == 2 ? "across" : "down", inches[k]);
        return Failure(kErrorNotSupported, text);
      }
    }
  }
  // Set bottom-right first, then top-left; SetOptionNumber still constrains each value, so an edge
  // within the slack is brought back to the range maximum.
  for (int k = 0; k < 4; ++k) {
    r = SetOptionNumber(indexes[k], values[k], "scan area");
    if (r != kOk) {
      return r;
    }
  }
  return kOk;
}

// ---- acquisition --------------------------------------------------------------------------

namespace {

// The value of an option written as text, as sane_control_option takes it; nothing when the
// text does not fit the option.
std::optional<std::vector<SANE_Word>> OptionValueFromText(const SANE_Option_Descriptor* d,
                                                          const std::string& text) {
  // The word count rounds the byte size up. Text is copied into zeroed words with its terminator
  // kept, while bools and numbers fill every word. Numbers are read and constrained as in
  // SetOptionText. The reading thread later sends these words as they are.
  if (!d || !SANE_OPTION_IS_SETTABLE(d->cap) || d->size <= 0) {
    return std::nullopt;
  }
  std::vector<SANE_Word> words((size_t(d->size) + sizeof(SANE_Word) - 1) / sizeof(SANE_Word), 0);
  switch (d->type) {
    case SANE_TYPE_STRING:
      std::memcpy(words.data(), text.data(), std::min(text.size(), size_t(d->size) - 1));
      return words;
    case SANE_TYPE_BOOL: {
      std::string l = Lower(text);
      words.assign(words.size(), (l == "yes" || l == "true" || l == "1") ? SANE_TRUE : SANE_FALSE);
      return words;
    }
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED: {
      char* end = nullptr;
      double v = strtod_l(text.c_str(), &end, CNumericLocale());
      if (end == text.c_str()) {
        return std::nullopt;
      }
      words.assign(words.size(), ToWord(d, Constrain(d, v)));
      return words;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// What the control and its reading thread share. The thread reaches the control only through
// tasks posted to the user-interface thread, which run while the session they belong to lasts.
struct ScannerControl::Reader {
  SANE_Handle handle = nullptr;
  PageLimits limits;
  ControlTimings timings;
  int32_t limit = -1;  // pages to read, -1 for all
  int dotsPerInch = 0;
  // Option values for later pages, already turned into SANE words; BeginPage applies those of a
  // page just before starting it.
  std::vector<LaterOption> laterOptions;
  UiPoster poster;
  // Shared with the control, which bumps it on close; a task runs only while the number still
  // equals sessionGeneration.
  std::shared_ptr<std::atomic<uint64_t>> generation;
  uint64_t sessionGeneration = 0;

  // Read without the lock by the reading thread, but set under the mutex so a waiter in Pause
  // cannot miss it.
  std::atomic<bool> cancelRequested{false};
  std::chrono::steady_clock::time_point lastStart;  // of the page or frame started last
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> done{false};  // the thread has finished with the device
  bool silenced = false;          // its acquisition was reported ended: no further events
  bool stranded = false;          // the control has gone on without it: it closes the device itself

  void RequestCancel() {
    {
      std::lock_guard lock(mutex);
      // Setting the flag under the same mutex the waits use means a waiter tests either before the
      // change and is woken, or after it and sees it.
      cancelRequested = true;
    }
    changed.notify_all();
  }
  // Waits up to `time`; false when a cancel came.
  bool Pause(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns the predicate, so the result is true only when the time
    // ran out without a cancel.
    return !changed.wait_for(lock, time, [this] { return cancelRequested.load(); });
  }
  bool WaitDone(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex);
    // True when the thread finished within `time`.
    return changed.wait_for(lock, time, [this] { return done.load(); });
  }
  // Posts to the user-interface thread unless the acquisition was reported ended. `last` ends
  // it: nothing is posted after it.
  void Post(std::function<void()> task, bool last = false) {
    std::lock_guard lock(mutex);
    // Silencing is tested and set under the mutex StopWorker uses, so once a final report or a
    // stranding has happened nothing more is posted.
    if (silenced) {
      return;
    }
    silenced = last;
    auto current = generation;
    uint64_t mine = sessionGeneration;
    poster([current, mine, task = std::move(task)] {
      // The check runs when the task runs on the user-interface thread, so a session closed after
      // posting still drops it.
      if (current->load() == mine) {
        task();
      }
    });
  }
};

namespace {

using Reader = ScannerControl::Reader;

// sane_start, asked again while the device is busy, for a bounded time.
SANE_Status StartPage(Reader& reader) {
  // A busy device is asked again every busyRetryStep until busyRetry has passed or a cancel comes.
  // lastStart is updated on every attempt for the settling time in ReadPages.
  auto deadline = std::chrono::steady_clock::now() + reader.timings.busyRetry;
  for (;;) {
    if (reader.cancelRequested) {
      return SANE_STATUS_CANCELLED;
    }
    SANE_Status status = sane_start(reader.handle);
    reader.lastStart = std::chrono::steady_clock::now();
    // A cancel during the pause returns the busy status, which EndOfAcquisition then turns into a
    // quiet end.
    if (status != SANE_STATUS_DEVICE_BUSY || std::chrono::steady_clock::now() >= deadline ||
        !reader.Pause(reader.timings.busyRetryStep)) {
      return status;
    }
  }
}

// What a status ends the acquisition with; everything is a quiet end once a cancel was asked.
StatusError EndOfAcquisition(const Reader& reader, SANE_Status status, int32_t delivered) {
  // Once a cancel was asked, every status, failures included, ends the acquisition without an
  // error.
  if (reader.cancelRequested) {
    return {kErrorNone, ""};
  }
  return ErrorForStatus(status, delivered);
}

// The device options meant for page `page`, then the page's start.
SANE_Status BeginPage(Reader& reader, int32_t page) {
  // Options for this page are applied in list order; the first refusal is returned and the page is
  // not started.
  for (const auto& option : reader.laterOptions) {
    if (option.page != page) {
      continue;
    }
    // sane_control_option takes a writable buffer and may write the adjusted value back; working
    // on a copy leaves the stored words as they are.
    std::vector<SANE_Word> value = option.value;
    SANE_Status status = sane_control_option(reader.handle, option.index, SANE_ACTION_SET_VALUE,
                                             value.data(), nullptr);
    if (status != SANE_STATUS_GOOD) {
      return status;
    }
  }
  return StartPage(reader);
}

}  // namespace

// One page, all its frames; the first frame has been started. Returns the error that ends the
// acquisition (kErrorNone when it may go on); *complete tells whether the page is whole.
int32_t ReadPage(Reader& reader, int32_t delivered, PackedDib* dib, bool* complete,
                 std::string* text) {
  *complete = false;
  // One builder serves all frames of the page; a three-pass colour page comes as three frames that
  // go through the outer loop in turn.
  PageBuilder builder(reader.dotsPerInch, reader.limits);
  std::vector<uint8_t> buffer(kReadBufferSize);
  bool overflow = false;
  bool anyData = false;
  for (bool first = true;; first = false) {
    // The first frame was started by BeginPage; later frames of the same page are started here.
    SANE_Status status = first ? SANE_STATUS_GOOD : StartPage(reader);
    SANE_Parameters p{};
    if (status == SANE_STATUS_GOOD) {
      status = sane_get_parameters(reader.handle, &p);
    }
    if (status != SANE_STATUS_GOOD) {
      // A later frame that does not come breaks the page like a failed read.
      StatusError e = EndOfAcquisition(reader, status, first ? delivered : 0);
      *text = e.text;
      return e.number;
    }
    if (!builder.BeginFrame(p)) {
      *text = "The scanner delivered an unusable page: " + builder.error();
      return kErrorBadPage;
    }
    bool wanted = true;
    int discarded = 0;
    std::optional<std::chrono::steady_clock::time_point> busySince;
    for (;;) {
      if (reader.cancelRequested) {
        // A cancel leaves *complete false and no page.
        return kErrorNone;
      }
      SANE_Int length = 0;
      status = sane_read(reader.handle, buffer.data(), SANE_Int(buffer.size()), &length);
      if (status == SANE_STATUS_EOF) {
        break;
      }
      if (status == SANE_STATUS_DEVICE_BUSY) {
        // Nothing yet: asked again for a bounded time, as a busy start is.
        auto now = std::chrono::steady_clock::now();
        if (!busySince) {
          busySince = now;
        }
        // The first busy reply marks the time. Replies within busyRetry are waited out, and after
        // that the busy status falls through as a failure reported as kErrorBusy.
        if (now - *busySince < reader.timings.busyRetry) {
          reader.Pause(reader.timings.busyRetryStep);
          continue;
        }
      }
      if (status != SANE_STATUS_GOOD) {
        // A page broken off is not a page, and its loss is a fault whatever the status says:
        // even an empty feeder cannot end a page half-way. Before any of its data the page
        // may not have been there at all (backends that start lazily say so here).
        StatusError e = EndOfAcquisition(reader, status, first && !anyData ? delivered : 0);
        *text = e.text;
        return e.number;
      }
      busySince.reset();
      // A length outside the buffer is brought into range before it is used.
      length = std::clamp<SANE_Int>(length, 0, SANE_Int(buffer.size()));
      anyData |= length > 0;
      // After the builder refuses more bytes, reads go on until the end of the frame, but their
      // bytes are dropped and counted.
      if (wanted) {
        wanted = builder.Append(buffer.data(), size_t(length));
      } else if (length > 0 && ++discarded > kMaxDiscardedReads) {
        overflow = true;
        break;
      }
      // A successful read of nothing waits a millisecond so the loop does not spin.
      if (length == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // After each frame the page ends unless it overflowed or the builder still lacks colours of a
    // three-pass page.
    if (overflow || !builder.NeedsMoreFrames()) {
      break;
    }
  }
  // A cancel may cut the page short with an ordinary end of data.
  if (reader.cancelRequested) {
    return kErrorNone;
  }
  *dib = builder.Finish();
  if (dib->empty()) {
    *text = "The scanner delivered an unusable page: " + builder.error();
    return kErrorBadPage;
  }
  // An overflowing page keeps its bitmap but stays incomplete, so ReadPages delivers it and then
  // stops with this error.
  if (overflow) {
    *text = "The scanner delivered more than the page size allows; the page was cut";
    return kErrorBadPage;
  }
  *complete = true;
  return kErrorNone;
}

// The reading thread: pages one after the other until the feeder is empty, the count is
// reached, a fault or a cancel. Every SANE call on the session's device during an acquisition
// is made here, sane_cancel included: backends do not all bear calls from two threads at once.
void ScannerControl::ReadPages(std::shared_ptr<Reader> shared, ScannerControl* control) {
  // Runs until a page fails, a cancel comes, the count is reached or the next start fails, and
  // then cancels the device and posts one final report.
  Reader& reader = *shared;
  int32_t delivered = 0;
  int32_t endError = kErrorNone;
  std::string endText;
  // Page 1 is started before the loop; every later page is started inside it, right after the page
  // before it has been read.
  SANE_Status status = BeginPage(reader, 1);
  for (;;) {
    if (status != SANE_STATUS_GOOD) {
      StatusError e = EndOfAcquisition(reader, status, delivered);
      endError = e.number;
      endText = e.text;
      break;
    }
    PackedDib dib;
    bool complete = false;
    std::string text;
    int32_t readError = ReadPage(reader, delivered, &dib, &complete, &text);
    bool havePage = !dib.empty();
    delivered += havePage ? 1 : 0;
    // With a limit of 3, the third page gives delivered = 3, so no further page is started.
    bool more = havePage && complete && readError == kErrorNone && !reader.cancelRequested &&
                (reader.limit < 0 || delivered < reader.limit);
    // The next page is asked for before this one is announced, so that the handler knows
    // whether more will come.
    if (more) {
      status = BeginPage(reader, delivered + 1);
      // A failed start keeps its status, and the next turn of the loop ends the acquisition with
      // it; NO_DOCS there is quiet because pages were delivered.
      more = status == SANE_STATUS_GOOD;
    }
    if (havePage) {
      // -1 when the count is open, the pages still to come when a limit is set, and 0 when this is
      // the last. With a limit of 5 and two pages delivered, the next page started gives 3.
      int32_t pending = more ? (reader.limit < 0 ? -1 : reader.limit - delivered) : 0;
      // Held in a shared pointer because the posted task must be copyable, while PackedDib can
      // only be moved.
      auto page = std::make_shared<PackedDib>(std::move(dib));
      reader.Post([control, page, pending] { control->PageArrived(std::move(*page), pending); });
    }
    if (readError != kErrorNone) {
      endError = readError;
      endText = text;
      break;
    }
    // Stops when this turn produced no page, on a cancel, or when the limit is reached.
    if (!havePage || reader.cancelRequested || (reader.limit >= 0 && delivered >= reader.limit)) {
      break;
    }
  }
  // Backends that read on a thread of their own cancel it asynchronously; one cancelled while
  // it is still setting itself up (inside the allocator) can leave the process locked. A page
  // that failed or was cancelled right after its start therefore gets a moment first.
  auto settled = reader.lastStart + kSettleTime;
  if (std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_until(settled);
  }
  sane_cancel(reader.handle);
  // Posted as the last task: it silences the reader, so a later end report from the canceller
  // thread is dropped.
  reader.Post([control, endError, endText] { control->AcquireEnded(endError, endText); }, true);
  bool stranded;
  {
    // done and stranded are handled under the reader's mutex as StopWorker does, so exactly one
    // side closes the handle: the control when it got the thread back, this thread when it was
    // stranded.
    std::lock_guard lock(reader.mutex);
    reader.done = true;
    stranded = reader.stranded;
  }
  reader.changed.notify_all();
  if (stranded) {
    sane_close(reader.handle);
    // The stranded thread gives up its hold on SANE, and may be the last user, so SANE may exit
    // here.
    std::lock_guard lock(saneMutex);
    --strandedReaders;
    ExitSaneWhenUnused();
  }
}

void ScannerControl::PageArrived(PackedDib dib, int32_t pending) {
  // Runs on the user-interface thread; a new page replaces any page not yet taken, and the sink is
  // told with 0.
  current_.dib = std::move(dib);
  current_.pending = pending;
  haveCurrent_ = true;
  if (sink_) {
    sink_->OnPageReady(0);
  }
}

void ScannerControl::AcquireEnded(int32_t errorNumber, const std::string& text) {
  // Only a real error is recorded, so a quiet end leaves the earlier error number and text in
  // place.
  if (errorNumber != kErrorNone) {
    errorNumber_ = errorNumber;
    errorText_ = text;
  }
  if (sink_) {
    sink_->OnAcquireEnded(errorNumber);
  }
}

bool ScannerControl::Acquiring() const {
  // True from StartAcquire until the thread marks itself done, even while a cancel is in progress.
  return reader_ && !reader_->done;
}

HResult ScannerControl::StartAcquire() {
  HResult r = NeedSession();
  if (r != kOk) {
    return r;
  }
  if (reader_ && !reader_->done) {
    return Failure(kErrorAcquiring, "The scanner is already scanning");
  }
  // Reaps a thread that has already finished before a new one is started.
  StopWorker();
  auto reader = std::make_shared<Reader>();
  // Every later option is turned into SANE words here, on the control's thread; any one that
  // cannot be set fails the start before a thread exists.
  for (const auto& [page, options] : laterOptions_) {
    for (const auto& [name, value] : options) {
      int i = FindOption(name.c_str());
      auto words =
          i > 0 ? OptionValueFromText(sane_get_option_descriptor(handle_, i), value) : std::nullopt;
      if (!words) {
        return Failure(kErrorNotSupported, "Option " + name + " cannot be set to " + value);
      }
      reader->laterOptions.push_back({page, i, name, std::move(*words)});
    }
  }
  // Without a feeder the device would scan the same glass again and again.
  auto kind = CurrentSourceKind();
  // A flatbed, or a device without a source option, reads one page whatever the transfer count.
  reader->limit = kind && *kind != SourceKind::Flatbed ? transferCount_ : 1;
  // The resolution is rounded for the builder; it is 0 when none can be read.
  reader->dotsPerInch = int(std::lround(Resolution()));
  reader->handle = handle_;
  reader->limits = limits_;
  reader->timings = timings_;
  reader->poster = poster_;
  reader->generation = generation_;
  // Closing the session bumps the number, so this thread's tasks still queued then are dropped.
  reader->sessionGeneration = generation_->load();
  haveCurrent_ = false;
  reader_ = reader;
  // The thread holds its own reference to the Reader, so the Reader outlives the control's reset
  // when the thread is stranded.
  worker_ = std::thread(&ScannerControl::ReadPages, reader, this);
  return kOk;
}

HResult ScannerControl::CancelAcquire() {
  // Cancelling with nothing being read succeeds and does nothing.
  if (!Acquiring()) {
    return kOk;
  }
  reader_->RequestCancel();
  // The thread sees the cancel after the device's current read. A device that holds on to a
  // read longer gets no call from here while the thread is inside it; the acquisition is
  // reported ended all the same, and the device is left to finish on its own.
  if (!canceller_.joinable()) {
    // At most one canceller runs. If the reader is not done within cancelGrace, the canceller
    // posts the final quiet end itself, and the reader's own report is then dropped.
    canceller_ = std::thread([reader = reader_, control = this] {
      if (!reader->WaitDone(reader->timings.cancelGrace)) {
        reader->Post([control] { control->AcquireEnded(kErrorNone, ""); }, true);
      }
    });
  }
  return kOk;
}

void ScannerControl::JoinCanceller() {
  if (canceller_.joinable()) {
    canceller_.join();
  }
}

bool ScannerControl::StopWorker() {
  // Returns whether the thread let go of the device, true when there is no thread.
  if (!reader_) {
    return true;
  }
  bool ours = true;
  if (!reader_->done) {
    reader_->RequestCancel();
    // The thread is given closeWait to finish; done is checked again under the mutex because it
    // may have finished just after the wait timed out.
    if (!reader_->WaitDone(timings_.closeWait)) {
      std::lock_guard lock(reader_->mutex);
      if (!reader_->done) {
        // Still inside a device call: the thread keeps the device and closes it when it
        // returns; nothing it does reaches the control any more.
        reader_->stranded = true;
        reader_->silenced = true;
        ours = false;
        // Taken after the reader's mutex; ReadPages takes saneMutex only after releasing that
        // mutex, so the two locks are never held in the opposite order.
        std::lock_guard saneLock(saneMutex);
        ++strandedReaders;
      }
    }
  }
  if (ours) {
    worker_.join();
  } else {
    // A stranded thread is detached; it keeps its Reader through its own reference.
    worker_.detach();
  }
  // The canceller waits at most cancelGrace, so joining it is bounded.
  JoinCanceller();
  reader_.reset();
  return ours;
}

HResult ScannerControl::GetDib(std::span<const uint8_t>* dib) {
  // The span points into the current page and stays valid until the next page arrives, TakeDib
  // moves it out, or the session is closed.
  if (!haveCurrent_ || current_.dib.empty()) {
    return Failure(kErrorBadPage, "No page has been transferred");
  }
  *dib = current_.dib.bytes();
  return kOk;
}

HResult ScannerControl::TakeDib(PackedDib* dib) {
  if (!haveCurrent_ || current_.dib.empty()) {
    return Failure(kErrorBadPage, "No page has been transferred");
  }
  *dib = std::move(current_.dib);
  return kOk;
}

HResult ScannerControl::PendingTransfers(int32_t* count) {
  // With a page held, the count is the one posted with it; without one, -1 while reading goes on,
  // since more may come, and 0 otherwise.
  if (haveCurrent_) {
    *count = current_.pending;
  } else {
    *count = Acquiring() ? -1 : 0;
  }
  return kOk;
}

}  // namespace vlm::scanner
