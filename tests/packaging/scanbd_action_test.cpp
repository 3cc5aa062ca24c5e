// The scanner-button action as scanbd starts it: SCANBD_ACTION and SCANBD_DEVICE set, the
// profile of the button named in our configuration file, the real vlm scanning from SANE's test
// backend.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/action_record.h"
#include "core/config_store.h"
#include "core/profile_record.h"
#include "core/profiles.h"
#include "tests/app/program_run_support.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/recording_user_interface.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// Blanks inside, quotes, a dollar and a leading dash: the name must reach vlm as it stands.
const std::string kProfile = "-Daily  scan 'A' \"B\" $HOME";

class ScanbdActionTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    SetIniPath(ComputeIniPath());
    fs::create_directories(Path("out"));
    // No scanner of its own: the button's device is used.
    ASSERT_EQ(
        SaveProfile(ui_, kProfile, testing::GreyTestProfile("", "50", true), ProfileSave::kAdd),
        Outcome::kDone);
    ActionRecord save;
    save.SetActionType(2);
    save.SetFileType(1);
    save.SetMultiPage(1);
    save.SetCompressionRatio("10");
    save.SetFileNamePattern("button.pdf");
    save.SetSaveFolder(Path("out"));
    ASSERT_EQ(AddAction(ui_, kProfile, "Save", save), Outcome::kDone);
    testing::WriteFile(Path("buttons.conf"),
                       "# scanner buttons\nscan = " + kProfile + "  \n  email=Nobody's\nuser =\n");
  }

  // The test's folders for every user, so that another user can run the profile.
  void OpenToEveryone() {
    for (const auto& entry : fs::recursive_directory_iterator(Path(""))) {
      fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
    }
    fs::permissions(Path(""), fs::perms::all, fs::perm_options::add);
  }

  // As scanbd starts the action; asRoot=false is scanbd run as its own user (nobody here when
  // the suite runs as root).
  testing::ProgramRun Press(const std::string& action, const std::string& device,
                            bool asRoot = false) {
    std::vector<std::string> argv = {SCANBD_ACTION_SCRIPT};
    if (::geteuid() == 0 && !asRoot) {
      OpenToEveryone();
      argv.insert(argv.begin(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    return testing::RunProgram(
        argv,
        {"SCANBD_ACTION=" + action, "SCANBD_DEVICE=" + device,
         "VELLOMAR_BUTTONS_CONF=" + Path("buttons.conf"), "VELLOMAR_VLM=" VLM_PROGRAM},
        Path(""));
  }

  testing::RecordingUserInterface ui_;
};

TEST_F(ScanbdActionTest, AButtonRunsItsProfileOnThePressedScanner) {
  testing::ProgramRun run = Press("scan", "test:1");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::is_regular_file(Path("out/button.pdf"))) << run.err;
  EXPECT_NE(run.err.find("'" + kProfile + "' ended well"), std::string::npos) << run.err;

  // A device that is not there shows that the button's device is the one used.
  fs::remove(Path("out/button.pdf"));
  run = Press("scan", "test:9");
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("test:9"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("ended with status 2"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(Path("out/button.pdf")));
}

TEST_F(ScanbdActionTest, AButtonWithoutAProfileRunsNothingAndSaysWhy) {
  struct Case {
    std::string action;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"copy", "no profile for the button action 'copy'"},
      {"", "no usable button action"},
      {"scan;id", "no usable button action"},
      {"s.*", "no usable button action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    testing::ProgramRun run = Press(c.action, "test:1");
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
  fs::remove(Path("buttons.conf"));
  testing::ProgramRun run = Press("scan", "test:1");
  EXPECT_EQ(run.status, 4);
  EXPECT_NE(run.err.find("cannot read " + Path("buttons.conf")), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(Path("out")));
}

TEST_F(ScanbdActionTest, RunByRootTheProfileRunsAsTheNamedUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "scanbd runs the action as root only; this run is not root";
  }
  // nobody reads the shared vlm.ini and writes the document; its owner shows who scanned.
  OpenToEveryone();
  testing::WriteFile(Path("buttons.conf"), "scan = " + kProfile + "\nuser = nobody\n");
  testing::ProgramRun run = Press("scan", "test:1", true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("as nobody"), std::string::npos) << run.err;
  struct stat st {};
  ASSERT_EQ(::stat(Path("out/button.pdf").c_str(), &st), 0) << run.err;
  EXPECT_EQ(st.st_uid, 65534u);

  testing::WriteFile(Path("buttons.conf"), "scan = " + kProfile + "\nuser = no-such-user\n");
  run = Press("scan", "test:1", true);
  EXPECT_EQ(run.status, 4);
  EXPECT_NE(run.err.find("the user 'no-such-user'"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vlm
