// Every operation on profiles and actions in vlm.ini. The dialogs only collect values; these
// take what they collected, store it, write the audit entries and say what happened. Messages
// for the person go through the UserInterface.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action_record.h"
#include "core/config_store.h"
#include "core/profile_record.h"
#include "core/settings.h"

namespace vlm {

class UserInterface;

inline constexpr std::size_t kSectionBufferSize = 16u * 1024 * 1024;
inline constexpr std::size_t kMaxProfileNameLength = 255;

enum class Outcome {
  kDone,
  kCancelled,  // the person said no or did not give the password; nothing was shown
  kRefused,    // the values were refused with a message; nothing changed
  kFailed,     // the file could not be changed; a message said why
};

// --- Walking a section buffer ---------------------------------------------------------------

// A walk over a section read whole (NUL-terminated key=value entries ended by an empty one).
// Each walk keeps its own position, so walks may nest.
struct SectionWalk {
  explicit SectionWalk(std::string_view sectionBuffer) : buffer(sectionBuffer) {}
  std::string_view buffer;
  std::size_t position = 0;
};
// The key of the next entry (the text before its first "=", or the whole entry when it has
// none); empty at the end.
std::string NextSectionKey(SectionWalk& walk);

// --- Reading --------------------------------------------------------------------------------

// Profile names as the main window lists them: sorted without regard to case.
std::vector<std::string> ListProfiles(const std::string& path = IniPath());

// The stored name that a name typed as UTF-8 (on the command line) stands for: the name itself
// when a profile is stored under it, else its Windows-1252 form when a vlm.ini written on
// Windows holds the profile under that; otherwise the name as it was given.
std::string ResolveProfileName(std::string_view name, const std::string& path = IniPath());

// The stored record, parsed; nothing when the profile is missing or its record is damaged.
std::optional<ProfileRecord> ReadProfile(std::string_view name,
                                         const std::string& path = IniPath());

struct ActionEntry {
  std::string key;   // the Actions key, which edit and remove address
  std::string name;  // the action name shown for it
  ActionRecord record;
};

enum class ActionOrder {
  kRun,      // the order of the keys in the file, in which the actions run
  kDisplay,  // sorted by name without regard to case, as the actions list shows them
};

// The actions whose ProfileName is exactly profileName, whatever their key prefix. An entry that
// is not a whole record is skipped with a debug line.
std::vector<ActionEntry> ListActions(std::string_view profileName, ActionOrder order,
                                     const std::string& path = IniPath());

// Reading a section takes the whole of vlm.ini into memory, and ListActions throws
// std::bad_alloc when that memory cannot be had. A run then shows this text and ends; the
// program goes on.
inline constexpr std::string_view kErrorAllocatingMemory = "Error allocating memory";
// ListActions, or nothing when the memory to read the section cannot be had.
std::optional<std::vector<ActionEntry>> TryListActions(std::string_view profileName,
                                                       ActionOrder order,
                                                       const std::string& path = IniPath());
// -1 when the memory to read the section cannot be had.
int CountActions(std::string_view profileName, const std::string& path = IniPath());
// The Actions keys made for profileName ("<profileName>_____<action>") whose value is not a
// whole action record: actions of that profile that can no longer be read, in file order.
std::vector<std::string> DamagedActionKeys(std::string_view profileName,
                                           const std::string& path = IniPath());

// The name shown for an Actions key: the text after "<profile>_____" when the key starts so,
// else after its first "_____", else the whole key.
std::string ActionNameFromKey(std::string_view key, std::string_view profileName);

// --- Profiles -------------------------------------------------------------------------------
// Adding and changing take the password check (CheckAccessPassword) first, then the editor and
// the actions dialog, then SaveProfile.

// The profile editor's check of a new name; shows why a name cannot be used.
bool CheckNewProfileName(UserInterface& ui, std::string_view name,
                         const std::string& path = IniPath());

// The first step of "change": the password check, then the stored record. Nothing (and no
// message) when the password is not given or the record cannot be read.
std::optional<ProfileRecord> BeginChangeProfile(UserInterface& ui, std::string_view name,
                                                const std::string& path = IniPath());

enum class ProfileSave { kAdd, kChange };
// Stores the record in the current form under name and writes the audit entry.
Outcome SaveProfile(UserInterface& ui, std::string_view name, const ProfileRecord& record,
                    ProfileSave mode, const std::string& path = IniPath());

// Password check, the question, then the profile and every action it owns go in one save.
Outcome RemoveProfile(UserInterface& ui, std::string_view name,
                      const std::string& path = IniPath());

// --- Actions --------------------------------------------------------------------------------

// The check made once the name and type are chosen: refuses a name that the profile already
// has (letter case aside, as keys compare) or that cannot be stored as a key.
bool CheckNewActionName(UserInterface& ui, std::string_view profileName,
                        std::string_view actionName, const std::string& path = IniPath());

// Stores a new action at the end of the run order. The record carries ActionType and the type's
// values; ProfileName is set here and fields of other types are cleared.
Outcome AddAction(UserInterface& ui, std::string_view profileName, std::string_view actionName,
                  ActionRecord record, const std::string& path = IniPath());

// Stores the edited record under the entry's key, in its place. Name, type and owner stay as
// stored.
Outcome EditAction(UserInterface& ui, const ActionEntry& edited,
                   const std::string& path = IniPath());

// Asks, then deletes the entry's key.
Outcome RemoveAction(UserInterface& ui, const ActionEntry& entry,
                     const std::string& path = IniPath());

// Start-up: moves actions stored under their bare name by older versions to
// "<ProfileName>_____<name>".
void RepairActionKeys(const std::string& path = IniPath());

// The record of an Actions value; nothing unless it unscrambles to exactly one record.
std::optional<ActionRecord> DecodeActionValue(std::string_view scrambled);

}  // namespace vlm
