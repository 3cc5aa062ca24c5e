// Writes the demo's configuration into a vlm.ini of its own: a profile "Demo" that scans every
// page in the feeder of SANE's test scanner in colour and one action that saves them all as
// one PDF file in the given folder.
//   vlm-demo-setup <vlm.ini> <output folder>
#include <cstdio>
#include <string>

#include "core/action_record.h"
#include "core/config_store.h"
#include "core/profile_record.h"
#include "core/profiles.h"
#include "core/settings.h"
#include "run/console_user_interface.h"

int main(int argc, char** argv) {
  using namespace vlm;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <vlm.ini> <output folder>\n", argv[0]);
    return 2;
  }
  SetIniPath(argv[1]);
  ConsoleUserInterface ui;

  WriteIniInt(kSettingsSection, "Log", 1);  // the debug log shows the course of the run
  ProfileRecord profile;
  profile.Scanner = "frontend-tester (test:1)";  // the test backend's device with a feeder
  profile.ScanType = 2;                          // colour
  profile.PageSize = 2;                          // A4
  profile.Resolution = "75";
  profile.DisableAdf = 0;
  if (SaveProfile(ui, "Demo", profile, ProfileSave::kAdd) != Outcome::kDone) {
    return 1;
  }
  ActionRecord action;
  action.SetActionType(2);  // save as file
  action.SetFileType(1);    // PDF
  action.SetMultiPage(1);   // all pages in one file
  action.SetCompressionRatio("25");
  action.SetFileNamePattern("demo-%yr%mo%dy-%hr%mi%se.pdf");
  action.SetSaveFolder(argv[2]);
  if (AddAction(ui, "Demo", "Save as PDF", action) != Outcome::kDone) {
    return 1;
  }
  return 0;
}
