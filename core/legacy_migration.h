// One-time move of settings, profiles and actions from the older registry storage into
// vlm.ini, and removal of that storage afterwards.
#pragma once

#include <string>

#include "core/config_store.h"
#include "platform/shell/legacy_registry.h"

namespace vlm {

inline constexpr char kLegacyRegistryKey[] = "HKEY_CURRENT_USER\\Software\\Tamberlo\\VLM";

// Every migrated Settings key, from the registry or with its default, in one save.
// Non-zero when the save succeeded.
int MigrateLegacySettings(const std::string& registryPath = shell::LegacyRegistry::DefaultPath(),
                          const std::string& iniPath = IniPath());

// Profiles (plain text in the registry) and actions (binary) into their sections, scrambled,
// in one save. Non-zero when the save succeeded or there was nothing to move.
int MigrateLegacyProfiles(const std::string& registryPath = shell::LegacyRegistry::DefaultPath(),
                          const std::string& iniPath = IniPath());

// Removes the key and everything below it; a missing key counts as removed. Non-zero on
// success.
int DeleteRegistryTree(const std::string& registryPath = shell::LegacyRegistry::DefaultPath(),
                       const std::string& key = kLegacyRegistryKey);

// The start-up sequence: settings when the file was never initialised, profiles when the file
// has none and the start is interactive, then the old storage is removed, but only once
// everything was saved and not on an unattended start that skipped the profiles, so nothing
// is lost.
void MigrateLegacyStorage(bool autoRunMode,
                          const std::string& registryPath = shell::LegacyRegistry::DefaultPath(),
                          const std::string& iniPath = IniPath());

}  // namespace vlm
