// What a run takes from vlm.ini besides its profile: the confirmation settings when vlm.ini does
// not name them, and a file that cannot be read whole for want of memory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "core/logs.h"
#include "core/profiles.h"
#include "core/settings.h"
#include "platform/scanner/scanner_control.h"
#include "run/run_pipeline.h"
#include "scan/scan_session.h"
#include "tests/support/child_process.h"
#include "tests/support/recording_user_interface.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// Builds a RunPipeline around a recording user interface, a scanner control that posts its work to
// that interface's queue and a ScanSession. Each test gets a folder named by process id and test
// name, holding vlm.ini, both logs and TMPDIR, plus a profile "Day" with one run-application
// action whose executor only records its name. One test checks how missing confirmation keys are
// treated. The others grow vlm.ini to about 48 MiB and cap the address space so that reading it
// whole fails, once before the scan and once after it. They work inside InChild and compare the
// text that comes back.
class RunPipelineReads : public ::testing::Test {
 protected:
  RunPipelineReads() {
    // The process id and test name keep runs in other processes and other tests apart.
    folder_ = fs::temp_directory_path() /
              ("vlm-reads-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "tmp");
    setenv("TMPDIR", (folder_ / "tmp").c_str(), 1);
    SetIniPath((folder_ / "vlm.ini").string());
    SetLogPaths((folder_ / "debug.log").string(), (folder_ / "audit.log").string());
    SetDebugLogEnabled(1);
    pipeline.closeMainWindow = [this] { ++closes; };
    pipeline.selectedProfile = [] { return std::string("Day"); };
    pipeline.sendConfirmationEmail = [this](std::string_view) { return ++mails; };
    // When scanning ends, FinishRun hands the run on to its actions.
    session.onScanFinished = [this] { pipeline.FinishRun(); };
    // The executor for action type 5 records the action's name and returns 1 as success.
    pipeline.SetExecutor(5, [this](ActionContext& context) {
      executed.push_back(context.actionName);
      return 1;
    });

    ProfileRecord profile;
    profile.Scanner = "frontend-tester (test:1)";  // feeder of ten grey pages
    profile.ScanType = 1;
    profile.PageSize = 2;
    profile.Resolution = "25";
    EXPECT_EQ(SaveProfile(ui, "Day", profile, ProfileSave::kAdd), Outcome::kDone);
    ActionRecord action;
    action.SetActionType(kActionRunApplication);
    action.SetApplicationPath("/bin/true");
    EXPECT_EQ(AddAction(ui, "Day", "Only", action), Outcome::kDone);
  }
  ~RunPipelineReads() override {
    unsetenv("TMPDIR");
    fs::remove_all(folder_);
  }

  void RunToEnd() {
    // Events are pumped in waits of up to 100 ms, for at most 600 rounds (about a minute), while
    // the run is still going. The final RunPosted drains the events posted last.
    for (int i = 0; i < 600 && pipeline.running(); ++i) {
      ui.WaitAndRunPosted(100);
    }
    ui.RunPosted();
  }

  std::string Debug() const {
    std::ifstream in(folder_ / "debug.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path folder_;
  testing::RecordingUserInterface ui;
  scanner::ScannerControl control{
      [this](std::function<void()> task) { ui.PostToUiThread(std::move(task)); }};
  ScanSession session{control, ui};
  RunPipeline pipeline{ui, session, control};
  int closes = 0;
  int mails = 0;
  std::vector<std::string> executed;
};

// A key that vlm.ini does not hold counts as ConfirmationPopup 1 and ConfirmationEmail 0.
TEST_F(RunPipelineReads, MissingConfirmationKeysMeanMessageYesMailNo) {
  struct Case {
    const char* what;
    const char* popup;  // nullptr: not in the file
    const char* email;
    bool message;
    int mails;
  } cases[] = {
      {"neither key", nullptr, nullptr, true, 0},
      {"only the mail switched on", nullptr, "1", true, 1},
      {"only the message switched off", "0", nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both keys are deleted first, which the assertion shows succeeds even when a key is absent,
    // so each case starts with neither key.
    ASSERT_TRUE(DeleteIniKey(kSettingsSection, "ConfirmationPopup"));
    ASSERT_TRUE(DeleteIniKey(kSettingsSection, "ConfirmationEmail"));
    if (c.popup) {
      ASSERT_TRUE(WriteIniString(kSettingsSection, "ConfirmationPopup", c.popup));
    }
    if (c.email) {
      ASSERT_TRUE(WriteIniString(kSettingsSection, "ConfirmationEmail", c.email));
    }
    ui.messages.clear();
    // The message list and the mail count are reset so each case counts only its own run.
    mails = 0;
    pipeline.RunProfile();
    RunToEnd();
    ASSERT_TRUE(pipeline.lastRunSucceeded());
    if (c.message) {
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].text, "All actions for profile 'Day' run successfully");
      EXPECT_EQ(ui.messages[0].icon, MessageIcon::None);
    } else {
      EXPECT_TRUE(ui.messages.empty());
    }
    EXPECT_EQ(mails, c.mails);
  }
}

// The address-space limit cannot hold beside the sanitizers' own reservations.
#if defined(__SANITIZE_ADDRESS__)
#define VLM_SKIP_UNDER_SANITIZER() \
  GTEST_SKIP() << "the address-space limit does not fit the sanitizer's reservations"
#else
#define VLM_SKIP_UNDER_SANITIZER() (void)0
#endif

// Makes vlm.ini some 48 MiB larger (still a file the store reads) with entries of a section
// nobody asks for, written in small pieces so that this process never holds it whole.
void GrowIniFile(const std::string& path) {
  // The file is opened in append mode, so the existing settings stay. 800 lines of 60000
  // characters each add about 48,000,000 bytes.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << "[Archive]\n";
  const std::string value(60000, 'x');
  for (int i = 0; i < 800; ++i) {
    out << "entry" << i << '=' << value << '\n';
  }
}

// From here on this process may map only a little more than it has: reading the grown vlm.ini
// whole no longer fits.
void LimitAddressSpace() {
  std::ifstream status("/proc/self/status");
  std::string line;
  rlim_t used = 0;
  while (std::getline(status, line)) {
    // VmSize is given in kB, and stoull skips the blanks after "VmSize:" and stops at " kB". For
    // example, 200000 kB becomes 204,800,000 bytes.
    if (line.rfind("VmSize:", 0) == 0) {
      used = rlim_t{std::stoull(line.substr(7))} * 1024;
    }
  }
  // The 16 MiB of headroom is well below the 48 MiB the grown file needs.
  const rlim_t limit = used + (rlim_t{16} << 20);
  const rlimit rl{limit, limit};
  // Setting the soft and hard limits to the same value leaves no room to raise the limit again.
  setrlimit(RLIMIT_AS, &rl);
}

// Gathers everything a test checks into one text, so it can be written to the stream InChild
// provides and compared as a whole.
std::string Describe(const testing::RecordingUserInterface& ui, int closes,
                     const std::vector<std::string>& executed, const RunPipeline& pipeline) {
  std::ostringstream out;
  for (const auto& m : ui.messages) {
    out << "message: " << m.text << " (icon " << static_cast<int>(m.icon) << ")\n";
  }
  out << "password prompts: " << ui.passwordPrompts << "\n";
  out << "actions run: " << executed.size() << "\n";
  out << "window closed: " << closes << "\n";
  out << "still running: " << pipeline.running() << "\n";
  out << "outcome: " << static_cast<int>(pipeline.lastOutcome()) << "\n";
  return out.str();
}

TEST_F(RunPipelineReads, NoMemoryToReadTheActionsBeforeTheScanEndsTheRunNotTheProgram) {
  VLM_SKIP_UNDER_SANITIZER();
  GrowIniFile(IniPath());
  struct Case {
    const char* what;
    bool autoRun;
    int closes;
    int outcome;  // 1: the run never reached its actions; 0: it never started (the password)
  } cases[] = {
      {"started from the command line", true, 1, 1},
      {"started from the window", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The address-space limit is set inside the lambda, and what happened reaches the test only as
    // the text written to out.
    const std::string report = testing::InChild([&](std::ostream& out) {
      // A command-line run closes the window after the error, while a run from the window leaves
      // it open.
      pipeline.autoRunMode = c.autoRun;
      pipeline.state().profileName = "Day";
      LimitAddressSpace();
      pipeline.RunProfile();
      out << Describe(ui, closes, executed, pipeline)
          << "scan set up: " << !session.pageFolder().empty() << "\n";
    });
    // Icon 1 is the exclamation icon.
    EXPECT_EQ(report,
              "message: Error allocating memory (icon 1)\n"
              "password prompts: 0\n"
              "actions run: 0\n"
              "window closed: " +
                  std::to_string(c.closes) + "\n" +
                  "still running: 0\n"
                  "outcome: " +
                  std::to_string(c.outcome) + "\n" + "scan set up: 0\n");
  }
  // Both cases log the failed read, and "In OnScan" never appears, showing the scanner was never
  // set up.
  const std::string debug = Debug();
  EXPECT_NE(debug.find(" - Error allocating memory for reading vlm.ini\r\n"), std::string::npos)
      << debug;
  EXPECT_EQ(debug.find("In OnScan"), std::string::npos) << debug;
}

TEST_F(RunPipelineReads, NoMemoryToReadTheActionsAfterTheScanRunsNoActionAndKeepsThePages) {
  VLM_SKIP_UNDER_SANITIZER();
  const std::string report = testing::InChild([&](std::ostream& out) {
    // The file is grown and the limit set only once scanning has ended, so the pages are scanned
    // and only the read of the actions fails.
    session.onScanFinished = [&] {
      GrowIniFile(IniPath());
      LimitAddressSpace();
      pipeline.FinishRun();
    };
    pipeline.autoRunMode = true;
    pipeline.state().profileName = "Day";
    pipeline.RunProfile();
    RunToEnd();
    out << Describe(ui, closes, executed, pipeline)
        << "page files: " << fs::exists(session.PageFilePath(1))
        << fs::exists(session.PageFilePath(10)) << "\n";
  });
  EXPECT_EQ(report,
            "message: Error allocating memory (icon 1)\n"
            "password prompts: 0\n"
            "actions run: 0\n"
            "window closed: 1\n"
            "still running: 0\n"
            "outcome: 1\n"
            "page files: 11\n");
  const std::string debug = Debug();
  EXPECT_NE(debug.find(" - All images processed\r\n"), std::string::npos) << debug;
  EXPECT_NE(debug.find(" - Error allocating memory for reading vlm.ini\r\n"), std::string::npos)
      << debug;
  EXPECT_EQ(debug.find("Running action"), std::string::npos) << debug;
  // With no "Deleting temporary files" line, the pages were kept on purpose.
  EXPECT_EQ(debug.find("Deleting temporary files"), std::string::npos) << debug;
}

}  // namespace
}  // namespace vlm
