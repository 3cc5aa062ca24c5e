/*
 * Validates, reads and writes profiles and their actions in the ini file, shows refusals and
 * failures through the UserInterface, and writes an audit entry for each change that succeeds.
 * Profile records are stored scrambled under the profile name in the Profiles section. Action
 * records are stored scrambled in the Actions section under a key that ActionKey builds from
 * profile and action name. Ownership of an action is decided by the ProfileName inside its record,
 * except for damaged entries. Every read parses the file afresh through ReadIniDocument. Changes
 * that must look and write together run inside one UpdateIniFile callback.
 */
#include "core/profiles.h"

#include <algorithm>
#include <new>

#include "core/access_password.h"
#include "core/logs.h"
#include "core/scramble.h"
#include "core/text_format.h"
#include "core/user_interface.h"

namespace vlm {
namespace {

constexpr const char* kProfileExists = "Profile name alreay exists, please enter a new name";
constexpr const char* kActionExists = "An action with that name already exists for this profile";

// Only A–Z are lowered, so bytes of other characters, UTF-8 sequences included, compare by raw
// value.
unsigned char Folded(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

bool LessIgnoringCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Folded(x) < Folded(y); });
}

bool HasLineBreakOrNul(std::string_view s) {
  // The view gets an explicit length of 3 because a plain "\r\n\0" literal would stop at the NUL,
  // which would then never be searched for.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Why a profile name cannot be used; empty when it can.
std::string ProfileNameProblem(std::string_view name) {
  if (name.empty()) {
    return "Please enter a profile name";
  }
  // The limit counts bytes, so a UTF-8 name reaches it with fewer characters.
  if (name.size() > kMaxProfileNameLength) {
    return "A profile name can be at most 255 characters long";
  }
  // The name is an ini key: these would not read back as written.
  if (HasLineBreakOrNul(name) || name.find('=') != std::string_view::npos || name.front() == '[' ||
      name.front() == ';' || IsBlank(name.front()) || IsBlank(name.back())) {
    return "A profile name cannot hold \"=\" or a line break, begin with \"[\" or \";\", or "
           "begin or end with a blank";
  }
  return {};
}

// The action name ends the Actions key, so the same rules hold for its inside and its end.
std::string ActionNameProblem(std::string_view name) {
  if (name.empty()) {
    return "Please specify a name for the action";
  }
  // An action name is never the start of the key, so unlike a profile name it may begin with "[",
  // ";" or a blank.
  if (HasLineBreakOrNul(name) || name.find('=') != std::string_view::npos || IsBlank(name.back())) {
    return "An action name cannot hold \"=\" or a line break, or end with a blank";
  }
  return {};
}

void WarnUnsaved(UserInterface& ui, const std::string& what, const std::string& why) {
  ui.ShowMessage(what + " could not be saved: " + why);
}

void LogSkippedEntry(std::string_view key) {
  WriteDebugLog("Action entry '" + std::string(key) +
                "' skipped: its value is not a whole action record\n");
}

}  // namespace

std::string NextSectionKey(SectionWalk& walk) {
  const std::string_view buffer = walk.buffer;
  // For the buffer "a=1\0b=2\0\0", calls return "a", then "b", then empty, because the third call
  // lands on the terminating empty entry.
  if (walk.position >= buffer.size() || buffer[walk.position] == '\0') {
    return {};
  }
  std::size_t end = buffer.find('\0', walk.position);
  if (end == std::string_view::npos) {
    end = buffer.size();
  }
  const std::string_view entry = buffer.substr(walk.position, end - walk.position);
  walk.position = end + 1;
  // An entry with no "=" gives npos here, and the whole entry is returned as key.
  return std::string(entry.substr(0, entry.find('=')));
}

std::vector<std::string> ListProfiles(const std::string& path) {
  const std::string buffer = ReadIniSection(kProfilesSection, kSectionBufferSize, path);
  SectionWalk walk(buffer);
  std::vector<std::string> names;
  for (std::string key = NextSectionKey(walk); !key.empty(); key = NextSectionKey(walk)) {
    names.push_back(std::move(key));
  }
  // stable_sort keeps names that differ only in letter case in file order.
  std::stable_sort(names.begin(), names.end(), LessIgnoringCase);
  return names;
}

std::string ResolveProfileName(std::string_view name, const std::string& path) {
  const IniDocument doc = ReadIniDocument(path);
  // The conversion is tried only when the typed name is missing; a failed conversion or an
  // unchanged result, as for plain ASCII, falls through to the name as given.
  if (!doc.Get(kProfilesSection, name)) {
    if (const std::optional<std::string> stored = Utf8ToWindows1252(name);
        stored && *stored != name && doc.Get(kProfilesSection, *stored)) {
      return *stored;
    }
  }
  return std::string(name);
}

std::optional<ProfileRecord> ReadProfile(std::string_view name, const std::string& path) {
  // Each call reads and parses the whole file again.
  const std::optional<std::string> value = ReadIniDocument(path).Get(kProfilesSection, name);
  if (!value) {
    return std::nullopt;
  }
  return ParseProfileRecord(UnscrambleText(*value));
}

std::optional<ActionRecord> DecodeActionValue(std::string_view scrambled) {
  return ActionRecord::FromBytes(UnscrambleBytes(scrambled));
}

std::string ActionNameFromKey(std::string_view key, std::string_view profileName) {
  const std::string ownPrefix = ActionKey(profileName, "");
  // The key must be strictly longer than the profile's own prefix, so a key with no action name
  // after that prefix falls through to the separator search.
  if (key.size() > ownPrefix.size() && key.substr(0, ownPrefix.size()) == ownPrefix) {
    return std::string(key.substr(ownPrefix.size()));
  }
  const std::size_t separator = key.find(kActionKeySeparator);
  if (separator == std::string_view::npos) {
    return std::string(key);
  }
  return std::string(key.substr(separator + kActionKeySeparator.size()));
}

std::vector<ActionEntry> ListActions(std::string_view profileName, ActionOrder order,
                                     const std::string& path) {
  std::vector<ActionEntry> actions;
  for (auto& [key, value] : ReadIniDocument(path).Section(kActionsSection)) {
    std::optional<ActionRecord> record = DecodeActionValue(value);
    if (!record) {
      LogSkippedEntry(key);
      continue;
    }
    // Ownership is an exact byte comparison with the name inside the record, whatever the key
    // says.
    if (record->ProfileName() != profileName) {
      continue;
    }
    actions.push_back({key, ActionNameFromKey(key, profileName), *record});
  }
  // kRun leaves the entries in file order, which is the order the actions run in.
  if (order == ActionOrder::kDisplay) {
    std::stable_sort(actions.begin(), actions.end(),
                     [](const auto& a, const auto& b) { return LessIgnoringCase(a.name, b.name); });
  }
  return actions;
}

std::optional<std::vector<ActionEntry>> TryListActions(std::string_view profileName,
                                                       ActionOrder order, const std::string& path) {
  try {
    return ListActions(profileName, order, path);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

int CountActions(std::string_view profileName, const std::string& path) {
  const auto actions = TryListActions(profileName, ActionOrder::kRun, path);
  return actions ? static_cast<int>(actions->size()) : -1;
}

std::vector<std::string> DamagedActionKeys(std::string_view profileName, const std::string& path) {
  const std::string prefix = ActionKey(profileName, "");
  std::vector<std::string> damaged;
  for (const auto& [key, value] : ReadIniDocument(path).Section(kActionsSection)) {
    // A damaged record cannot say which profile owns it, so here the key prefix decides ownership
    // instead.
    if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
        !DecodeActionValue(value)) {
      damaged.push_back(key);
    }
  }
  return damaged;
}

bool CheckNewProfileName(UserInterface& ui, std::string_view name, const std::string& path) {
  std::string problem = ProfileNameProblem(name);
  // The existence lookup only runs for a name that passed the rules above.
  if (problem.empty() && ReadIniDocument(path).Get(kProfilesSection, name)) {
    problem = kProfileExists;
  }
  if (!problem.empty()) {
    ui.ShowMessage(problem);
    return false;
  }
  return true;
}

std::optional<ProfileRecord> BeginChangeProfile(UserInterface& ui, std::string_view name,
                                                const std::string& path) {
  // A refused password returns nothing without a message, and an unreadable record is only written
  // to the debug log.
  if (!CheckAccessPassword(ui, path)) {
    return std::nullopt;
  }
  std::optional<ProfileRecord> record = ReadProfile(name, path);
  if (!record) {
    WriteDebugLog("Profile '" + std::string(name) + "' cannot be read\n");
  }
  return record;
}

Outcome SaveProfile(UserInterface& ui, std::string_view name, const ProfileRecord& record,
                    ProfileSave mode, const std::string& path) {
  // The name rules are checked again here; no existence check is made, which CheckNewProfileName
  // does for new names.
  if (const std::string problem = ProfileNameProblem(name); !problem.empty()) {
    ui.ShowMessage(problem);
    return Outcome::kRefused;
  }
  const FormattedProfile formatted = FormatProfileRecord(record);
  if (!formatted.error.empty()) {
    ui.ShowMessage(formatted.error);
    return Outcome::kRefused;
  }
  // The audit entry below is written only after the write succeeded.
  if (!WriteIniString(kProfilesSection, name, ScrambleText(formatted.text), path)) {
    WarnUnsaved(ui, "The profile '" + std::string(name) + "'", LastIniError());
    return Outcome::kFailed;
  }
  WriteAuditLog("Profile '" + std::string(name) +
                (mode == ProfileSave::kAdd ? "' added\n" : "' changed\n"));
  return Outcome::kDone;
}

Outcome RemoveProfile(UserInterface& ui, std::string_view name, const std::string& path) {
  if (!CheckAccessPassword(ui, path)) {
    return Outcome::kCancelled;
  }
  if (!ui.AskYesNo("Are you sure you want to delete profile '" + std::string(name) + "'?")) {
    return Outcome::kCancelled;
  }
  // The profile and its actions go in one save, so no action is left without its profile.
  const int saved = UpdateIniFile(
      [&](IniDocument& doc) {
        // Keys are collected first and deleted afterwards, so the section is not changed while it
        // is being walked. Entries that cannot be decoded are left in place, since their owner
        // cannot be told.
        std::vector<std::string> owned;
        for (const auto& [key, value] : doc.Section(kActionsSection)) {
          std::optional<ActionRecord> record = DecodeActionValue(value);
          if (!record) {
            LogSkippedEntry(key);
          } else if (record->ProfileName() == name) {
            owned.push_back(key);
          }
        }
        for (const std::string& key : owned) {
          doc.Delete(kActionsSection, key);
        }
        doc.Delete(kProfilesSection, name);
        return true;
      },
      path);
  if (!saved) {
    WarnUnsaved(ui, "The removal of profile '" + std::string(name) + "'", LastIniError());
    return Outcome::kFailed;
  }
  WriteAuditLog("Profile '" + std::string(name) + "' removed\n");
  return Outcome::kDone;
}

bool CheckNewActionName(UserInterface& ui, std::string_view profileName,
                        std::string_view actionName, const std::string& path) {
  std::string problem = ActionNameProblem(actionName);
  if (problem.empty()) {
    // An entry stored with an empty value does not count as taken.
    const auto existing =
        ReadIniDocument(path).Get(kActionsSection, ActionKey(profileName, actionName));
    if (existing && !existing->empty()) {
      problem = kActionExists;
    }
  }
  if (!problem.empty()) {
    ui.ShowMessage(problem);
    return false;
  }
  return true;
}

Outcome AddAction(UserInterface& ui, std::string_view profileName, std::string_view actionName,
                  ActionRecord record, const std::string& path) {
  std::string problem = ProfileNameProblem(profileName);
  if (problem.empty()) {
    problem = ActionNameProblem(actionName);
  }
  if (problem.empty() &&
      (record.ActionType() < kActionPrint || record.ActionType() > kActionRunApplication)) {
    problem = "Please select an action type";
  }
  if (!problem.empty()) {
    ui.ShowMessage(problem);
    return Outcome::kRefused;
  }
  // The owner and the cleared fields are set before the lock, so the stored bytes carry the
  // profile name given here.
  record.SetProfileName(profileName);
  record.ClearUnusedFields();

  const std::string key = ActionKey(profileName, actionName);
  bool exists = false;
  std::string error;
  // The duplicate check and the write share one lock, so a second writer cannot slip between.
  const int saved = UpdateIniFile(
      [&](IniDocument& doc) {
        const auto existing = doc.Get(kActionsSection, key);
        if (existing && !existing->empty()) {
          exists = true;
          // Returning false stops the save, and exists lets the caller tell this refusal apart
          // from a write failure.
          return false;
        }
        const auto& bytes = record.bytes();
        return doc.Set(kActionsSection, key, ScrambleBytes(bytes.data(), bytes.size()), &error);
      },
      path);
  if (exists) {
    ui.ShowMessage(kActionExists);
    return Outcome::kRefused;
  }
  if (!saved) {
    WarnUnsaved(ui, "The action '" + std::string(actionName) + "'",
                error.empty() ? LastIniError() : error);
    return Outcome::kFailed;
  }
  WriteAuditLog("Profile '" + std::string(profileName) + "': action '" + std::string(actionName) +
                "' added\n");
  return Outcome::kDone;
}

Outcome EditAction(UserInterface& ui, const ActionEntry& edited, const std::string& path) {
  std::string problem;
  std::string error;
  std::string profileName;
  const int saved = UpdateIniFile(
      [&](IniDocument& doc) {
        const auto value = doc.Get(kActionsSection, edited.key);
        const std::optional<ActionRecord> stored = value ? DecodeActionValue(*value) : std::nullopt;
        // The key may have been removed, or its value damaged, since the entry was listed.
        if (!stored) {
          problem = "The action '" + edited.name + "' no longer exists";
          return false;
        }
        ActionRecord record = edited.record;
        // Owner and type come from the stored record, so an edit cannot move an action to another
        // profile or change its type, whatever edited.record holds.
        profileName = stored->ProfileName();
        record.SetProfileName(profileName);
        record.SetActionType(stored->ActionType());
        record.ClearUnusedFields();
        const auto& bytes = record.bytes();
        return doc.Set(kActionsSection, edited.key, ScrambleBytes(bytes.data(), bytes.size()),
                       &error);
      },
      path);
  if (!problem.empty()) {
    ui.ShowMessage(problem);
    // A vanished action gets its own message and counts as kFailed, not kRefused.
    return Outcome::kFailed;
  }
  if (!saved) {
    WarnUnsaved(ui, "The action '" + edited.name + "'", error.empty() ? LastIniError() : error);
    return Outcome::kFailed;
  }
  WriteAuditLog("Profile '" + profileName + "': action '" + edited.name + "' edited\n");
  return Outcome::kDone;
}

Outcome RemoveAction(UserInterface& ui, const ActionEntry& entry, const std::string& path) {
  if (!ui.AskYesNo("Are you sure you want to delete action '" + entry.name + "'?")) {
    return Outcome::kCancelled;
  }
  // The entry is removed by key alone, without decoding its value.
  if (!DeleteIniKey(kActionsSection, entry.key, path)) {
    WarnUnsaved(ui, "The removal of action '" + entry.name + "'", LastIniError());
    return Outcome::kFailed;
  }
  WriteAuditLog("Profile '" + entry.record.ProfileName() + "': action '" + entry.name +
                "' removed\n");
  return Outcome::kDone;
}

void RepairActionKeys(const std::string& path) {
  UpdateIniFile(
      [&](IniDocument& doc) {
        for (const auto& [key, value] : doc.Section(kActionsSection)) {
          // Keys that already hold the separator count as already in the new form and are left
          // alone.
          if (key.find(kActionKeySeparator) != std::string::npos) {
            continue;
          }
          const std::optional<ActionRecord> record = DecodeActionValue(value);
          if (!record) {
            LogSkippedEntry(key);
            continue;
          }
          const std::string newKey = ActionKey(record->ProfileName(), key);
          if (doc.Get(kActionsSection, newKey)) {
            // Never overwrite an action to make room for another.
            WriteDebugLog("Action entry '" + key + "' left under its old key: '" + newKey +
                          "' exists\n");
            continue;
          }
          // The old key goes only after the new key was set, so a failed Set leaves the action
          // where it was.
          if (doc.Set(kActionsSection, newKey, value)) {
            doc.Delete(kActionsSection, key);
          }
        }
        // Returns true so every entry that was moved is saved even when others were skipped.
        return true;
      },
      path);
}

}  // namespace vlm
