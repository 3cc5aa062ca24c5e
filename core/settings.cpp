#include "core/settings.h"

#include <array>
#include <cstdlib>

#include "core/scramble.h"

namespace vlm {
namespace {

using enum SettingType;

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

}  // namespace vlm
