// What the real vlm program, run headless, leaves on disk and says: the documents' resolution
// against a scanner that rounds what it is asked for, file names that try to leave their folder,
// programs that cannot be started, and the demo's configuration across a first start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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
using testing::ReadFile;

// True when part occurs anywhere in text.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using Result = testing::ProgramRun;

// Each test builds profiles in its temporary ini, runs the real vlm headless, and then checks the
// files, the exit status, stderr and the logs.
class DocumentsTest : public testing::TempEnvTest {
 protected:
  // SANE is pointed at the suite's test scanner configuration. A single run can replace it through
  // RunVlm's map.
  void SetUp() override {
    ::setenv("SANE_CONFIG_DIR", VLM_TEST_DATA_DIR "/scanner", 1);
    TempEnvTest::SetUp();
    // The ini path is computed after the base fixture has set up the environment, so profiles and
    // settings go to the test's own vlm.ini.
    SetIniPath(ComputeIniPath());
    fs::create_directories(Path("out"));
  }

  // Runs a program with the test's folders, no display, and the given variables replaced.
  Result Run(std::vector<std::string> argv, const std::map<std::string, std::string>& set = {}) {
    // The map becomes NAME=value entries for the child's environment, in key order.
    std::vector<std::string> entries;
    for (const auto& [name, value] : set) {
      entries.push_back(name + "=" + value);
    }
    return testing::RunProgram(argv, entries, Path(""));
  }
  Result RunVlm(const std::string& profile, const std::map<std::string, std::string>& set = {}) {
    // The profile is passed as one argument, so a name with blanks such as "View viewer.sh" stays
    // whole.
    return Run({VLM_PROGRAM, "--headless", profile}, set);
  }

  // One grey page from the flatbed of the test scanner, A4, at the given resolution.
  void AddProfile(const std::string& name, const std::string& resolution = "50") {
    // Profiles are added, never replaced, so each test needs a fresh name.
    ASSERT_EQ(SaveProfile(setup_, name, testing::GreyTestProfile("test:0", resolution, true),
                          ProfileSave::kAdd),
              Outcome::kDone);
  }
  // Save actions are type 2 and multi-page, writing pattern into folder with fileType.
  void AddSave(const std::string& profile, const std::string& name, int fileType,
               const std::string& pattern, const std::string& folder) {
    ActionRecord record;
    record.SetActionType(2);
    record.SetFileType(fileType);
    record.SetMultiPage(1);
    record.SetCompressionRatio("10");
    record.SetFileNamePattern(pattern);
    record.SetSaveFolder(folder);
    ASSERT_EQ(AddAction(setup_, profile, name, record), Outcome::kDone);
  }
  // Run-program actions are type 5 and hand the program a PDF named scan.pdf as its only, quoted
  // argument.
  void AddRunProgram(const std::string& profile, const std::string& name,
                     const std::string& program) {
    ActionRecord record;
    record.SetActionType(5);
    record.SetFileType(1);
    record.SetMultiPage(1);
    record.SetFileNamePattern("scan.pdf");
    record.SetApplicationPath(program);
    record.SetApplicationParameters("\"%fn\"");
    ASSERT_EQ(AddAction(setup_, profile, name, record), Outcome::kDone);
  }
  // The audit log records each action's outcome per profile.
  std::string Audit() { return ReadFile(Path("docs") + "/VLM_Audit.log"); }

  // Receives whatever profile and action saves report.
  testing::RecordingUserInterface setup_;
};

// A copy of the suite's scanners whose resolution goes from 100 to 1200 dpi in steps of 100:
// asked for 75 dpi, it scans at 100.
std::string RoundingScanners(const std::string& folder) {
  // dll.conf is copied unchanged. In test.conf only the three resolution lines are rewritten and
  // every other line is kept.
  fs::create_directories(folder);
  fs::copy_file(VLM_TEST_DATA_DIR "/scanner/dll.conf", folder + "/dll.conf");
  std::ifstream in(VLM_TEST_DATA_DIR "/scanner/test.conf");
  std::ofstream out(folder + "/test.conf");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("resolution_min ", 0) == 0) {
      line = "resolution_min 100.0";
    } else if (line.rfind("resolution_quant ", 0) == 0) {
      line = "resolution_quant 100.0";
    } else if (line.rfind("resolution ", 0) == 0) {
      line = "resolution 100.0";
    }
    out << line << "\n";
  }
  return folder;
}

TEST_F(DocumentsTest, DocumentsCarryTheResolutionTheScannerApplied) {
  const std::string sane = RoundingScanners(Path("sane"));
  const testing::CommandResult offered =
      testing::Run("SANE_CONFIG_DIR=" + testing::Quote(sane) + " scanimage --help -d test");
  // This confirms that the rewritten configuration is the one SANE reads before vlm runs.
  ASSERT_TRUE(Contains(offered.output, "--resolution 100..1200dpi (in steps of 100)"))
      << offered.output;

  AddProfile("Rounded", "75");
  AddSave("Rounded", "PDF", 1, "scan.pdf", Path("out"));
  AddSave("Rounded", "TIFF", 2, "scan.tif", Path("out"));
  AddSave("Rounded", "JPEG", 3, "scan.jpg", Path("out"));
  AddSave("Rounded", "PNG", 5, "scan.png", Path("out"));
  // Both settings must be written for the test to go on. Log is set because the run's log is
  // checked at the end.
  ASSERT_NE(WriteIniInt(kSettingsSection, "wp.showCmd", 1), 0);
  ASSERT_NE(WriteIniInt(kSettingsSection, "Log", 1), 0);
  const Result r = RunVlm("Rounded", {{"SANE_CONFIG_DIR", sane}});
  ASSERT_EQ(r.status, 0) << r.err;

  // A4 is 595.3 x 841.9 points whatever the resolution; at the requested 75 dpi it would be
  // a third larger.
  const testing::CommandResult pdf =
      testing::Run("pdfinfo " + testing::Quote(Path("out/scan.pdf")));
  // At 100 dpi an A4 page is about 827 pixels wide, and 827/100*72 ≈ 595 points. Labelled as 75
  // dpi, it would be 827/75*72 ≈ 794 points.
  double width = 0, height = 0;
  const auto at = pdf.output.find("Page size:");
  ASSERT_NE(at, std::string::npos) << pdf.output;
  ASSERT_EQ(std::sscanf(pdf.output.c_str() + at, "Page size: %lf x %lf", &width, &height), 2);
  EXPECT_NEAR(width, 595.3, 1.0);
  EXPECT_NEAR(height, 841.9, 1.0);

  const testing::CommandResult tiff =
      testing::Run("tiffinfo " + testing::Quote(Path("out/scan.tif")));
  EXPECT_TRUE(Contains(tiff.output, "Resolution: 100, 100 pixels/inch")) << tiff.output;
  const testing::CommandResult png =
      testing::Run("pngcheck -v " + testing::Quote(Path("out/scan.png")));
  // 100 dpi is 100/0.0254 ≈ 3937 pixels per meter.
  EXPECT_TRUE(Contains(png.output, "3937x3937 pixels/meter (100 dpi)")) << png.output;
  const testing::CommandResult jpeg =
      testing::Run("/usr/bin/python3 -c " +
                   testing::Quote("import sys; from PIL import Image\n"
                                  "print(Image.open(sys.argv[1]).info.get('dpi'))") +
                   " " + testing::Quote(Path("out/scan.jpg")));
  EXPECT_EQ(jpeg.output, "(100, 100)\n");
  EXPECT_TRUE(Contains(ReadFile(Path("docs") + "/VLM_log.mdm"),
                       "Scanner applied resolution 100 instead of 75"));
}

// An action whose pattern climbs out of its folder fails. The next action in the same profile
// still runs and completes.
TEST_F(DocumentsTest, FileNameLeadingOutOfTheFolderFailsTheActionAndWritesNothing) {
  fs::create_directories(Path("out/inner"));
  AddProfile("Escape");
  AddSave("Escape", "Up", 1, "../escaped.pdf", Path("out/inner"));
  AddSave("Escape", "Kept", 1, "kept.pdf", Path("out/inner"));
  const Result r = RunVlm("Escape");
  // Exit status 1 reports that at least one action failed, while the profile itself was found and
  // run.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Contains(r.err, "The file name ../escaped.pdf leads outside the folder " +
                                  Path("out/inner") + "; nothing was written"))
      << r.err;
  const std::string audit = Audit();
  EXPECT_TRUE(Contains(audit, "Profile 'Escape': action 'Up' failed")) << audit;
  EXPECT_TRUE(Contains(audit, "Profile 'Escape': action 'Kept' successfully completed")) << audit;
  // Nothing was written in the parent folder where the escaping name points.
  EXPECT_FALSE(fs::exists(Path("out/escaped.pdf")));
  EXPECT_TRUE(fs::exists(Path("out/inner/kept.pdf")));
}

TEST_F(DocumentsTest, ProgramThatCannotBeStartedFailsTheRunWithItsNameAndReason) {
  const std::string notExecutable = Path("viewer.sh");
  testing::WriteFile(notExecutable, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(notExecutable.c_str(), 0644), 0);
  struct Case {
    std::string program;
    std::string reason;
  } cases[] = {
      {Path("no-such-viewer"), "No such file or directory"},
      {notExecutable, "it is not an executable program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // Each case gets its own profile, because profiles are only added.
    const std::string profile = "View " + fs::path(c.program).filename().string();
    AddProfile(profile);
    AddRunProgram(profile, "Viewer", c.program);
    const Result r = RunVlm(profile);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Contains(r.err, "Cannot start " + c.program + ": " + c.reason)) << r.err;
    const std::string audit = Audit();
    EXPECT_TRUE(Contains(audit, "Profile '" + profile + "': action 'Viewer' failed")) << audit;
    // The failed start must not also be logged as a success.
    EXPECT_FALSE(Contains(audit, "Profile '" + profile + "': action 'Viewer' successfully"));
  }
}

// The demo setup writes the ini and an output folder. Then a first start runs with a profile that
// does not exist.
TEST_F(DocumentsTest, DemoConfigurationKeepsItsDebugLogAcrossTheFirstStart) {
  const std::string ini = IniPath();
  const Result setup = Run({VLM_DEMO_SETUP, ini, Path("out")});
  ASSERT_EQ(setup.status, 0) << setup.err;
  // The first start, which takes over older settings when the file was never started with.
  const Result r = RunVlm("No such profile");
  // Exit status 2 is what this run gives for an unknown profile. The demo's Log=1 must survive
  // that first start.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(ReadIniString(kSettingsSection, "Log", "", ini), "1");
  EXPECT_TRUE(Contains(ReadFile(Path("docs") + "/VLM_log.mdm"), "Should run profile"));
}

}  // namespace
}  // namespace vlm
