/*
 * Copies settings, profiles and actions from the older registry storage into vlm.ini, then deletes
 * that storage. Each migration loads its own LegacyRegistry from registryPath and makes all of its
 * changes inside one UpdateIniFile edit, so they land in a single locked save.
 * MigrateLegacyStorage runs the migrations in order, skips any whose target is already filled, and
 * removes the registry tree only when every save it attempted succeeded.
 */
#include "core/legacy_migration.h"

#include <cstdint>

#include "core/logs.h"
#include "core/scramble.h"
#include "core/settings.h"

namespace vlm {
namespace {

const std::string kRoot = kLegacyRegistryKey;

// Gives the value to store for one Settings key: the registry value when its type fits the
// setting's type, else the setting's default.
std::string SettingFromRegistry(const shell::LegacyRegistry& registry, const SettingKey& setting) {
  auto value = registry.Query(kRoot + "\\Settings", std::string(setting.key));
  if (setting.type == SettingType::kInt) {
    // A DWORD must be exactly four little-endian bytes, read as signed: 2C 01 00 00 gives 300 and
    // FF FF FF FF gives -1. Any other type or size falls back to the default.
    if (value && value->type == shell::kRegDword && value->data.size() == 4) {
      auto n = static_cast<std::int32_t>(value->data[0] | (value->data[1] << 8) |
                                         (value->data[2] << 16) |
                                         (static_cast<std::uint32_t>(value->data[3]) << 24));
      return std::to_string(n);
    }
    return std::string(setting.defaultValue);
  }
  if (value && (value->type == shell::kRegString || value->type == shell::kRegExpandString)) {
    std::string text = value->Text();
    if (setting.type == SettingType::kScrambledString) {
      // Passwords are scrambled in the registry too; they pass through plain text on the way.
      return ScrambleText(UnscrambleText(text));
    }
    return text;
  }
  return std::string(setting.defaultValue);
}

}  // namespace

int MigrateLegacySettings(const std::string& registryPath, const std::string& iniPath) {
  shell::LegacyRegistry registry(registryPath);
  registry.Load();
  return UpdateIniFile(
      [&](IniDocument& doc) {
        for (const auto& setting : SettingsSchema()) {
          if (!setting.migrated) {
            continue;
          }
          std::string value = SettingFromRegistry(registry, setting);
          // Set refuses a value that would not read back whole. The default is tried in its place,
          // and the result of that second Set is not checked.
          if (!doc.Set(kSettingsSection, setting.key, value)) {
            WriteDebugLog("Legacy setting '" + std::string(setting.key) +
                          "' cannot be stored; default used\n");
            doc.Set(kSettingsSection, setting.key, setting.defaultValue);
          }
        }
        return true;
      },
      iniPath);
}

int MigrateLegacyProfiles(const std::string& registryPath, const std::string& iniPath) {
  shell::LegacyRegistry registry(registryPath);
  registry.Load();
  bool any = false;
  int result = UpdateIniFile(
      [&](IniDocument& doc) {
        // Values are listed by index until EnumValue comes back empty. Unnamed and non-string
        // values are skipped and do not end the loop.
        for (std::size_t i = 0;; ++i) {
          auto value = registry.EnumValue(kRoot + "\\Profiles", i);
          if (!value) {
            break;
          }
          if (value->name.empty() ||
              (value->type != shell::kRegString && value->type != shell::kRegExpandString)) {
            continue;
          }
          if (doc.Set(kProfilesSection, value->name, ScrambleText(value->Text()))) {
            any = true;
          } else {
            WriteDebugLog("Legacy profile '" + value->name + "' cannot be stored\n");
          }
        }
        for (std::size_t i = 0;; ++i) {
          auto value = registry.EnumValue(kRoot + "\\Actions", i);
          if (!value) {
            break;
          }
          if (value->name.empty() || value->type != shell::kRegBinary) {
            continue;
          }
          if (doc.Set(kActionsSection, value->name,
                      ScrambleBytes(value->data.data(), value->data.size()))) {
            any = true;
          } else {
            WriteDebugLog("Legacy action '" + value->name + "' cannot be stored\n");
          }
        }
        // Nothing to move: no save, and no empty file made by it.
        return any;
      },
      iniPath);
  // When nothing was moved, the edit abandoned the save and UpdateIniFile's result is set aside.
  // An empty registry still counts as success, so MigrateLegacyStorage can go on to delete it.
  return any ? result : 1;
}

int DeleteRegistryTree(const std::string& registryPath, const std::string& key) {
  shell::LegacyRegistry registry(registryPath);
  if (!registry.Load()) {
    return 0;
  }
  if (!registry.KeyExists(key)) {
    return 1;
  }
  if (registry.DeleteKey(key)) {
    return 1;
  }
  // Deleting the whole key at once did not succeed, so its subkeys are removed one at a time,
  // always at index 0 because each removal shifts the rest down. The recursive call uses its own
  // registry object, so this one is reloaded before the next lookup.
  while (auto sub = registry.EnumSubkey(key, 0)) {
    if (!DeleteRegistryTree(registryPath, key + "\\" + *sub)) {
      return 0;
    }
    if (!registry.Load()) {
      return 0;
    }
  }
  // A key that only stood as the parent of others is gone with them.
  return !registry.KeyExists(key) || registry.DeleteKey(key) ? 1 : 0;
}

void MigrateLegacyStorage(bool autoRunMode, const std::string& registryPath,
                          const std::string& iniPath) {
  bool saved = true;
  // A Settings/wp.showCmd entry is taken to mean the settings were already written. Without it,
  // the settings migration runs. saved can only go from true to false, so any failed save keeps
  // the registry in place.
  if (!ReadIniDocument(iniPath).Get(kSettingsSection, "wp.showCmd")) {
    saved = MigrateLegacySettings(registryPath, iniPath) != 0 && saved;
  }
  if (autoRunMode) {
    // The profiles were not taken over; removing the old storage now would lose them.
    return;
  }
  if (ReadIniDocument(iniPath).Section(kProfilesSection).empty()) {
    saved = MigrateLegacyProfiles(registryPath, iniPath) != 0 && saved;
  }
  if (saved) {
    DeleteRegistryTree(registryPath);
  }
}

}  // namespace vlm
