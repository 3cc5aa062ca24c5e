/*
 * Holds the schema of the Settings section's keys and reads and writes those keys through the
 * config store. Lookups go through FindSetting, which hands out pointers into kSchema, and
 * SettingsValues keys its entries by those pointers, so each schema key is held at most once.
 * ReadSettings fills a SettingsValues according to each key's type and unscrambles the passwords.
 * WriteSettings checks every held value, converts it back and hands them all to one UpdateIniFile
 * call.
 */
#include "core/settings.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/scramble.h"

namespace vlm {
namespace {

using enum SettingType;

// WriteSettings sorts entries by their address in this array, so the order here is the order keys
// are saved in. Pointers to these entries stay valid for the whole run, which SettingsValues
// relies on.
constexpr std::array kSchema = {
    SettingKey{"ConfirmationPopup", kInt, "1", true, true},
    SettingKey{"ConfirmationEmail", kInt, "0", true, true},
    SettingKey{"Log", kInt, "0", true, true},
    SettingKey{"SMTP Server", kString, "", true, true},
    SettingKey{"SMTP Port", kString, "25", true, true},
    SettingKey{"SMTP User-id", kString, "", true, true},
    SettingKey{"SMTP Password", kScrambledString, "", true, true},
    SettingKey{"SMTP Email address", kString, "", true, true},
    SettingKey{"FTP site", kString, "", true, true},
    SettingKey{"FTP port", kString, "21", true, true},
    SettingKey{"FTP Userid", kString, "", true, true},
    SettingKey{"FTP Password", kScrambledString, "", true, true},
    SettingKey{"FTP init dir", kString, "", true, true},
    SettingKey{"FTP bAnonymous", kInt, "0", true, true},
    SettingKey{"FTP firewall address", kString, "", true, true},
    SettingKey{"FTP firewall port", kString, "", true, true},
    SettingKey{"FTP firewall userid", kString, "", true, true},
    SettingKey{"FTP firewall password", kScrambledString, "", true, true},
    SettingKey{"FTP bFirewall", kInt, "0", true, true},
    SettingKey{"FTP bKeepAlive", kInt, "0", true, true},
    SettingKey{"FTP bPassive", kInt, "0", true, true},
    SettingKey{"FTP firewall type", kInt, "1", true, true},
    SettingKey{"PW", kScrambledString, "", true, true},
    SettingKey{"wp.showCmd", kInt, "5", true, true},
    SettingKey{"wp.ptMinPosition.x", kInt, "0", true, true},
    SettingKey{"wp.ptMinPosition.y", kInt, "0", true, true},
    SettingKey{"wp.ptMaxPosition.x", kInt, "0", true, true},
    SettingKey{"wp.ptMaxPosition.y", kInt, "0", true, true},
    SettingKey{"wp.left", kInt, "0", true, true},
    SettingKey{"wp.top", kInt, "0", true, true},
    SettingKey{"wp.right", kInt, "640", true, true},
    SettingKey{"wp.bottom", kInt, "400", true, true},
    SettingKey{"ShortCutName", kString, "", false, false},
    SettingKey{"ShortCutProfile", kString, "", false, false},
    SettingKey{"ShortCutLocation", kInt, "0", false, false},
    SettingKey{"CurrentDir", kString, "", true, false},
    SettingKey{"LastFileType", kInt, "0", true, false},
};

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII A..Z fold, so "smtp port" matches "SMTP Port", while bytes above 0x7F must match
    // exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::span<const SettingKey> SettingsSchema() {
  return kSchema;
}

const SettingKey* FindSetting(std::string_view key) {
  for (const auto& setting : kSchema) {
    if (SameName(setting.key, key)) {
      return &setting;
    }
  }
  return nullptr;
}

int ReadSettingInt(std::string_view key, const std::string& path) {
  const SettingKey* setting = FindSetting(key);
  // An unknown key falls back to 0; a known one falls back to its default parsed with atoi, so
  // "640" gives 640.
  int fallback = setting ? std::atoi(std::string(setting->defaultValue).c_str()) : 0;
  return ReadIniInt(kSettingsSection, key, fallback, path);
}

std::string ReadSettingString(std::string_view key, const std::string& path) {
  const SettingKey* setting = FindSetting(key);
  return ReadIniString(kSettingsSection, key, setting ? setting->defaultValue : "", path);
}

std::string ReadSettingSecret(std::string_view key, const std::string& path) {
  return UnscrambleText(ReadSettingString(key, path));
}

std::string SettingsValues::Get(std::string_view key) const {
  const SettingKey* setting = FindSetting(key);
  // An unknown key gives a null setting, and no entry holds null because Set refuses unknown keys,
  // so the loop finds nothing and the result is "".
  for (const auto& [held, value] : entries_) {
    if (held == setting) {
      return value;
    }
  }
  return setting ? std::string(setting->defaultValue) : std::string();
}

int SettingsValues::GetInt(std::string_view key) const {
  return std::atoi(Get(key).c_str());
}

void SettingsValues::Set(std::string_view key, std::string value) {
  const SettingKey* setting = FindSetting(key);
  if (!setting) {
    return;
  }
  for (auto& [held, heldValue] : entries_) {
    if (held == setting) {
      heldValue = std::move(value);
      return;
    }
  }
  // A key not yet held is appended, so entries_ keeps the order of first Set until WriteSettings
  // sorts a copy.
  entries_.emplace_back(setting, std::move(value));
}

void SettingsValues::SetInt(std::string_view key, int value) {
  Set(key, std::to_string(value));
}

SettingsValues ReadSettings(std::span<const std::string_view> keys, const std::string& path) {
  SettingsValues values;
  // Keys outside the schema are skipped; a key listed twice is read twice but held once.
  for (std::string_view key : keys) {
    const SettingKey* setting = FindSetting(key);
    if (!setting) {
      continue;
    }
    switch (setting->type) {
      case kInt:
        values.SetInt(key, ReadSettingInt(key, path));
        break;
      case kString:
        values.Set(key, ReadSettingString(key, path));
        break;
      case kScrambledString:
        values.Set(key, ReadSettingSecret(key, path));
        break;
    }
  }
  return values;
}

int WriteSettings(const SettingsValues& values, std::string* error, const std::string& path) {
  auto entries = values.entries();
  // Every entry points into kSchema, so comparing the pointers puts them in schema order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string_view, std::string>> stored;
  for (const auto& [setting, value] : entries) {
    const std::string key(setting->key);
    const std::size_t limit =
        setting->type == kScrambledString ? kMaxSecretLength : kIniStringLength;
    // Every value is checked before anything is written, so one bad value refuses the whole save.
    // A password gets kMaxSecretLength because its scrambled form doubles in length.
    if (value.size() > limit) {
      if (error) {
        *error = "The value of \"" + key + "\" is longer than " + std::to_string(limit) + " bytes";
      }
      return 0;
    }
    // The explicit length of 3 keeps the NUL in the set, which a plain literal would drop.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      if (error) {
        *error = "The value of \"" + key + "\" holds a line break";
      }
      return 0;
    }
    switch (setting->type) {
      case kInt:
        // Integers are rewritten through atoi, so "12abc" is stored as "12" and "" as "0".
        stored.emplace_back(setting->key, std::to_string(std::atoi(value.c_str())));
        break;
      case kString:
        stored.emplace_back(setting->key, value);
        break;
      case kScrambledString:
        stored.emplace_back(setting->key, ScrambleText(value));
        break;
    }
  }
  std::string refused;
  const int result = UpdateIniFile(
      [&](IniDocument& doc) {
        for (const auto& [key, text] : stored) {
          // The first refused key stops the loop and leaves its reason in refused; keys after it
          // are not set.
          if (!doc.Set(kSettingsSection, key, text, &refused)) {
            return false;
          }
        }
        return true;
      },
      path);
  // A reason from doc.Set wins; otherwise the store's last error is reported.
  if (result == 0 && error) {
    *error = refused.empty() ? LastIniError() : refused;
  }
  return result;
}

}  // namespace vlm
