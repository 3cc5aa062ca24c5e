// A profile that previews its pages, run by the real vlm program without windows: nobody can
// look at the pages, so every page is kept, and the program says so once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/action_record.h"
#include "core/config_store.h"
#include "core/profiles.h"
#include "core/settings.h"
#include "tests/app/program_run_support.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/command.h"
#include "tests/support/recording_user_interface.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

class PreviewHeadlessTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    ::setenv("SANE_CONFIG_DIR", VLM_TEST_DATA_DIR "/scanner", 1);
    TempEnvTest::SetUp();
    SetIniPath(ComputeIniPath());
    fs::create_directories(Path("out"));
  }

  // Every sheet of the test scanner's feeder, kept as one multi-page TIFF file.
  void AddProfile(const std::string& name, int preview, const std::string& file) {
    ProfileRecord p = testing::GreyTestProfile("test:0", "25");
    p.Preview = preview;
    ASSERT_EQ(SaveProfile(setup_, name, p, ProfileSave::kAdd), Outcome::kDone);
    ActionRecord record;
    record.SetActionType(2);
    record.SetFileType(2);
    record.SetMultiPage(1);
    record.SetCompressionRatio("10");
    record.SetFileNamePattern(file);
    record.SetSaveFolder(Path("out"));
    ASSERT_EQ(AddAction(setup_, name, "Keep", record), Outcome::kDone);
  }

  int TiffPages(const std::string& file) {
    const testing::CommandResult r =
        testing::Run("tiffinfo " + testing::Quote(Path("out/" + file)));
    return r.exitCode == 0 ? int(Count(r.output, "TIFF Directory at offset")) : -1;
  }

  testing::RecordingUserInterface setup_;
};

TEST_F(PreviewHeadlessTest, EveryPageIsKeptAndTheRunSaysSoOnce) {
  AddProfile("Looked at", 1, "looked.tif");
  AddProfile("Plain", 0, "plain.tif");
  // A vlm.ini that has seen a start (no migration), with the debug log on.
  ASSERT_NE(WriteIniInt(kSettingsSection, "wp.showCmd", 1), 0);
  ASSERT_NE(WriteIniInt(kSettingsSection, "Log", 1), 0);
  const std::string said =
      "The profile asks to preview each page, but a run without windows cannot show them; every "
      "page is kept as scanned";

  const testing::ProgramRun plain =
      testing::RunProgram({VLM_PROGRAM, "--headless", "Plain"}, {}, Path(""));
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(Count(plain.err, said), 0u);
  const int scanned = TiffPages("plain.tif");
  ASSERT_GT(scanned, 1);

  // Without a display, as a cron job or a scanner button starts it.
  const testing::ProgramRun run = testing::RunProgram({VLM_PROGRAM, "Looked at"}, {}, Path(""));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Count(run.err, "Vellomar: " + said + "\n"), 1u) << run.err;
  EXPECT_EQ(TiffPages("looked.tif"), scanned);
  const std::string debug = testing::ReadFile(Path("docs") + "/VLM_log.mdm");
  EXPECT_EQ(Count(debug, said), 1u);
}

}  // namespace
}  // namespace vlm
