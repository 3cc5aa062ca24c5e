/*
 * Exercises the profile and action store kept in the INI file. Profiles are stored as scrambled
 * record text under "Profiles", and actions as scrambled ActionRecord bytes under "Actions". An
 * action's key joins its owner and its name with "_____". Each test runs in a temporary
 * environment from TempEnvTest and drives the store through a RecordingUserInterface. That
 * interface replays queued yes/no and password replies and records the messages, questions and
 * prompts. The tests then inspect the file, the audit and debug logs, and what was shown. Later
 * fixtures copy in INI files written on Windows to check field-by-field reading, byte-exact
 * writing, CRLF line ends and Windows-1252 names.
 */
#include "core/profiles.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/access_password.h"
#include "core/config_store.h"
#include "core/logs.h"
#include "core/scramble.h"
#include "core/text_format.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/recording_user_interface.h"

namespace vlm {
namespace {

using testing::ReadFile;
using testing::RecordingUserInterface;

// Gives the text an INI value holds for an action: the record's raw bytes passed through
// ScrambleBytes. Tests use it to plant entries straight into the file, bypassing AddAction.
std::string Scrambled(const ActionRecord& record) {
  return ScrambleBytes(record.bytes().data(), record.bytes().size());
}

// Builds a print action with the given owner and printer. Callers that go through AddAction pass
// an empty owner, because AddAction sets the owner itself.
ActionRecord PrintAction(const std::string& profile, const std::string& printer) {
  ActionRecord record;
  record.SetProfileName(profile);
  record.SetActionType(kActionPrint);
  record.SetPrinterName(printer);
  return record;
}

std::vector<std::string> Names(const std::vector<ActionEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    names.push_back(entry.name);
  }
  return names;
}

// SetPassword stores the access password scrambled under Settings/PW. Once it is set, the profile
// operations ask for it through ui_.
class Profiles : public testing::TempEnvTest {
 protected:
  std::string Audit() const { return ReadFile(AuditLogPath()); }
  std::string Debug() const { return ReadFile(DebugLogPath()); }
  void SetPassword(const std::string& password) {
    ASSERT_TRUE(WriteIniString("Settings", "PW", ScrambleText(password)));
  }
  // The printer is "lp-" plus the action name, so a test can tell from its printer which action a
  // record came from.
  void AddPrint(const std::string& profile, const std::string& action) {
    ASSERT_EQ(AddAction(ui_, profile, action, PrintAction("", "lp-" + action)), Outcome::kDone);
  }
  RecordingUserInterface ui_;
};

// SaveProfile with kAdd writes a new key, and with kChange it replaces the same key's value. The
// two stored values differ only where the Brightness digit sits.
TEST_F(Profiles, AddedProfileIsStoredScrambledReadBackAndAudited) {
  ProfileRecord record;
  record.Scanner = "test:0";
  record.ScanType = 2;
  record.PageSize = 2;
  ASSERT_TRUE(CheckNewProfileName(ui_, "Daily scan"));
  ASSERT_EQ(SaveProfile(ui_, "Daily scan", record, ProfileSave::kAdd), Outcome::kDone);

  // 0x01, then "test:0", 2, 4, 0, 0, 0, 0, 2, "300", 0, 0, 0, "", "" each after a TAB; every
  // byte XOR 0x32 as two upper-case hexadecimal digits.
  EXPECT_EQ(ReadIniDocument().Get("Profiles", "Daily scan"),
            "334657414608023B003B063B023B023B023B023B003B0102023B023B023B023B3B");
  EXPECT_EQ(ReadProfile("Daily scan"), record);
  EXPECT_NE(Audit().find(" - Profile 'Daily scan' added\r\n"), std::string::npos) << Audit();

  record.Brightness = 6;
  ASSERT_EQ(SaveProfile(ui_, "Daily scan", record, ProfileSave::kChange), Outcome::kDone);
  EXPECT_EQ(ReadIniDocument().Get("Profiles", "Daily scan"),
            "334657414608023B003B043B023B023B023B023B003B0102023B023B023B023B3B");
  EXPECT_EQ(ReadProfile("Daily scan")->Brightness, 6);
  EXPECT_NE(Audit().find(" - Profile 'Daily scan' changed\r\n"), std::string::npos);
  EXPECT_TRUE(ui_.messages.empty());

  // A record that would not read back is refused and the stored one stays.
  record.Brightness = 12;
  EXPECT_EQ(SaveProfile(ui_, "Daily scan", record, ProfileSave::kChange), Outcome::kRefused);
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_NE(ui_.messages[0].text.find("Brightness"), std::string::npos);
  EXPECT_EQ(ReadProfile("Daily scan")->Brightness, 6);
}

// Duplicates are found without regard to case, and 255 characters is the longest name accepted.
// Characters such as '=', '[', a trailing space or a line break lead to a refusal.
TEST_F(Profiles, NewProfileNamesAreChecked) {
  ASSERT_EQ(SaveProfile(ui_, "Daily scan", {}, ProfileSave::kAdd), Outcome::kDone);
  const struct {
    std::string name;
    const char* message;  // nothing when accepted
  } cases[] = {
      {"", "Please enter a profile name"},
      {"DAILY SCAN", "Profile name alreay exists, please enter a new name"},
      {"daily scan", "Profile name alreay exists, please enter a new name"},
      {std::string(256, 'n'), "A profile name can be at most 255 characters long"},
      {"a=b", nullptr},
      {"[x", nullptr},
      {"x ", nullptr},
      {"line\nbreak", nullptr},
      {std::string(255, 'n'), ""},
      {"Weekly", ""},
  };
  for (const auto& c : cases) {
    ui_.messages.clear();
    const bool accepted = CheckNewProfileName(ui_, c.name);
    // A case is accepted only when its message is a non-null empty string. A nullptr case must be
    // refused with one warning whose text is not checked.
    const bool shouldAccept = c.message && std::string(c.message).empty();
    EXPECT_EQ(accepted, shouldAccept) << c.name;
    if (shouldAccept) {
      EXPECT_TRUE(ui_.messages.empty()) << c.name;
    } else {
      ASSERT_EQ(ui_.messages.size(), 1u) << c.name;
      if (c.message) {
        EXPECT_EQ(ui_.messages[0].text, c.message);
      }
      EXPECT_EQ(ui_.messages[0].icon, MessageIcon::Warning);
    }
  }
  // Saving refuses a name that is too long even when the editor's check was skipped.
  ui_.messages.clear();
  // SaveProfile repeats the length check itself, so an over-long name is refused with one message
  // and nothing is added.
  EXPECT_EQ(SaveProfile(ui_, std::string(256, 'n'), {}, ProfileSave::kAdd), Outcome::kRefused);
  EXPECT_EQ(ui_.messages.size(), 1u);
  EXPECT_EQ(ListProfiles(), std::vector<std::string>{"Daily scan"});
}

// Sorting ignores case, so "Alpha" precedes "alpha2", and "Delta" falls between "beta" and
// "gamma".
TEST_F(Profiles, ProfilesAreListedSortedWithoutRegardToCase) {
  for (const char* name : {"beta", "Alpha", "gamma", "Delta", "alpha2"}) {
    ASSERT_EQ(SaveProfile(ui_, name, {}, ProfileSave::kAdd), Outcome::kDone);
  }
  EXPECT_EQ(ListProfiles(),
            (std::vector<std::string>{"Alpha", "alpha2", "beta", "Delta", "gamma"}));
}

// kRun keeps the order in which the keys appear in the file, which here is the order they were
// added. kDisplay sorts by action name without regard to case. The name is the key with the owner
// and one separator removed from the front, so a separator inside either part does not split the
// name wrongly.
TEST_F(Profiles, ActionsRunInFileOrderAndAreShownSortedByName) {
  AddPrint("P", "Zeta");
  AddPrint("P", "alpha");
  AddPrint("Q", "other");
  AddPrint("P", "Mid_____dle");  // the separator inside an action name
  EXPECT_EQ(Names(ListActions("P", ActionOrder::kRun)),
            (std::vector<std::string>{"Zeta", "alpha", "Mid_____dle"}));
  EXPECT_EQ(Names(ListActions("P", ActionOrder::kDisplay)),
            (std::vector<std::string>{"alpha", "Mid_____dle", "Zeta"}));
  EXPECT_EQ(CountActions("P"), 3);
  EXPECT_EQ(CountActions("p"), 0);  // ownership compares the name byte for byte
  const auto run = ListActions("P", ActionOrder::kRun);
  EXPECT_EQ(run[2].key, "P_____Mid_____dle");
  EXPECT_EQ(run[0].record.PrinterName(), "lp-Zeta");
  EXPECT_EQ(run[0].record.ProfileName(), "P");
  EXPECT_NE(Audit().find("Profile 'P': action 'alpha' added\r\n"), std::string::npos);

  // A profile whose own name holds the separator still shows its actions by their names.
  AddPrint("X_____Y", "Z");
  EXPECT_EQ(Names(ListActions("X_____Y", ActionOrder::kDisplay)), std::vector<std::string>{"Z"});
}

// Both the name check and AddAction show the same message for a duplicate, and the refusal leaves
// the file unchanged byte for byte.
TEST_F(Profiles, DuplicateActionNamesAreRefusedWithoutRegardToCase) {
  AddPrint("P", "Print");
  const std::string before = ReadFile(IniPath());
  EXPECT_FALSE(CheckNewActionName(ui_, "P", "PRINT"));
  EXPECT_EQ(AddAction(ui_, "P", "print", PrintAction("", "other")), Outcome::kRefused);
  ASSERT_EQ(ui_.messages.size(), 2u);
  for (const auto& message : ui_.messages) {
    EXPECT_EQ(message.text, "An action with that name already exists for this profile");
  }
  EXPECT_EQ(ReadFile(IniPath()), before);
  // The same name under another profile is another key.
  EXPECT_TRUE(CheckNewActionName(ui_, "Q", "Print"));
  // A profile name may hold '=', but an action name may not.
  EXPECT_FALSE(CheckNewActionName(ui_, "Q", "a=b"));
  EXPECT_FALSE(CheckNewActionName(ui_, "Q", ""));
  EXPECT_EQ(ui_.messages.back().text, "Please specify a name for the action");
}

// AddAction replaces the owner with the profile it is given. It also clears fields that do not
// belong to the record's type, as with the mail address left on this save-as-file record.
TEST_F(Profiles, AddedActionCarriesItsOwnerAndOnlyItsTypesFields) {
  ActionRecord record;
  record.SetActionType(kActionSaveAsFile);
  record.SetProfileName("someone else");
  record.SetFileNamePattern(kDefaultFileNamePattern);
  record.SetSaveFolder("/srv/scans");
  record.SetFileType(1);
  record.SetMailTo("left over from another page");
  ASSERT_EQ(AddAction(ui_, "P", "Save", record), Outcome::kDone);

  // DecodeActionValue turns the stored hex text back into an ActionRecord, or gives nothing when
  // the value does not decode to a whole record.
  const auto stored = DecodeActionValue(*ReadIniDocument().Get("Actions", "P_____Save"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ProfileName(), "P");
  EXPECT_EQ(stored->SaveFolder(), "/srv/scans");
  EXPECT_EQ(stored->MailTo(), "");
  EXPECT_EQ(ReadIniDocument().Get("Actions", "P_____Save")->size(), 12664u);

  // A default ActionRecord has no action type, so AddAction refuses it with a message.
  ActionRecord noType;
  EXPECT_EQ(AddAction(ui_, "P", "None", noType), Outcome::kRefused);
  EXPECT_EQ(ui_.messages.back().text, "Please select an action type");
}

// EditAction writes back under the entry's existing key, so the action keeps its place in run
// order. The owner and type are kept from the stored record, and only the other fields come from
// the edited one.
TEST_F(Profiles, EditedActionKeepsItsKeyPlaceOwnerAndType) {
  AddPrint("P", "First");
  AddPrint("P", "Second");
  AddPrint("P", "Third");
  ActionEntry edited = ListActions("P", ActionOrder::kRun)[1];
  edited.record.SetPrinterName("new printer");
  edited.record.SetActionType(kActionEmail);  // the type cannot change
  edited.record.SetProfileName("Q");          // nor the owner
  ASSERT_EQ(EditAction(ui_, edited), Outcome::kDone);

  const auto run = ListActions("P", ActionOrder::kRun);
  ASSERT_EQ(Names(run), (std::vector<std::string>{"First", "Second", "Third"}));
  EXPECT_EQ(run[1].record.PrinterName(), "new printer");
  EXPECT_EQ(run[1].record.ActionType(), kActionPrint);
  EXPECT_NE(Audit().find("Profile 'P': action 'Second' edited\r\n"), std::string::npos);

  // An action removed meanwhile is not brought back by an edit.
  ASSERT_TRUE(DeleteIniKey("Actions", "P_____Second"));
  // The edit reports kFailed when its key is gone, and the key stays absent from the file.
  EXPECT_EQ(EditAction(ui_, edited), Outcome::kFailed);
  EXPECT_FALSE(ReadIniDocument().Get("Actions", "P_____Second"));
}

// RemoveAction asks a yes/no question first. A "no" returns kCancelled and leaves both the action
// and the audit log untouched.
TEST_F(Profiles, RemovingAnActionAsksFirst) {
  AddPrint("P", "Print");
  const ActionEntry entry = ListActions("P", ActionOrder::kRun).at(0);

  ui_.yesNoReplies = {false};
  EXPECT_EQ(RemoveAction(ui_, entry), Outcome::kCancelled);
  EXPECT_EQ(CountActions("P"), 1);
  EXPECT_EQ(Audit().find("removed"), std::string::npos);

  ui_.yesNoReplies = {true};
  EXPECT_EQ(RemoveAction(ui_, entry), Outcome::kDone);
  EXPECT_EQ(ui_.questions.back(), "Are you sure you want to delete action 'Print'?");
  EXPECT_EQ(CountActions("P"), 0);
  EXPECT_NE(Audit().find("Profile 'P': action 'Print' removed\r\n"), std::string::npos);
}

// Removal goes by the owner stored in each record, not by the key prefix. "Old name_____Mail",
// owned by P, is removed, while "P_____Lower", owned by "p", stays. The password is asked before
// the confirmation, and a wrong password cancels before any question is asked.
TEST_F(Profiles, RemovingAProfileTakesEveryActionItOwnsWhateverTheKey) {
  ASSERT_EQ(SaveProfile(ui_, "P", {}, ProfileSave::kAdd), Outcome::kDone);
  ASSERT_EQ(SaveProfile(ui_, "Q", {}, ProfileSave::kAdd), Outcome::kDone);
  AddPrint("P", "Print");
  AddPrint("Q", "Print");
  ASSERT_TRUE(WriteIniString("Actions", "Old name_____Mail", Scrambled(PrintAction("P", "x"))));
  ASSERT_TRUE(WriteIniString("Actions", "P_____Lower", Scrambled(PrintAction("p", "x"))));
  SetPassword("Secret");

  ui_.passwordReplies = {std::string("secret")};  // wrong case
  EXPECT_EQ(RemoveProfile(ui_, "P"), Outcome::kCancelled);
  EXPECT_TRUE(ui_.questions.empty());
  ui_.passwordReplies = {std::string("Secret")};
  ui_.yesNoReplies = {false};
  EXPECT_EQ(RemoveProfile(ui_, "P"), Outcome::kCancelled);
  // Declining the confirmation after the right password keeps both of P's actions, the one under
  // the foreign key included.
  EXPECT_EQ(CountActions("P"), 2);

  ui_.passwordReplies = {std::string("Secret")};
  ui_.yesNoReplies = {true};
  EXPECT_EQ(RemoveProfile(ui_, "P"), Outcome::kDone);
  EXPECT_EQ(ui_.questions.back(), "Are you sure you want to delete profile 'P'?");
  EXPECT_EQ(ListProfiles(), std::vector<std::string>{"Q"});
  EXPECT_EQ(CountActions("P"), 0);
  EXPECT_FALSE(ReadIniDocument().Get("Actions", "Old name_____Mail"));
  EXPECT_EQ(CountActions("Q"), 1);
  // The record's owner is "p", so the case-exact owner comparison keeps it apart from P.
  EXPECT_EQ(CountActions("p"), 1);  // another owner, though its key says P
  EXPECT_NE(Audit().find("Profile 'P' removed\r\n"), std::string::npos);
  EXPECT_TRUE(ui_.messages.empty());
}

// BeginChangeProfile requires the access password when one is set, and a stored record that
// parses.
TEST_F(Profiles, ChangeStartsWithThePasswordAndAReadableRecord) {
  ASSERT_EQ(SaveProfile(ui_, "P", {}, ProfileSave::kAdd), Outcome::kDone);
  ASSERT_TRUE(WriteIniString("Profiles", "Broken", ScrambleText("\x01no tab")));
  EXPECT_TRUE(BeginChangeProfile(ui_, "P"));
  EXPECT_EQ(ui_.passwordPrompts, 0);  // no password set
  EXPECT_FALSE(BeginChangeProfile(ui_, "Broken"));
  EXPECT_FALSE(BeginChangeProfile(ui_, "Missing"));
  SetPassword("pw");
  EXPECT_FALSE(BeginChangeProfile(ui_, "P"));  // cancelled
  ui_.passwordReplies = {std::string("pw")};
  EXPECT_TRUE(BeginChangeProfile(ui_, "P"));
  // The unreadable and the missing record were both refused without any message being recorded.
  EXPECT_TRUE(ui_.messages.empty());
}

// With no stored password the check passes without prompting. With one, the entry must match
// exactly: a case change, a trailing space, a prefix, an empty entry or a cancelled prompt all
// fail, and none of them shows a message.
TEST_F(Profiles, AccessPasswordComparesByteForByte) {
  EXPECT_TRUE(CheckAccessPassword(ui_));
  EXPECT_EQ(ui_.passwordPrompts, 0);
  SetPassword("Geheim 42");
  const struct {
    std::optional<std::string> entered;
    bool accepted;
  } cases[] = {
      {"Geheim 42", true}, {"geheim 42", false}, {"Geheim 42 ", false},
      {"Geheim", false},   {"", false},          {std::nullopt, false},
  };
  for (const auto& c : cases) {
    ui_.passwordReplies = {c.entered};
    EXPECT_EQ(CheckAccessPassword(ui_), c.accepted) << c.entered.value_or("(cancelled)");
  }
  EXPECT_TRUE(ui_.messages.empty());
}

// An action value is used only when its hex digits decode to exactly one whole record. Entries two
// digits short, two digits long or a single character are skipped, and the first two are named in
// the debug log. A lone trailing digit is dropped, so "Odd" still reads as a whole record.
TEST_F(Profiles, EntriesThatAreNotWholeRecordsAreSkippedAndLogged) {
  SetDebugLogEnabled(1);
  AddPrint("P", "Good");
  const std::string whole = Scrambled(PrintAction("P", "x"));
  ASSERT_TRUE(WriteIniString("Actions", "P_____Short", whole.substr(0, whole.size() - 2)));
  ASSERT_TRUE(WriteIniString("Actions", "P_____Long", whole + "00"));
  ASSERT_TRUE(WriteIniString("Actions", "P_____Empty", "x"));
  ASSERT_TRUE(WriteIniString("Actions", "P_____Odd", whole + "0"));  // the odd digit is ignored

  EXPECT_EQ(Names(ListActions("P", ActionOrder::kRun)), (std::vector<std::string>{"Good", "Odd"}));
  EXPECT_EQ(CountActions("P"), 2);
  EXPECT_NE(Debug().find("Action entry 'P_____Short' skipped"), std::string::npos) << Debug();
  EXPECT_NE(Debug().find("Action entry 'P_____Long' skipped"), std::string::npos);

  // Removing the profile leaves what it cannot read.
  ui_.yesNoReplies = {true};
  EXPECT_EQ(RemoveProfile(ui_, "P"), Outcome::kDone);
  EXPECT_TRUE(ReadIniDocument().Get("Actions", "P_____Short"));
  EXPECT_FALSE(ReadIniDocument().Get("Actions", "P_____Good"));
}

// RepairActionKeys renames a key without a separator to owner, separator and key, taking the owner
// from the decoded record. If that target key already exists, the bare key stays as it is. A value
// that does not decode stays in place and is logged as skipped.
TEST_F(Profiles, StartUpRepairMovesBareKeysUnderTheirOwner) {
  SetDebugLogEnabled(1);
  ASSERT_TRUE(WriteIniString("Actions", "Scan", Scrambled(PrintAction("P", "scan"))));
  ASSERT_TRUE(WriteIniString("Actions", "P_____Taken", Scrambled(PrintAction("P", "kept"))));
  ASSERT_TRUE(WriteIniString("Actions", "Taken", Scrambled(PrintAction("P", "bare"))));
  ASSERT_TRUE(WriteIniString("Actions", "Damaged", "0102"));
  RepairActionKeys();

  const auto doc = ReadIniDocument();
  EXPECT_FALSE(doc.Get("Actions", "Scan"));
  ASSERT_TRUE(doc.Get("Actions", "P_____Scan"));
  EXPECT_EQ(DecodeActionValue(*doc.Get("Actions", "P_____Scan"))->PrinterName(), "scan");
  // Never overwritten, never dropped.
  EXPECT_EQ(DecodeActionValue(*doc.Get("Actions", "P_____Taken"))->PrinterName(), "kept");
  EXPECT_TRUE(doc.Get("Actions", "Taken"));
  EXPECT_EQ(doc.Get("Actions", "Damaged"), "0102");
  EXPECT_NE(Debug().find("'Damaged' skipped"), std::string::npos) << Debug();
}

// A SectionWalk steps through a buffer of NUL-terminated "key=value" entries that ends with an
// empty entry. NextSectionKey returns the text before the first '=' and moves past the entry. Each
// walk keeps its own position, so two walks over one buffer do not disturb each other. Once the
// end is reached, every further call returns an empty key.
TEST(NextSectionKey, WalksEntriesAndNests) {
  const std::string buffer("a=1\0b\0c=x=y\0\0", 13);
  SectionWalk outer(buffer);
  EXPECT_EQ(NextSectionKey(outer), "a");
  SectionWalk inner(buffer);
  EXPECT_EQ(NextSectionKey(inner), "a");
  EXPECT_EQ(NextSectionKey(outer), "b");  // an entry without "=" is given whole
  EXPECT_EQ(NextSectionKey(outer), "c");
  EXPECT_EQ(NextSectionKey(outer), "");
  EXPECT_EQ(NextSectionKey(outer), "");
  EXPECT_EQ(NextSectionKey(inner), "b");

  // A buffer without a final NUL still yields its last entry before the empty key.
  SectionWalk unterminated(std::string_view("k=v", 3));
  EXPECT_EQ(NextSectionKey(unterminated), "k");
  EXPECT_EQ(NextSectionKey(unterminated), "");
  SectionWalk empty(std::string_view{});
  EXPECT_EQ(NextSectionKey(empty), "");
}

}  // namespace
}  // namespace vlm

namespace vlm {

// gtest finds this through argument-dependent lookup, so a failed ProfileRecord comparison prints
// the formatted text.
[[maybe_unused]] static void PrintTo(const ProfileRecord& r, std::ostream* out) {
  *out << FormatProfileRecord(r).text;
}

namespace {

// A vlm.ini written on Windows (made by tests/data/core/records/make_vlm_ini.py).
class WindowsFile : public testing::TempEnvTest {
 protected:
  // Copies the Windows-written vlm.ini to the temporary INI path before each test. Its bytes are
  // kept in original_ for later comparison, and an empty read fails the test at once.
  void SetUp() override {
    TempEnvTest::SetUp();
    original_ = ReadFile(VLM_TEST_DATA_DIR "/core/records/vlm.ini");
    ASSERT_FALSE(original_.empty());
    testing::WriteFile(IniPath(), original_);
  }
  std::string original_;
  RecordingUserInterface ui_;
};

TEST_F(WindowsFile, ProfilesReadBackFieldByField) {
  EXPECT_EQ(ListProfiles(), (std::vector<std::string>{"Custom size", "Daily scan", "Legacy"}));

  // What the generator wrote, field by field; "legacy" also shows that keys compare without
  // regard to case, and the older form leaves the later fields at their defaults.
  struct Case {
    const char* name;
    ProfileRecord expected;
  };
  // Fields in record order: Scanner, ScanType, Brightness, DisableAdf, AutoCrop, Duplex, Invert,
  // PageSize, Resolution, Preview, DropBlankPages, DefaultPageSize, CustomWidth, CustomHeight.
  const Case cases[] = {
      {"Daily scan", {"Fujitsu fi-6130dj", 2, 4, 0, 1, 0, 0, 2, "300", 0, 1, 0, "", ""}},
      {"legacy", {"HP ScanJet 5590", 1, 6, 1, 0, 0, 1, 3, "150", 0, 0, 0, "", ""}},
      {"Custom size", {"Canon DR-C225", 0, 3, 1, 0, 1, 1, 5, "600", 1, 0, 1, "8.5", "13.25"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = ReadProfile(c.name);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.expected);
  }

  // The file's stored access password is accepted when typed exactly.
  ui_.passwordReplies = {std::string("Geheim42")};
  EXPECT_TRUE(CheckAccessPassword(ui_));
}

// The fourth action's key carries another owner name, while its record names "Daily scan". It is
// still listed for "Daily scan" under the name "Open", because the listing goes by the stored
// owner.
TEST_F(WindowsFile, ActionsReadBackFieldByField) {
  const auto run = ListActions("Daily scan", ActionOrder::kRun);
  ASSERT_EQ(Names(run), (std::vector<std::string>{"Print", "Archive", "Mail to office", "Open"}));
  EXPECT_EQ(Names(ListActions("Daily scan", ActionOrder::kDisplay)),
            (std::vector<std::string>{"Archive", "Mail to office", "Open", "Print"}));

  const ActionRecord& print = run[0].record;
  EXPECT_EQ(print.ActionType(), kActionPrint);
  EXPECT_EQ(print.PrinterName(), "HP LaserJet 4050 PCL6");
  EXPECT_EQ(print.FileNamePattern(), "");

  const ActionRecord& archive = run[1].record;
  EXPECT_EQ(archive.ActionType(), kActionSaveAsFile);
  EXPECT_EQ(archive.FileNamePattern(), "%cn-%un-%yr-%mo-%dy-%hr-%mi.PDF");
  EXPECT_EQ(archive.SaveFolder(), "D:\\Archiv\\Scans");
  EXPECT_EQ(archive.FileType(), 1);
  EXPECT_EQ(archive.CompressionRatio(), "0");
  EXPECT_EQ(archive.MultiPage(), 1);

  const ActionRecord& mail = run[2].record;
  EXPECT_EQ(mail.ActionType(), kActionEmail);
  EXPECT_EQ(mail.FileNamePattern(), "%un-%yr%mo%dy.JPG");
  EXPECT_EQ(mail.FileType(), 3);
  EXPECT_EQ(mail.CompressionRatio(), "75");
  EXPECT_EQ(mail.MultiPage(), 0);
  EXPECT_EQ(mail.MailTo(), "office@example.com");
  EXPECT_EQ(mail.SmtpServer(), "smtp.example.com");
  EXPECT_EQ(mail.SmtpPort(), "587");
  EXPECT_EQ(mail.SmtpUserId(), "scanuser");
  // Password fields stay scrambled inside the record, and UnscrambleText gives their plain text.
  EXPECT_EQ(UnscrambleText(mail.SmtpPassword()), "smtp-secret");
  EXPECT_EQ(mail.MailFrom(), "scanner@example.com");
  EXPECT_EQ(mail.MailSubject(), "Scan from %cn");
  EXPECT_EQ(mail.MailMessage(), "Hello,\r\n\r\nattached the scan of %dy.%mo.%yr.\r\n");

  const ActionRecord& open = run[3].record;
  EXPECT_EQ(run[3].key, "Old name_____Open");
  EXPECT_EQ(open.ActionType(), kActionRunApplication);
  EXPECT_EQ(open.FileType(), 5);
  EXPECT_EQ(open.ApplicationPath(), "C:\\Programme\\Viewer\\view.exe");
  EXPECT_EQ(open.ApplicationParameters(), "/open \"%fn\"");

  const auto upload = ListActions("Legacy", ActionOrder::kRun);
  ASSERT_EQ(upload.size(), 1u);
  const ActionRecord& ftp = upload[0].record;
  EXPECT_EQ(ftp.ActionType(), kActionFtp);
  EXPECT_EQ(ftp.FileNamePattern(), "scan-%ep.TIF");
  EXPECT_EQ(ftp.FileType(), 2);
  EXPECT_EQ(ftp.FtpSite(), "ftp.example.com");
  EXPECT_EQ(ftp.FtpPort(), "21");
  EXPECT_EQ(ftp.FtpKeepAlive(), 1);
  EXPECT_EQ(ftp.FtpPassive(), 1);
  EXPECT_EQ(ftp.FtpAnonymous(), 0);
  EXPECT_EQ(ftp.FtpUserId(), "scanner");
  EXPECT_EQ(UnscrambleText(ftp.FtpPassword()), "ftp-pass");
  EXPECT_EQ(ftp.FtpInitDir(), "/incoming");
  EXPECT_EQ(ftp.FtpUseFirewall(), 1);
  EXPECT_EQ(ftp.FtpFirewallAddress(), "proxy.example.com");
  EXPECT_EQ(ftp.FtpFirewallPort(), "2121");
  EXPECT_EQ(ftp.FtpFirewallUserId(), "fwuser");
  EXPECT_EQ(UnscrambleText(ftp.FtpFirewallPassword()), "fwpass");
  EXPECT_EQ(ftp.FtpFirewallType(), 4);
}

// The file written on Windows sets the standard for what is written here. A print action built
// through the setters must scramble to the exact stored value, and a profile read and formatted
// again must scramble to its stored value too.
TEST_F(WindowsFile, RecordsWeWriteMatchTheStoredOnesAndTheFileKeepsItsShape) {
  // The same values set through the accessors give the very value a vlm.ini written on Windows
  // holds.
  ActionRecord print;
  print.SetProfileName("Daily scan");
  print.SetActionType(kActionPrint);
  print.SetPrinterName("HP LaserJet 4050 PCL6");
  EXPECT_EQ(ScrambleBytes(print.bytes().data(), print.bytes().size()),
            ReadIniDocument().Get("Actions", "Daily scan_____Print"));

  ProfileRecord custom = *ReadProfile("Custom size");
  EXPECT_EQ(ScrambleText(FormatProfileRecord(custom).text),
            ReadIniDocument().Get("Profiles", "Custom size"));

  // Adding an action must leave every earlier byte in place and add its line with a CRLF.
  ASSERT_EQ(AddAction(ui_, "Legacy", "Print too", print), Outcome::kDone);
  const std::string after = ReadFile(IniPath());
  // Everything that was there is still there byte for byte, with CRLF line ends.
  const std::string lastLine = "Old name_____Open=";
  const std::size_t end = original_.find(lastLine);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(after.substr(0, end), original_.substr(0, end));
  EXPECT_NE(after.find("\r\nLegacy_____Print too="), std::string::npos);
  // Every LF must follow a CR, and the file must end in CRLF, so no line was written with a bare
  // LF.
  std::size_t lineFeeds = 0, crLfs = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    lineFeeds += after[i] == '\n';
    crLfs += after[i] == '\n' && i > 0 && after[i - 1] == '\r';
  }
  EXPECT_EQ(lineFeeds, crLfs);
  EXPECT_EQ(after.substr(after.size() - 2), "\r\n");
  // The new action runs after the existing one, because it was added later in the file.
  EXPECT_EQ(Names(ListActions("Legacy", ActionOrder::kRun)),
            (std::vector<std::string>{"Upload", "Print too"}));
}

}  // namespace
}  // namespace vlm

namespace vlm {
namespace {

// A vlm.ini written on Windows with accented names in Windows-1252, and one profile added later
// under a UTF-8 name (made by tests/data/core/records/make_accented_vlm_ini.py).
class AccentedNames : public testing::TempEnvTest {
 protected:
  // Puts the accented sample file in place the same way as the fixture above, keeping its bytes in
  // original_.
  void SetUp() override {
    TempEnvTest::SetUp();
    original_ = testing::ReadFile(VLM_TEST_DATA_DIR "/core/records/accented_vlm.ini");
    ASSERT_FALSE(original_.empty());
    testing::WriteFile(IniPath(), original_);
  }
  std::string original_;
  testing::RecordingUserInterface ui_;
};

// kBuero1252 holds the name in Windows-1252, with one byte for the accented letter. kBueroUtf8
// holds the same name in UTF-8, where that letter takes two bytes.
constexpr const char* kBuero1252 =
    "B\xFC"
    "ro";
constexpr const char* kBueroUtf8 =
    "B\xC3\xBC"
    "ro";
constexpr const char* kGruesseUtf8 =
    "Gr\xC3\xBC\xC3\x9F"
    "e";

// ListProfiles returns names as their stored bytes. NameForDisplay converts a name to UTF-8 by
// reading it as Windows-1252, unless it is already valid UTF-8. Lookups compare the stored bytes,
// so the UTF-8 spelling of a Windows-1252 name finds nothing.
TEST_F(AccentedNames, ListedByTheirStoredBytesAndShownAsWindows1252UnlessUtf8) {
  const std::vector<std::string> stored = ListProfiles();
  ASSERT_EQ(stored, (std::vector<std::string>{kBuero1252, "Daily scan", kGruesseUtf8}));
  std::vector<std::string> shown;
  for (const std::string& name : stored) {
    shown.push_back(NameForDisplay(name));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{kBueroUtf8, "Daily scan", kGruesseUtf8}));

  ASSERT_TRUE(ReadProfile(kBuero1252));
  EXPECT_EQ(ReadProfile(kBuero1252)->Resolution, "50");
  const auto actions = ListActions(kBuero1252, ActionOrder::kRun);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].name, "Ablage f\xFCr Rechnungen");
  EXPECT_EQ(NameForDisplay(actions[0].name), "Ablage f\xC3\xBCr Rechnungen");
  EXPECT_EQ(actions[0].record.SaveFolder(), "D:\\B\xFCro\\Rechnungen");
  // The UTF-8 spelling is another name to the file.
  EXPECT_FALSE(ReadProfile(kBueroUtf8));
  EXPECT_TRUE(ListActions(kBueroUtf8, ActionOrder::kRun).empty());
}

// ResolveProfileName maps a typed UTF-8 name to its stored Windows-1252 spelling when such a
// profile exists. Otherwise it returns the text unchanged, as it does for a name with a character
// Windows-1252 cannot hold.
TEST_F(AccentedNames, AUtf8NameFromTheCommandLineFindsTheWindows1252Profile) {
  const struct {
    std::string typed;
    std::string found;
  } cases[] = {
      {kBueroUtf8, kBuero1252},
      {kBuero1252, kBuero1252},
      {kGruesseUtf8, kGruesseUtf8},  // stored as UTF-8: taken as it is
      {"Daily scan", "Daily scan"},
      {"K\xC3\xBC"
       "che",
       "K\xC3\xBC"
       "che"},  // no such profile in either spelling
      {"B\xC3\xBCro \xE2\x9C\x93", "B\xC3\xBCro \xE2\x9C\x93"},  // no Windows-1252 form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveProfileName(c.typed), c.found) << c.typed;
  }
}

// Editing keeps the Windows-1252 key and owner exactly as stored. Removing the profile deletes
// only its profile line and its action line; the rest of the file stays unchanged byte for byte,
// CRLF line ends included.
TEST_F(AccentedNames, EditAndRemoveAddressTheStoredBytesAndKeepTheRestOfTheFile) {
  auto entry = ListActions(kBuero1252, ActionOrder::kRun).at(0);
  entry.record.SetSaveFolder("/srv/scans");
  ASSERT_EQ(EditAction(ui_, entry), Outcome::kDone);
  const auto edited = ListActions(kBuero1252, ActionOrder::kRun);
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(edited[0].key, "B\xFCro_____Ablage f\xFCr Rechnungen");
  EXPECT_EQ(edited[0].record.SaveFolder(), "/srv/scans");
  EXPECT_EQ(edited[0].record.ProfileName(), kBuero1252);

  ui_.yesNoReplies = {true};
  ASSERT_EQ(RemoveProfile(ui_, kBuero1252), Outcome::kDone);
  EXPECT_EQ(ListProfiles(), (std::vector<std::string>{"Daily scan", kGruesseUtf8}));
  EXPECT_TRUE(ReadIniDocument().Section(kActionsSection).empty());
  // What is left is the original without the two lines, CRLF and all.
  std::string expected = original_;
  for (const std::string& prefix :
       {std::string(kBuero1252) + "=", std::string(kBuero1252) + "_____"}) {
    // The erase starts just after the CRLF before the line and runs through the line's own CRLF,
    // so it removes exactly one whole line.
    const std::size_t at = expected.find("\r\n" + prefix);
    ASSERT_NE(at, std::string::npos) << prefix;
    expected.erase(at + 2, expected.find("\r\n", at + 2) - at);
  }
  EXPECT_EQ(testing::ReadFile(IniPath()), expected);
}

}  // namespace
}  // namespace vlm
