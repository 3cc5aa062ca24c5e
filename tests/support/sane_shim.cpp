// A stand-in layer over libsane for the tests: it passes every call on to the real library and,
// when told so through the environment when a device is opened, makes the device fail or shows
// option forms the suite's backends lack. Linked into test programs (their own definitions of
// the SANE calls take precedence over libsane's) and built as a library to LD_PRELOAD into vlm.
//
//   VLM_SHIM_FAIL_STATUS  a SANE status name ("SANE_STATUS_JAMMED") to fail with
//   VLM_SHIM_FAIL_PAGE    the page (1 is the first) that fails
//   VLM_SHIM_FAIL_WHEN    "start": the page's sane_start fails, every time it is asked again;
//                         "read": its data breaks off after the first block
//   VLM_SHIM_FAIL_TIMES   how often the failure comes before the page goes through (default:
//                         every time)
//   VLM_SHIM_HOLD_MS      instead of failing, the page's data stops for this many milliseconds
//                         after its first block (a device that holds on to a read), then goes on;
//                         "hold-begin" and "hold-end" lines go to VLM_SHIM_RECORD
//   VLM_SHIM_SOURCES      "|"-separated entries shown as the source list; a feeder entry scans
//                         from the real device's feeder, anything else from its flatbed
//   VLM_SHIM_DUPLEX       "bool": an extra boolean option "duplex"; "adf-mode": an extra string
//                         option "adf-mode" listing "Simplex" and "Duplex"
//   VLM_SHIM_RECORD       a file that gets a line "name=value" for each value set on the
//                         options above
#include <dlfcn.h>
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Device {
  SANE_Status failStatus = SANE_STATUS_GOOD;
  int failPage = 0;
  bool failAtStart = true;
  int started = 0;  // pages started successfully
  bool readOnce = false;
  int holdMs = 0;
  int failTimes = 0;  // 0: without end
  int failed = 0;
  bool held = false;

  int sourceOption = -1;
  std::vector<std::string> sources;
  std::vector<SANE_String_Const> sourceList;
  SANE_Option_Descriptor sourceDescriptor{};
  std::string sourceValue;

  std::string duplexKind;  // "", "bool" or "adf-mode"
  int duplexOption = -1;   // the index the extra option is shown at
  SANE_Option_Descriptor duplexDescriptor{};
  SANE_Bool duplexValue = SANE_FALSE;
  std::string modeValue = "Simplex";

  std::string record;
};

std::mutex mutex;
std::map<SANE_Handle, Device>& Devices() {
  static std::map<SANE_Handle, Device> devices;
  return devices;
}

const SANE_String_Const kModes[] = {"Simplex", "Duplex", nullptr};

SANE_Status StatusNamed(const char* name) {
  static const std::pair<const char*, SANE_Status> kStatuses[] = {
      {"SANE_STATUS_UNSUPPORTED", SANE_STATUS_UNSUPPORTED},
      {"SANE_STATUS_CANCELLED", SANE_STATUS_CANCELLED},
      {"SANE_STATUS_DEVICE_BUSY", SANE_STATUS_DEVICE_BUSY},
      {"SANE_STATUS_INVAL", SANE_STATUS_INVAL},
      {"SANE_STATUS_EOF", SANE_STATUS_EOF},
      {"SANE_STATUS_JAMMED", SANE_STATUS_JAMMED},
      {"SANE_STATUS_NO_DOCS", SANE_STATUS_NO_DOCS},
      {"SANE_STATUS_COVER_OPEN", SANE_STATUS_COVER_OPEN},
      {"SANE_STATUS_IO_ERROR", SANE_STATUS_IO_ERROR},
      {"SANE_STATUS_NO_MEM", SANE_STATUS_NO_MEM},
      {"SANE_STATUS_ACCESS_DENIED", SANE_STATUS_ACCESS_DENIED},
  };
  for (const auto& [text, status] : kStatuses) {
    if (std::strcmp(text, name) == 0) {
      return status;
    }
  }
  return SANE_STATUS_GOOD;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void Record(const Device& device, const std::string& line) {
  if (device.record.empty()) {
    return;
  }
  if (std::FILE* f = std::fopen(device.record.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

bool FeederEntry(const std::string& entry) {
  std::string l;
  for (char c : entry) {
    l += char(std::tolower(static_cast<unsigned char>(c)));
  }
  return l.find("adf") != std::string::npos || l.find("feeder") != std::string::npos ||
         l.find("duplex") != std::string::npos;
}

void Configure(SANE_Handle handle, Device& device) {
  device.failStatus = StatusNamed(Env("VLM_SHIM_FAIL_STATUS").c_str());
  device.failPage = std::atoi(Env("VLM_SHIM_FAIL_PAGE").c_str());
  device.failAtStart = Env("VLM_SHIM_FAIL_WHEN") != "read";
  device.holdMs = std::atoi(Env("VLM_SHIM_HOLD_MS").c_str());
  device.failTimes = std::atoi(Env("VLM_SHIM_FAIL_TIMES").c_str());
  device.record = Env("VLM_SHIM_RECORD");
  device.duplexKind = Env("VLM_SHIM_DUPLEX");

  auto getDescriptor =
      Real<const SANE_Option_Descriptor* (*)(SANE_Handle, SANE_Int)>("sane_get_option_descriptor");
  auto control = Real<SANE_Status (*)(SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*)>(
      "sane_control_option");
  SANE_Int count = 0;
  control(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr);
  if (device.duplexKind == "bool" || device.duplexKind == "adf-mode") {
    device.duplexOption = count;
    SANE_Option_Descriptor& d = device.duplexDescriptor;
    d.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    if (device.duplexKind == "bool") {
      d.name = "duplex";
      d.title = "Duplex";
      d.desc = "Scan both sides";
      d.type = SANE_TYPE_BOOL;
      d.size = sizeof(SANE_Word);
    } else {
      d.name = "adf-mode";
      d.title = "ADF mode";
      d.desc = "Simplex or duplex";
      d.type = SANE_TYPE_STRING;
      d.size = 16;
      d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
      d.constraint.string_list = kModes;
    }
  }
  std::string sources = Env("VLM_SHIM_SOURCES");
  if (sources.empty()) {
    return;
  }
  for (SANE_Int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor* d = getDescriptor(handle, i);
    if (d && d->name && std::strcmp(d->name, SANE_NAME_SCAN_SOURCE) == 0) {
      device.sourceOption = i;
      device.sourceDescriptor = *d;
    }
  }
  if (device.sourceOption < 0) {
    return;
  }
  size_t start = 0;
  for (;;) {
    size_t bar = sources.find('|', start);
    device.sources.push_back(sources.substr(start, bar - start));
    if (bar == std::string::npos) {
      break;
    }
    start = bar + 1;
  }
  SANE_Int longest = 0;
  for (const std::string& s : device.sources) {
    device.sourceList.push_back(s.c_str());
    longest = std::max<SANE_Int>(longest, SANE_Int(s.size()) + 1);
  }
  device.sourceList.push_back(nullptr);
  device.sourceDescriptor.constraint.string_list = device.sourceList.data();
  device.sourceDescriptor.size = longest;
  device.sourceValue = device.sources[0];
}

Device* Find(SANE_Handle handle) {
  auto it = Devices().find(handle);
  return it == Devices().end() ? nullptr : &it->second;
}

}  // namespace

extern "C" {

SANE_Status sane_open(SANE_String_Const name, SANE_Handle* handle) {
  SANE_Status status =
      Real<SANE_Status (*)(SANE_String_Const, SANE_Handle*)>("sane_open")(name, handle);
  if (status == SANE_STATUS_GOOD) {
    std::lock_guard lock(mutex);
    Device& device = Devices()[*handle];
    device = Device{};
    Configure(*handle, device);
  }
  return status;
}

void sane_close(SANE_Handle handle) {
  {
    std::lock_guard lock(mutex);
    Devices().erase(handle);
  }
  Real<void (*)(SANE_Handle)>("sane_close")(handle);
}

const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle handle, SANE_Int option) {
  {
    std::lock_guard lock(mutex);
    if (Device* device = Find(handle)) {
      if (option == device->sourceOption) {
        return &device->sourceDescriptor;
      }
      if (option == device->duplexOption) {
        return &device->duplexDescriptor;
      }
    }
  }
  return Real<const SANE_Option_Descriptor* (*)(SANE_Handle, SANE_Int)>(
      "sane_get_option_descriptor")(handle, option);
}

SANE_Status sane_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                void* value, SANE_Int* info) {
  auto real = Real<SANE_Status (*)(SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*)>(
      "sane_control_option");
  std::unique_lock lock(mutex);
  Device* device = Find(handle);
  if (!device) {
    lock.unlock();
    return real(handle, option, action, value, info);
  }
  if (option == 0 && action == SANE_ACTION_GET_VALUE && device->duplexOption > 0) {
    SANE_Status status = real(handle, option, action, value, info);
    *static_cast<SANE_Int*>(value) = device->duplexOption + 1;
    return status;
  }
  if (option == device->sourceOption) {
    if (action == SANE_ACTION_GET_VALUE) {
      std::strcpy(static_cast<char*>(value), device->sourceValue.c_str());
      return SANE_STATUS_GOOD;
    }
    if (action != SANE_ACTION_SET_VALUE) {
      return SANE_STATUS_INVAL;
    }
    device->sourceValue = static_cast<const char*>(value);
    Record(*device, "source=" + device->sourceValue);
    char real_source[64];
    std::strcpy(real_source,
                FeederEntry(device->sourceValue) ? "Automatic Document Feeder" : "Flatbed");
    lock.unlock();
    return real(handle, option, SANE_ACTION_SET_VALUE, real_source, info);
  }
  if (option == device->duplexOption) {
    bool isBool = device->duplexKind == "bool";
    if (action == SANE_ACTION_GET_VALUE) {
      if (isBool) {
        *static_cast<SANE_Bool*>(value) = device->duplexValue;
      } else {
        std::strcpy(static_cast<char*>(value), device->modeValue.c_str());
      }
      return SANE_STATUS_GOOD;
    }
    if (action != SANE_ACTION_SET_VALUE) {
      return SANE_STATUS_INVAL;
    }
    if (isBool) {
      device->duplexValue = *static_cast<SANE_Bool*>(value) ? SANE_TRUE : SANE_FALSE;
      Record(*device, std::string("duplex=") + (device->duplexValue ? "1" : "0"));
    } else {
      device->modeValue = static_cast<const char*>(value);
      Record(*device, "adf-mode=" + device->modeValue);
    }
    if (info) {
      *info = 0;
    }
    return SANE_STATUS_GOOD;
  }
  lock.unlock();
  return real(handle, option, action, value, info);
}

SANE_Status sane_start(SANE_Handle handle) {
  {
    std::lock_guard lock(mutex);
    Device* device = Find(handle);
    if (device && device->holdMs == 0 && device->failStatus != SANE_STATUS_GOOD &&
        device->failAtStart && device->started + 1 == device->failPage &&
        (device->failTimes == 0 || device->failed < device->failTimes)) {
      ++device->failed;
      return device->failStatus;
    }
  }
  SANE_Status status = Real<SANE_Status (*)(SANE_Handle)>("sane_start")(handle);
  std::lock_guard lock(mutex);
  if (Device* device = Find(handle); device && status == SANE_STATUS_GOOD) {
    ++device->started;
    device->readOnce = false;
  }
  return status;
}

SANE_Status sane_read(SANE_Handle handle, SANE_Byte* data, SANE_Int maxLength, SANE_Int* length) {
  {
    std::unique_lock lock(mutex);
    Device* device = Find(handle);
    if (device && device->holdMs > 0 && !device->held && device->started == device->failPage &&
        device->readOnce) {
      device->held = true;
      Device copy = *device;
      lock.unlock();
      Record(copy, "hold-begin");
      std::this_thread::sleep_for(std::chrono::milliseconds(copy.holdMs));
      Record(copy, "hold-end");
      lock.lock();
      device = Find(handle);
    }
    if (device && device->failStatus != SANE_STATUS_GOOD && !device->failAtStart &&
        device->started == device->failPage && device->readOnce) {
      *length = 0;
      return device->failStatus;
    }
  }
  SANE_Status status = Real<SANE_Status (*)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*)>(
      "sane_read")(handle, data, maxLength, length);
  std::lock_guard lock(mutex);
  if (Device* device = Find(handle); device && status == SANE_STATUS_GOOD && *length > 0) {
    device->readOnce = true;
  }
  return status;
}

}  // extern "C"
