// Vlmlink as the user meets it: a request in vlm.ini, the program run, the Desktop Entry it
// leaves checked by desktop-file-validate and started by gio as a desktop would start it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "platform/shell/process.h"
#include "shortcut/shortcut_maker.h"
#include "tests/core/temp_env_support.h"
#include "tests/support/command.h"

namespace vlm::testing {
namespace {

namespace fs = std::filesystem;

// The fixture points XDG_DATA_HOME into the test's tree, sends system places under sys through
// VLMLINK_SYSTEM_ROOT, and unsets XDG_DESKTOP_DIR so that config/user-dirs.dirs decides where the
// desktop is.
class VlmlinkTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    for (const char* sub : {"bin", "data", "sys"}) {
      fs::create_directory(Path(sub));
    }
    ::setenv("XDG_DATA_HOME", Path("data").c_str(), 1);
    ::setenv("VLMLINK_SYSTEM_ROOT", Path("sys").c_str(), 1);
    ::setenv("VLMLINK_NO_MESSAGE", "1", 1);
    ::setenv("RECORD_FILE", Path("record").c_str(), 1);
    ::unsetenv("XDG_DESKTOP_DIR");
    // Vlmlink looks for vlm beside itself: the recorder is that vlm here.
    fs::copy_file(VLMLINK_PROGRAM, Path("bin/Vlmlink"));
    // The recorder is installed as vlm, so starting an entry writes its arguments to RECORD_FILE.
    fs::copy_file(RECORDER_PROGRAM, Path("bin/vlm"));
  }
  void TearDown() override {
    for (const char* name :
         {"XDG_DATA_HOME", "VLMLINK_SYSTEM_ROOT", "VLMLINK_NO_MESSAGE", "RECORD_FILE"}) {
      ::unsetenv(name);
    }
    std::error_code ignored;
    // This gives the owner rights on sys back before the base class tears down, and any error is
    // ignored.
    fs::permissions(Path("sys"), fs::perms::owner_all, fs::perm_options::add, ignored);
    TempEnvTest::TearDown();
  }

  // Nonzero means the ini write succeeded. A failed ASSERT here returns only from Request, so the
  // calling test goes on running.
  void Request(const std::string& title, const std::string& profile, int place) {
    ASSERT_NE(WriteIniString("Settings", "ShortCutName", title), 0);
    ASSERT_NE(WriteIniString("Settings", "ShortCutProfile", profile), 0);
    ASSERT_NE(WriteIniInt("Settings", "ShortCutLocation", place), 0);
  }

  // The prefix goes in front of the command, which lets a test add variable assignments or
  // setpriv. Stderr is merged, so output holds Vlmlink's messages.
  CommandResult RunVlmlink(const std::string& prefix = "") {
    return vlm::testing::Run(prefix + Quote(Path("bin/Vlmlink")) + " 2>&1");
  }

  // What the recorder received when gio started the entry.
  std::vector<std::string> Launch(const std::string& desktopFile) {
    // Removing the old record keeps the wait below from being satisfied by an earlier run.
    fs::remove(Path("record"));
    CommandResult launched = vlm::testing::Run("gio launch " + Quote(desktopFile) + " 2>&1");
    EXPECT_EQ(launched.exitCode, 0) << launched.output;
    // gio does not wait for the program it starts; the record appears whole when it is done.
    for (int i = 0; i < 500 && !FileExists(Path("record")); ++i) {
      ::usleep(10000);
    }
    // The recorder ends each argument with NUL: "--\0Daily scan\0" splits into {"--", "Daily
    // scan"}. Bytes after the last NUL are dropped.
    std::string data = ReadFile(Path("record"));
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1) {
      words.push_back(data.substr(start, end - start));
    }
    return words;
  }
};

// Any occurrence of "error" in the output fails the check, even when the exit code is 0.
void ExpectValid(const std::string& file) {
  CommandResult check = vlm::testing::Run("desktop-file-validate " + Quote(file) + " 2>&1");
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_EQ(check.output.find("error"), std::string::npos) << check.output;
}

// Home's user-dirs.dirs names Schreibtisch as the desktop, so place 0 is expected under
// home/Schreibtisch. Only the desktop entry is expected to carry the owner's execute bit.
TEST_F(VlmlinkTest, EveryPlaceOfTheUserGetsAValidEntryThatRunsTheProfile) {
  WriteFile(Path("config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  struct Case {
    int place;
    std::string folder;
    bool executable;
  };
  const std::vector<Case> cases = {
      {0, "home/Schreibtisch", true},
      {7, "config/autostart", false},
      {11, "data/applications", false},
      {2, "data/applications/vellomar", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    // Each case reuses the same title and profile; only the place changes.
    Request("Run profile 'Daily scan'", "Daily scan", c.place);
    CommandResult run = RunVlmlink();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Shortcut successfully created"), std::string::npos) << run.output;
    // The file name is the title plus .desktop, with its single quotes kept.
    std::string file = Path(c.folder + "/Run profile 'Daily scan'.desktop");
    ASSERT_TRUE(FileExists(file)) << run.output;
    ExpectValid(file);
    std::string text = ReadFile(file);
    EXPECT_NE(text.find("\nName=Run profile 'Daily scan'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=vellomar\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ((st.st_mode & S_IXUSR) != 0, c.executable);
    EXPECT_EQ(Launch(file), (std::vector<std::string>{"--", "Daily scan"}));
  }
  // The program groups are a submenu of their own.
  ExpectValid(Path("data/desktop-directories/vellomar.directory"));
  // The menu file merges the category, and entries in data/applications/vellomar carry that
  // category, which is what puts them in the submenu.
  const std::string menu = ReadFile(Path("config/menus/applications-merged/vellomar.menu"));
  EXPECT_NE(menu.find("<Category>X-Vellomar-Profiles</Category>"), std::string::npos) << menu;
  EXPECT_NE(ReadFile(Path("data/applications/vellomar/Run profile 'Daily scan'.desktop"))
                .find("\nCategories=X-Vellomar-Profiles;\n"),
            std::string::npos);
}

// Place 7 writes the user's autostart entry and place 24 writes the one under sys/etc/xdg.
TEST_F(VlmlinkTest, AutostartEntriesAreFoundByTheAutostartRules) {
  // dex starts what a desktop session starts at login: the user's autostart folder under
  // XDG_CONFIG_HOME, then those of XDG_CONFIG_DIRS.
  Request("Morning", "Daily scan", 7);
  ASSERT_EQ(RunVlmlink().exitCode, 0);
  Request("Everyone", "Shared scan", 24);
  ASSERT_EQ(RunVlmlink().exitCode, 0);
  struct Case {
    std::string configDirs;
    std::string profile;
  };
  for (const Case& c :
       {Case{Path("none"), "Daily scan"}, Case{Path("sys/etc/xdg"), "Shared scan"}}) {
    SCOPED_TRACE(c.configDirs);
    if (c.profile == "Shared scan") {
      // Morning is removed before the system case, so only the system folder's entry can write the
      // record.
      fs::remove(Path("config/autostart/Morning.desktop"));
    }
    fs::remove(Path("record"));
    CommandResult run = vlm::testing::Run("XDG_CONFIG_DIRS=" + Quote(c.configDirs) +
                                          " dex --autostart --wait 2>&1");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_TRUE(FileExists(Path("record"))) << run.output;
    const std::string data = ReadFile(Path("record"));
    // The explicit length keeps the embedded NUL: a plain literal would stop at "--".
    EXPECT_EQ(data, std::string("--\0", 3) + c.profile + std::string(1, '\0'));
  }
}

TEST_F(VlmlinkTest, HostileProfileNamesArriveByteForByte) {
  // These names cover shell quoting, the % field codes of Exec, shell expansions, option-like
  // words, whitespace, and non-ASCII text.
  const std::vector<std::string> names = {
      "two  blanks",           "say \"hi\"", "it's",       "back\\slash\\\\twice", "100% %f %u",
      "$HOME and $(id)",       "`id`",       "-rf",        "--headless",           " leading blank",
      "semi;colon&amp|pipe<>", "tab\there",  "trailing\\", "#hash ~tilde *?",      "ümlaut ✓",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Every name uses the title Shortcut at place 11, so each run replaces the same file.
    Request("Shortcut", name, 11);
    CommandResult run = RunVlmlink();
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::string file = Path("data/applications/Shortcut.desktop");
    ExpectValid(file);
    EXPECT_EQ(Launch(file), (std::vector<std::string>{"--", name}));
  }
}

TEST_F(VlmlinkTest, AnExistingShortcutIsReplaced) {
  Request("Scan", "First", 11);
  ASSERT_EQ(RunVlmlink().exitCode, 0);
  Request("Scan", "Second", 11);
  ASSERT_EQ(RunVlmlink().exitCode, 0);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(Path("data/applications"))) {
    files.push_back(entry.path().filename().string());
  }
  // Exactly one file must be left, and it holds the second request.
  EXPECT_EQ(files, std::vector<std::string>{"Scan.desktop"});
  EXPECT_EQ(Launch(Path("data/applications/Scan.desktop")),
            (std::vector<std::string>{"--", "Second"}));
}

TEST_F(VlmlinkTest, ATitleIsMadeSafeInTheFileNameOnly) {
  Request("../../escape/me", "Daily scan", 11);
  CommandResult run = RunVlmlink();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // In the expected name every slash is an underscore and the two leading dots are too, while Name
  // keeps the title as typed.
  std::string file = Path("data/applications/___.._escape_me.desktop");
  ASSERT_TRUE(FileExists(file)) << run.output;
  // Nothing may be created outside data/applications.
  EXPECT_FALSE(fs::exists(Path("escape")));
  EXPECT_NE(ReadFile(file).find("\nName=../../escape/me\n"), std::string::npos);
  ExpectValid(file);
}

TEST_F(VlmlinkTest, StartupForAllUsersGoesToTheSystemAutostartFolder) {
  Request("Morning", "Daily scan", 24);
  CommandResult run = RunVlmlink();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::string file = Path("sys/etc/xdg/autostart/Morning.desktop");
  ASSERT_TRUE(FileExists(file));
  ExpectValid(file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // read by every user's session
}

// Exit code 1 marks refused requests. Malformed command lines give 2, as the administrator's side
// test shows.
TEST_F(VlmlinkTest, FailuresAreToldAndLeaveNoFile) {
  // A desktop shared by all users does not exist here.
  Request("Desk", "Daily scan", 25);
  CommandResult run = RunVlmlink();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("no desktop shared by all users"), std::string::npos) << run.output;

  Request("Odd", "Daily scan", 99);
  run = RunVlmlink();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("Unknown place"), std::string::npos) << run.output;

  // No vlm beside Vlmlink and none on PATH.
  fs::remove(Path("bin/vlm"));
  Request("Menu", "Daily scan", 11);
  // PATH=/nonexistent shuts out any vlm installed on the machine.
  run = RunVlmlink("PATH=/nonexistent ");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("Cannot find the program vlm"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(Path("data/applications/Menu.desktop")));
}

TEST_F(VlmlinkTest, AllUsersPlacesThatTheUserMayNotWriteAskForAdministratorRights) {
  fs::create_directories(Path("sys/usr/local/share/applications"));
  fs::create_directories(Path("sys/etc/xdg/autostart"));
  // Root ignores permission bits, so as root the run drops to uid 65534. The test tree is opened
  // with 0755 so that user can still reach the request.
  std::string asUser;
  if (::geteuid() == 0) {
    // Root writes anywhere: run Vlmlink as nobody, who must still read the request.
    asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0755));
    }
    fs::permissions(root_, fs::perms(0755));
  }
  // 0555 leaves both folders readable but not writable, even for their owner.
  fs::permissions(Path("sys/usr/local/share/applications"), fs::perms(0555));
  fs::permissions(Path("sys/etc/xdg/autostart"), fs::perms(0555));
  for (int place : {22, 23, 24}) {
    SCOPED_TRACE(place);
    Request("Everyone", "Daily scan", place);
    // This is set after each Request, so the user Vlmlink runs as can read the request.
    fs::permissions(IniPath(), fs::perms(0644));
    CommandResult run = RunVlmlink(asUser);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("needs administrator rights"), std::string::npos) << run.output;
  }
  // The refusals must leave no partial file behind.
  EXPECT_TRUE(fs::is_empty(Path("sys/usr/local/share/applications")));
  EXPECT_TRUE(fs::is_empty(Path("sys/etc/xdg/autostart")));
}

TEST_F(VlmlinkTest, TheAdministratorIsAskedThroughPkexecWithTheRequestAsItStands) {
  // pkexec needs polkitd and an agent to answer; a stand-in on PATH records what it was asked
  // to run and refuses, as when the password is not given.
  fs::create_directories(Path("pk"));
  WriteFile(Path("pk/pkexec"), "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$PKEXEC_RECORD\"\nexit 126\n");
  fs::permissions(Path("pk/pkexec"), fs::perms(0755));
  // 0777 lets uid 65534 write the record into pk.
  fs::permissions(Path("pk"), fs::perms(0777));
  fs::create_directories(Path("sys/etc/xdg/autostart"));
  std::string asUser;
  if (::geteuid() == 0) {
    asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      fs::permissions(entry.path(), fs::perms(0755), fs::perm_options::add);
    }
    fs::permissions(root_, fs::perms(0755));
  }
  fs::permissions(Path("sys/etc/xdg/autostart"), fs::perms(0555));
  const std::string profile = "-rf \"$HOME\" 100%";
  Request("Every one's", profile, 24);
  fs::permissions(IniPath(), fs::perms(0644));
  CommandResult run = RunVlmlink(asUser + "env PATH=" + Quote(Path("pk")) + ":/usr/bin:/bin " +
                                 "PKEXEC_RECORD=" + Quote(Path("pk/record")) + " ");
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("needs administrator rights"), std::string::npos) << run.output;
  EXPECT_TRUE(fs::is_empty(Path("sys/etc/xdg/autostart")));
  std::string data = ReadFile(Path("pk/record"));
  std::vector<std::string> words;
  for (std::size_t start = 0, end; (end = data.find('\0', start)) != std::string::npos;
       start = end + 1) {
    words.push_back(data.substr(start, end - start));
  }
  // The request must reach pkexec as separate arguments: the program path, --all-users, the place,
  // "--", the title, and the hostile profile, all unchanged.
  EXPECT_EQ(words, (std::vector<std::string>{Path("bin/Vlmlink"), "--all-users", "24", "--",
                                             "Every one's", profile}));
}

TEST_F(VlmlinkTest, TheAdministratorsSideWritesOnlyAllUsersPlaces) {
  const std::string profile = "-rf \"$HOME\" 100%";
  // The arguments are pasted unquoted, so the shell splits them and any quoting inside the string
  // counts.
  auto side = [&](const std::string& arguments) {
    return vlm::testing::Run(Quote(Path("bin/Vlmlink")) + " " + arguments + " 2>&1");
  };
  // Called directly, the administrator's side writes place 24 itself and is expected to leave a
  // 0644 file.
  CommandResult run = side("--all-users 24 -- 'Every one' " + Quote(profile));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string file = Path("sys/etc/xdg/autostart/Every one.desktop");
  ExpectValid(file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Launch(file), (std::vector<std::string>{"--", profile}));

  // A user's own place is no business of the administrator's side.
  run = side("--all-users 11 -- Mine 'Daily scan'");
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("Not a place for all users: 11"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(Path("data/applications/Mine.desktop")));

  for (const std::string& wrong : {"--all-users x -- T P", "--all-users 24 T P", "--all-users 24",
                                   "--all-users 24 -- T P extra", "--bogus"}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(side(wrong).exitCode, 2);
  }
}

}  // namespace
}  // namespace vlm::testing
