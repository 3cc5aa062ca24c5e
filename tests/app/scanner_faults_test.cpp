// The vlm program, headless, when the scanner fails or the run is asked to stop: the reason
// reaches standard error and the audit log, no action runs, nothing of the scan is left behind
// and the exit status is 2. Faults come from the stand-in layer over libsane, preloaded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "core/profiles.h"
#include "tests/app/program_run_support.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/recording_user_interface.h"

extern char** environ;

namespace vlm {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at) {
    ++n;
  }
  return n;
}

class VlmScannerFaultsTest : public testing::TempEnvTest {
 protected:
  struct Process {
    pid_t pid = -1;
    std::string errPath;
  };
  struct Result {
    int status = -1;
    std::string err;
  };

  void SetUp() override {
    ::setenv("SANE_CONFIG_DIR", VLM_TEST_DATA_DIR "/scanner", 1);
    TempEnvTest::SetUp();
    SetIniPath(ComputeIniPath());
  }

  // Starts vlm --headless on the profile with the stand-in layer preloaded and set by `shim`.
  Process Start(const std::string& profile, const std::vector<std::string>& shim) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("WAYLAND_DISPLAY=", 0) != 0 &&
          entry.rfind("ASAN_OPTIONS=", 0) != 0 && entry.rfind("VLM_SHIM_", 0) != 0) {
        env.push_back(entry);
      }
    }
    env.push_back("LD_PRELOAD=" VLM_SANE_SHIM);
    // Under the sanitizers the preloaded layer comes before their runtime, which is harmless.
    env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:verify_asan_link_order=0");
    env.insert(env.end(), shim.begin(), shim.end());
    std::vector<std::string> argv{VLM_PROGRAM, "--headless", profile};
    std::vector<char*> argp, envp;
    for (auto& a : argv) {
      argp.push_back(a.data());
    }
    argp.push_back(nullptr);
    for (auto& e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    Process p;
    p.errPath = Path("stderr-" + profile);
    p.pid = fork();
    if (p.pid == 0) {
      if (!freopen("/dev/null", "w", stdout) || !freopen(p.errPath.c_str(), "w", stderr)) {
        _exit(127);
      }
      execve(argp[0], argp.data(), envp.data());
      _exit(127);
    }
    return p;
  }

  Result Wait(const Process& p) {
    Result r;
    int status = 0;
    if (p.pid > 0 && waitpid(p.pid, &status, 0) == p.pid && WIFEXITED(status)) {
      r.status = WEXITSTATUS(status);
    }
    r.err = ReadFile(p.errPath);
    return r;
  }

  // A profile on the test scanner's feeder of ten pages that saves them as a PDF into its own
  // folder.
  void AddProfile(const std::string& name) {
    ASSERT_EQ(
        SaveProfile(setup_, name, testing::GreyTestProfile("test:1", "25"), ProfileSave::kAdd),
        Outcome::kDone);
    fs::create_directories(Output(name));
    ActionRecord save;
    save.SetActionType(2);
    save.SetFileType(1);
    save.SetFileNamePattern("scan.pdf");
    save.SetSaveFolder(Output(name));
    ASSERT_EQ(vlm::AddAction(setup_, name, "Save", save), Outcome::kDone);
  }
  std::string Output(const std::string& profile) { return Path("out/" + profile); }
  bool Empty(const std::string& folder) { return fs::is_empty(folder); }

  std::string Audit() { return ReadFile(Path("docs") + "/VLM_Audit.log"); }
  // Only the user's private temporary folder itself may stay; each run's folder goes.
  bool TmpIsEmpty() {
    for (const auto& entry : fs::recursive_directory_iterator(Path("tmp"))) {
      if (entry.path().parent_path() != Path("tmp") || !entry.is_directory() ||
          entry.path().filename().string().rfind("vellomar-", 0) != 0) {
        return false;
      }
    }
    return true;
  }

  testing::RecordingUserInterface setup_;
};

TEST_F(VlmScannerFaultsTest, EveryScannerFaultEndsTheRunWithStatusTwoAndNothingLeft) {
  struct Case {
    const char* status;
    std::string text;
  };
  const Case cases[] = {
      {"SANE_STATUS_JAMMED", "7: Paper jam in the document feeder"},
      {"SANE_STATUS_COVER_OPEN", "8: The scanner cover is open"},
      {"SANE_STATUS_IO_ERROR", "9: Error communicating with the scanner"},
      {"SANE_STATUS_DEVICE_BUSY", "6: The scanner is busy"},
      {"SANE_STATUS_NO_MEM", "11: Out of memory while scanning"},
      {"SANE_STATUS_ACCESS_DENIED", "12: Access to the scanner was denied"},
      {"SANE_STATUS_UNSUPPORTED", "3: The scanner does not support this operation"},
      {"SANE_STATUS_INVAL", "14: Scanner error: Invalid argument"},
      {"SANE_STATUS_CANCELLED", "16: Scanning was cancelled at the scanner"},
      {"SANE_STATUS_NO_DOCS", "10: The document feeder is empty"},
  };
  struct Run {
    const Case* c;
    int page;
    const char* when;
    std::string profile;
    Process process;
  };
  // All at once: a lasting busy device takes seconds before it counts as a fault.
  std::vector<Run> runs;
  for (const Case& c : cases) {
    for (int page : {1, 3}) {
      for (const char* when : {"start", "read"}) {
        std::string profile = std::string(c.status + 12) + "-" + std::to_string(page) + when;
        AddProfile(profile);
        runs.push_back({&c, page, when, profile, {}});
      }
    }
  }
  for (Run& run : runs) {
    run.process = Start(run.profile, {std::string("VLM_SHIM_FAIL_STATUS=") + run.c->status,
                                      "VLM_SHIM_FAIL_PAGE=" + std::to_string(run.page),
                                      std::string("VLM_SHIM_FAIL_WHEN=") + run.when});
  }
  std::vector<Result> results;
  for (Run& run : runs) {
    results.push_back(Wait(run.process));
  }
  std::string audit = Audit();
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    const Result& r = results[i];
    SCOPED_TRACE(run.profile);
    // An empty feeder at a later sheet is the ordinary end: the pages before it are saved.
    if (std::string(run.c->status) == "SANE_STATUS_NO_DOCS" && run.page > 1 &&
        std::string(run.when) == "start") {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_FALSE(Empty(Output(run.profile)));
      continue;
    }
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(Contains(r.err, "Vellomar: " + run.c->text + "\n")) << r.err;
    EXPECT_TRUE(Contains(audit, "Profile '" + run.profile + "': scanning failed after " +
                                    std::to_string(run.page - 1) + " pages: " + run.c->text));
    EXPECT_FALSE(Contains(audit, "Profile '" + run.profile + "': action 'Save' successfully"));
    EXPECT_FALSE(Contains(audit, "Profile '" + run.profile + "': action 'Save' failed"));
    EXPECT_TRUE(Empty(Output(run.profile)));
  }
  EXPECT_EQ(Count(audit, "all actions ended"), 1u);  // the empty feeder's run only
  EXPECT_TRUE(TmpIsEmpty()) << "page files left behind";
}

// Stopped by the system while the scanner is busy with a page: the run ends in order with
// status 2, no action runs and nothing of the scan stays.
TEST_F(VlmScannerFaultsTest, StopSignalsEndTheScanInOrderAndLeaveNothing) {
  struct Run {
    int signal;
    std::string profile, record;
    Process process;
  };
  std::vector<Run> runs;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    std::string profile = "Signal " + std::to_string(signal);
    AddProfile(profile);
    runs.push_back({signal, profile, Path("device-" + std::to_string(signal)), {}});
  }
  for (Run& run : runs) {
    // The second page's data stops for a minute: the run is scanning when the signal comes.
    run.process = Start(run.profile, {"VLM_SHIM_FAIL_PAGE=2", "VLM_SHIM_HOLD_MS=60000",
                                      "VLM_SHIM_RECORD=" + run.record});
  }
  for (Run& run : runs) {
    for (int i = 0; i < 600 && !Contains(ReadFile(run.record), "hold-begin"); ++i) {
      usleep(50000);
    }
    ASSERT_TRUE(Contains(ReadFile(run.record), "hold-begin"));
    kill(run.process.pid, run.signal);
  }
  std::string audit;
  for (Run& run : runs) {
    SCOPED_TRACE(run.profile);
    Result r = Wait(run.process);
    audit = Audit();
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(ReadFile(run.record), "hold-begin\n");  // ended while the device still held on
    EXPECT_TRUE(Contains(audit, "Profile '" + run.profile + "': scanning cancelled after 1 pages"));
    EXPECT_FALSE(Contains(audit, "Profile '" + run.profile + "': action 'Save' successfully"));
    EXPECT_FALSE(Contains(audit, "Profile '" + run.profile + "': action 'Save' failed"));
    EXPECT_TRUE(Empty(Output(run.profile)));
  }
  EXPECT_TRUE(TmpIsEmpty()) << "page files left behind";
}

}  // namespace
}  // namespace vlm
