/*
 * Tests of moving legacy registry-file storage into vlm.ini. MigrationTest points registry_ at the
 * default registry path inside the temporary environment, and UseFixture fills that path with a
 * prepared file. Each test runs MigrateLegacyStorage and reads the results back through the INI
 * and setting readers, then reloads the registry file with LegacyRegistry to see which keys
 * remain. Per the tests, an unattended run moves settings only and keeps the old key, while an
 * interactive run also moves profiles and actions and then deletes the key. The last test checks
 * the settings schema itself.
 */
#include "core/legacy_migration.h"

#include <gtest/gtest.h>

#include "core/scramble.h"
#include "core/settings.h"
#include "platform/shell/legacy_registry.h"
#include "tests/core/temp_env_support.h"

namespace vlm {
namespace {

using testing::FileExists;
using testing::ReadFile;
using testing::WriteFile;

class MigrationTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    registry_ = shell::LegacyRegistry::DefaultPath();
  }
  void UseFixture() {
    WriteFile(registry_, ReadFile(VLM_TEST_DATA_DIR "/core/legacy_registry.reg"));
  }
  std::string registry_;
};

TEST_F(MigrationTest, FirstStartWithoutLegacyStorageWritesEveryDefault) {
  // The default registry path must lie inside the temporary environment, so the test never touches
  // a real one.
  EXPECT_EQ(registry_, Path("registry.reg"));
  MigrateLegacyStorage(false);
  auto entries = ReadIniSectionEntries("Settings");
  std::size_t migrated = 0;
  // Counts the schema entries marked migrated. On a first start without legacy storage, exactly
  // that many keys must be written, each with its default.
  for (const auto& s : SettingsSchema()) {
    migrated += s.migrated;
  }
  ASSERT_EQ(entries.size(), migrated);
  struct Expected {
    const char* key;
    const char* value;
  } expected[] = {
      {"ConfirmationPopup", "1"},
      {"ConfirmationEmail", "0"},
      {"Log", "0"},
      {"SMTP Port", "25"},
      {"FTP port", "21"},
      {"FTP firewall type", "1"},
      {"wp.showCmd", "5"},
      {"wp.right", "640"},
      {"wp.bottom", "400"},
      {"wp.left", "0"},
      {"PW", ""},
      {"SMTP Server", ""},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(ReadIniString("Settings", e.key, "missing"), e.value) << e.key;
  }
  // Settings not marked migrated, such as these two, are never written.
  EXPECT_EQ(ReadIniString("Settings", "CurrentDir", "missing"), "missing");
  EXPECT_EQ(ReadIniString("Settings", "ShortCutName", "missing"), "missing");
  EXPECT_FALSE(ReadIniDocument().HasSection("Profiles"));
}

TEST_F(MigrationTest, LegacySettingsProfilesAndActionsMoveAndTheOldTreeGoes) {
  UseFixture();
  MigrateLegacyStorage(false);
  EXPECT_EQ(ReadSettingInt("ConfirmationPopup"), 0);
  EXPECT_EQ(ReadSettingInt("Log"), 1);
  EXPECT_EQ(ReadSettingInt("FTP firewall type"), 4);
  EXPECT_EQ(ReadSettingInt("wp.left"), -100);
  EXPECT_EQ(ReadSettingInt("wp.showCmd"), 5);
  EXPECT_EQ(ReadSettingString("SMTP Server"), "mail.example.com");
  EXPECT_EQ(ReadSettingSecret("SMTP Password"), "s3cret");
  EXPECT_EQ(ReadSettingString("FTP init dir"), "C:\\Scans \"in\"");
  // The fixture stores FTP port with the wrong value type, so the schema default 21 is used.
  EXPECT_EQ(ReadSettingString("FTP port"), "21") << "a value of the wrong type gives the default";
  EXPECT_EQ(ReadIniString("Settings", "CurrentDir", "missing"), "missing");

  auto profiles = ReadIniSectionEntries("Profiles");
  // The fixture holds more profile values than the two that survive.
  ASSERT_EQ(profiles.size(), 2u) << "unnamed and unstorable names are skipped";
  EXPECT_EQ(profiles[0].first, "Daily scan");
  EXPECT_EQ(UnscrambleText(profiles[0].second), "Daily scan\t1\t300");
  EXPECT_EQ(UnscrambleText(ReadIniString("Profiles", "Invoices")), "Invoices\t2\t200");

  auto actions = ReadIniSectionEntries("Actions");
  ASSERT_EQ(actions.size(), 1u) << "only binary values are action records";
  auto record = UnscrambleBytes(actions[0].second);
  // The record is 41 bytes; the first byte and the last two must match the fixture's values.
  ASSERT_EQ(record.size(), 41u);
  EXPECT_EQ(record[0], 1);
  EXPECT_EQ(record[39], 0xFF);
  EXPECT_EQ(record[40], 0x10);

  shell::LegacyRegistry after(registry_);
  ASSERT_TRUE(after.Load());
  EXPECT_FALSE(after.KeyExists(kLegacyRegistryKey));
  EXPECT_FALSE(after.KeyExists(std::string(kLegacyRegistryKey) + "\\Settings\\Window"));
  // Keys outside the legacy tree are left as they were.
  EXPECT_EQ(after.Query("HKEY_CURRENT_USER\\Software\\Other", "keep")->Text(), "me");
}

TEST_F(MigrationTest, UnattendedFirstStartMovesSettingsOnlyAndKeepsTheOldStorage) {
  UseFixture();
  MigrateLegacyStorage(true);
  EXPECT_EQ(ReadSettingInt("Log"), 1);
  EXPECT_TRUE(ReadIniSectionEntries("Profiles").empty());
  shell::LegacyRegistry kept(registry_);
  ASSERT_TRUE(kept.Load());
  EXPECT_TRUE(kept.KeyExists(std::string(kLegacyRegistryKey) + "\\Profiles"));

  // The next interactive start takes the profiles over and only then removes the key.
  MigrateLegacyStorage(false);
  EXPECT_EQ(ReadIniSectionEntries("Profiles").size(), 2u);
  // Load is called again on the same object so it reads the file the second run rewrote.
  ASSERT_TRUE(kept.Load());
  EXPECT_FALSE(kept.KeyExists(kLegacyRegistryKey));
}

TEST_F(MigrationTest, InitialisedFileIsLeftAloneAndExistingProfilesWin) {
  UseFixture();
  // A vlm.ini that already has settings and a profile counts as initialised, so migration must
  // change none of it.
  ASSERT_NE(WriteIniInt("Settings", "wp.showCmd", 3), 0);
  ASSERT_NE(WriteIniInt("Settings", "Log", 0), 0);
  ASSERT_NE(WriteIniString("Profiles", "Mine", ScrambleText("Mine\t1")), 0);
  MigrateLegacyStorage(false);
  EXPECT_EQ(ReadSettingInt("Log"), 0);
  // Only "Mine" remains; none of the fixture's profiles are added.
  EXPECT_EQ(ReadIniSectionEntries("Profiles").size(), 1u);
}

TEST_F(MigrationTest, FailedSaveKeepsTheOldStorage) {
  UseFixture();
  // The ini's folder does not exist, so the save fails and the registry key must stay.
  std::string ini = Path("no-such-folder/vlm.ini");
  MigrateLegacyStorage(false, registry_, ini);
  EXPECT_FALSE(FileExists(ini));
  shell::LegacyRegistry kept(registry_);
  ASSERT_TRUE(kept.Load());
  EXPECT_TRUE(kept.KeyExists(std::string(kLegacyRegistryKey) + "\\Profiles"));
}

TEST_F(MigrationTest, DeleteRegistryTreeOfMissingKeyOrFileSucceeds) {
  // With no registry file at all, deletion reports success (nonzero).
  EXPECT_NE(DeleteRegistryTree(), 0);
  UseFixture();
  // A missing key also succeeds. The HKCU form removes the HKEY_CURRENT_USER key, as the check
  // after Load shows.
  EXPECT_NE(DeleteRegistryTree(registry_, "HKCU\\Software\\Nobody"), 0);
  EXPECT_NE(DeleteRegistryTree(registry_, "HKCU\\Software\\Tamberlo"), 0);
  shell::LegacyRegistry after(registry_);
  ASSERT_TRUE(after.Load());
  EXPECT_FALSE(after.KeyExists("HKEY_CURRENT_USER\\Software\\Tamberlo"));
  EXPECT_TRUE(after.KeyExists("HKEY_CURRENT_USER\\Software\\Other"));
}

TEST(SettingsSchema, KeysAreUniqueAndIntegerDefaultsAreNumbers) {
  std::size_t count = 0;
  for (const auto& s : SettingsSchema()) {
    ++count;
    // FindSetting must return this very entry, which fails when an earlier entry has the same key.
    EXPECT_EQ(FindSetting(s.key), &s) << s.key;
    if (s.type == SettingType::kInt) {
      // Integer defaults may hold only digits and a minus sign.
      EXPECT_EQ(s.defaultValue.find_first_not_of("-0123456789"), std::string_view::npos) << s.key;
    }
  }
  // The schema holds 37 entries.
  EXPECT_EQ(count, 37u);
  EXPECT_NE(FindSetting("ftp BPASSIVE"), nullptr);
  EXPECT_EQ(FindSetting("nothing"), nullptr);
}

}  // namespace
}  // namespace vlm
