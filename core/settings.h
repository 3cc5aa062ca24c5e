// The keys of the Settings section, declared once: their type and default serve the store's
// readers, the migration of the older storage, and the settings dialog.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace vlm
