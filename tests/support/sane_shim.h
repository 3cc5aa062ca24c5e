// Settings of the stand-in layer over libsane (sane_shim.cpp), held for one scope. They are read
// when a device is opened, so they apply to the sessions opened while the object lives.
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

namespace vlm::testing {

class SaneShim {
 public:
  SaneShim() = default;
  ~SaneShim() {
    for (const char* name : kNames) {
      unsetenv(name);
    }
  }
  SaneShim(const SaneShim&) = delete;
  SaneShim& operator=(const SaneShim&) = delete;

  // The page (1 is the first) fails with the SANE status named, as it starts or after its first
  // block of data; at the start `times` times, then it goes through (0: every time).
  enum class When { kStart, kMidPage };
  SaneShim& Fail(const std::string& status, int page, When when, int times = 0) {
    setenv("VLM_SHIM_FAIL_STATUS", status.c_str(), 1);
    setenv("VLM_SHIM_FAIL_TIMES", std::to_string(times).c_str(), 1);
    setenv("VLM_SHIM_FAIL_PAGE", std::to_string(page).c_str(), 1);
    setenv("VLM_SHIM_FAIL_WHEN", when == When::kStart ? "start" : "read", 1);
    return *this;
  }
  // The page's data stops for `ms` milliseconds after its first block, then goes on.
  SaneShim& Hold(int page, int ms) {
    setenv("VLM_SHIM_FAIL_PAGE", std::to_string(page).c_str(), 1);
    setenv("VLM_SHIM_HOLD_MS", std::to_string(ms).c_str(), 1);
    return *this;
  }
  SaneShim& Sources(const std::string& barSeparated) {
    setenv("VLM_SHIM_SOURCES", barSeparated.c_str(), 1);
    return *this;
  }
  // "bool" or "adf-mode".
  SaneShim& DuplexOption(const std::string& kind) {
    setenv("VLM_SHIM_DUPLEX", kind.c_str(), 1);
    return *this;
  }
  SaneShim& Record(const std::string& path) {
    setenv("VLM_SHIM_RECORD", path.c_str(), 1);
    return *this;
  }

  // The environment entries for a program started with the layer preloaded.
  static std::vector<std::string> Environment() {
    std::vector<std::string> out;
    for (const char* name : kNames) {
      if (const char* value = getenv(name)) {
        out.push_back(std::string(name) + "=" + value);
      }
    }
    return out;
  }

 private:
  static constexpr const char* kNames[] = {
      "VLM_SHIM_FAIL_STATUS", "VLM_SHIM_FAIL_PAGE", "VLM_SHIM_FAIL_WHEN", "VLM_SHIM_SOURCES",
      "VLM_SHIM_DUPLEX",      "VLM_SHIM_RECORD",    "VLM_SHIM_HOLD_MS",   "VLM_SHIM_FAIL_TIMES"};
};

}  // namespace vlm::testing
