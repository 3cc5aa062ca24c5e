/*
 * Checks how settings are read from the ini file in a fresh temporary environment. Keys absent
 * from the settings section read as fixed defaults, for integers and strings alike, and keys
 * written with WriteIniString override them regardless of letter case.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "tests/core/temp_env_support.h"

namespace vlm {
namespace {

// Each test gets its own folder and ini path from TempEnvTest, so the ini file starts missing.
class SettingsTest : public testing::TempEnvTest {};

// Every key that vlm.ini does not hold reads as the documented default of the Settings table,
// whether the file is missing or holds other keys only.
TEST_F(SettingsTest, KeysMissingFromTheFileReadAsTheirDocumentedDefaults) {
  const struct {
    const char* key;
    int value;
  } integers[] = {
      {"ConfirmationPopup", 1},
      {"ConfirmationEmail", 0},
      {"Log", 0},
      {"FTP bAnonymous", 0},
      {"FTP bFirewall", 0},
      {"FTP bKeepAlive", 0},
      {"FTP bPassive", 0},
      {"FTP firewall type", 1},
      {"wp.showCmd", 5},
      {"wp.ptMinPosition.x", 0},
      {"wp.ptMinPosition.y", 0},
      {"wp.ptMaxPosition.x", 0},
      {"wp.ptMaxPosition.y", 0},
      {"wp.left", 0},
      {"wp.top", 0},
      {"wp.right", 640},
      {"wp.bottom", 400},
      {"LastFileType", 0},
  };
  const struct {
    const char* key;
    const char* value;
  } texts[] = {
      {"SMTP Server", ""},
      {"SMTP Port", "25"},
      {"SMTP User-id", ""},
      {"SMTP Password", ""},
      {"SMTP Email address", ""},
      {"FTP site", ""},
      {"FTP port", "21"},
      {"FTP Userid", ""},
      {"FTP Password", ""},
      {"FTP init dir", ""},
      {"FTP firewall address", ""},
      {"FTP firewall port", ""},
      {"FTP firewall userid", ""},
      {"FTP firewall password", ""},
      {"PW", ""},
      {"CurrentDir", ""},
  };
  // The first pass runs before anything is written, so no ini file exists. The second pass writes
  // an unrelated key first, so the file exists but still lacks every listed key.
  for (bool fileThere : {false, true}) {
    SCOPED_TRACE(fileThere ? "vlm.ini with another key only" : "no vlm.ini");
    if (fileThere) {
      // WriteIniString reports success with a nonzero result.
      ASSERT_NE(WriteIniString(kSettingsSection, "Other", "7"), 0);
    }
    for (const auto& i : integers) {
      EXPECT_EQ(ReadSettingInt(i.key), i.value) << i.key;
    }
    for (const auto& t : texts) {
      EXPECT_EQ(ReadSettingString(t.key), t.value) << t.key;
    }
  }

  // A key that is there wins, also when its letter case differs.
  ASSERT_NE(WriteIniString(kSettingsSection, "confirmationpopup", "0"), 0);
  ASSERT_NE(WriteIniString(kSettingsSection, "SMTP Port", "587"), 0);
  // Both written values differ from their defaults, so reading 0 and "587" shows the file entries
  // were used.
  EXPECT_EQ(ReadSettingInt("ConfirmationPopup"), 0);
  EXPECT_EQ(ReadSettingString("SMTP Port"), "587");
}

}  // namespace
}  // namespace vlm
