// Any registry export text must load without harm, and what it holds must survive a save.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/shell/legacy_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vlm::shell::LegacyRegistry registry("/nonexistent/fuzz.reg");
  registry.LoadText(std::string(reinterpret_cast<const char*>(data), size));
  std::string saved = registry.Serialize();
  vlm::shell::LegacyRegistry again("/nonexistent/fuzz.reg");
  again.LoadText(saved);
  if (again.Serialize() != saved) {
    std::abort();
  }
  return 0;
}
