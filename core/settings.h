// The keys of the Settings section, declared once: their type and default serve the store's
// readers, the migration of the older storage, and the settings dialog.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config_store.h"

namespace vlm {

inline constexpr std::string_view kSettingsSection = "Settings";
inline constexpr std::string_view kProfilesSection = "Profiles";
inline constexpr std::string_view kActionsSection = "Actions";

enum class SettingType {
  kInt,
  kString,
  kScrambledString,  // stored in ScrambleText form
};

struct SettingKey {
  std::string_view key;
  SettingType type;
  std::string_view defaultValue;  // decimal text for integers
  bool hasDefault;                // the shortcut request keys have none
  bool migrated;                  // taken over from the older storage
};

std::span<const SettingKey> SettingsSchema();
// Case-insensitive, as the file compares keys.
const SettingKey* FindSetting(std::string_view key);

// Reads with the schema's default; an unknown key reads as 0 or "".
int ReadSettingInt(std::string_view key, const std::string& path = IniPath());
// As stored: a scrambled key comes back scrambled.
std::string ReadSettingString(std::string_view key, const std::string& path = IniPath());
// A password key unscrambled.
std::string ReadSettingSecret(std::string_view key, const std::string& path = IniPath());

// A password longer than this would not read back whole: its scrambled form, twice as long,
// must fit a string read.
inline constexpr std::size_t kMaxSecretLength = kIniStringLength / 2;

// A copy of some Settings keys to edit: integers as decimal text, password keys in the clear.
// What the settings dialog takes and hands back; only ReadSettings and WriteSettings touch the
// file.
class SettingsValues {
 public:
  // The value held, else the key's default.
  std::string Get(std::string_view key) const;
  int GetInt(std::string_view key) const;
  // Only keys of the schema are held; others are ignored.
  void Set(std::string_view key, std::string value);
  void SetInt(std::string_view key, int value);

  const std::vector<std::pair<const SettingKey*, std::string>>& entries() const { return entries_; }
  bool operator==(const SettingsValues&) const = default;

 private:
  std::vector<std::pair<const SettingKey*, std::string>> entries_;
};

SettingsValues ReadSettings(std::span<const std::string_view> keys,
                            const std::string& path = IniPath());
// Every key held, in one save and in the schema's order, which is the order the settings
// dialog saves them in: integers as decimal text, password keys scrambled. Refuses the whole
// save (0, with the reason) when a value could not be read back as it was typed: a text over
// 255 bytes, a password over 127 bytes, a line break.
int WriteSettings(const SettingsValues& values, std::string* error = nullptr,
                  const std::string& path = IniPath());

}  // namespace vlm
