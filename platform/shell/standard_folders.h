// Special folders of the user and of the machine, with environment overrides so that tests and
// unusual installations can relocate every one of them.
#pragma once

#include <optional>
#include <string>

namespace vlm::shell {

// Where the all-users application data lives: $VLM_ALLUSERS_DIR when set, else
// /var/lib/vellomar when that folder exists. Nothing when neither applies (or the variable is
// set but empty), and callers then fall back to the user's own configuration folder.
std::optional<std::string> CommonAppDataFolder();

// The user's home: $HOME, else the password database.
std::string HomeFolder();

// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::string UserConfigFolder();

// Vellomar's own folder inside the user's configuration folder (not created here).
std::string UserVellomarFolder();

// The user's documents folder: $XDG_DOCUMENTS_DIR, else the entry of user-dirs.dirs, else
// ~/Documents when it exists. Nothing when none can be found.
std::optional<std::string> DocumentsFolder();

// Joins two path parts with exactly one separator between them.
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace vlm::shell
