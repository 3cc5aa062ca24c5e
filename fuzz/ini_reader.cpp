// vlm.ini text of any kind must parse without harm, read the same after a save, and take a
// value that is accepted without it reading back as anything else.
// Input: ini text, then optionally 0x01, a key, 0x01 and a value to store in [Settings].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config_store.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view text = input.substr(0, input.find('\x01'));
  vlm::IniDocument doc = vlm::IniDocument::Parse(text);
  auto names = doc.SectionNames();

  vlm::IniDocument again = vlm::IniDocument::Parse(doc.Serialize());
  Check(again.SectionNames() == names);
  for (const auto& name : names) {
    Check(again.Section(name) == doc.Section(name));
  }

  if (text.size() == input.size()) {
    return 0;
  }
  std::string_view rest = input.substr(text.size() + 1);
  std::string_view key = rest.substr(0, rest.find('\x01'));
  std::string_view value = key.size() < rest.size() ? rest.substr(key.size() + 1) : "";
  auto before = doc.Section("Settings");
  bool hadSettings = doc.HasSection("Settings");
  if (!doc.Set("Settings", key, value)) {
    return 0;
  }
  vlm::IniDocument stored = vlm::IniDocument::Parse(doc.Serialize());
  Check(stored.Get("Settings", key) == std::string(value));
  // Exactly one entry changed or was added, and no section appeared beyond [Settings].
  auto after = stored.Section("Settings");
  Check(after.size() == before.size() || after.size() == before.size() + 1);
  auto storedNames = stored.SectionNames();
  Check(storedNames.size() == names.size() + (hadSettings ? 0 : 1));
  return 0;
}
