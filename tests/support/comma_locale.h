// A locale that writes decimal numbers with a comma (de_DE.UTF-8), for the tests that show that
// files and devices never see the process locale. Machines often have no such locale installed,
// so it is compiled once with localedef into a folder of the build tree and used through LOCPATH.
#pragma once

#include <string>

namespace vlm::testing {

inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

struct CommaLocaleFolder {
  std::string path;          // the value for LOCPATH; empty when there is none
  bool unavailable = false;  // localedef is not installed: the caller skips
  std::string error;         // why there is none
};

// The folder under cacheFolder holding kCommaLocale, compiled on first use. Test programs that
// run at the same time share the one compilation.
CommaLocaleFolder PrepareCommaLocale(const std::string& cacheFolder);

// Switches this process to the comma locale (every category) while it lives; false from ok()
// when the locale cannot be loaded.
class ScopedCommaLocale {
 public:
  explicit ScopedCommaLocale(const std::string& locpath);
  ~ScopedCommaLocale();
  ScopedCommaLocale(const ScopedCommaLocale&) = delete;
  ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string previous_;
  bool ok_ = false;
};

}  // namespace vlm::testing
