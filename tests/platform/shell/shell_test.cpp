/*
 * Tests the standard-folder lookups, private temp folders and file names, command-line splitting
 * and program start. Most fixtures derive from ShellEnvTest, so HOME, TMPDIR and the XDG variables
 * point into a private folder per test and are restored afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/shell/process.h"
#include "platform/shell/standard_folders.h"
#include "platform/shell/temp_files.h"
#include "tests/platform/shell/shell_env_support.h"

namespace vlm::shell {
namespace {

class SpecialFoldersTest : public testing::ShellEnvTest {};

TEST_F(SpecialFoldersTest, OverridesAndFallbacks) {
  // With no XDG_CONFIG_HOME set, the folder falls back to $HOME/.config.
  EXPECT_EQ(UserConfigFolder(), Path("home/.config"));
  Set("XDG_CONFIG_HOME", "relative/ignored");
  // A relative XDG_CONFIG_HOME is ignored, leaving the fallback in place.
  EXPECT_EQ(UserConfigFolder(), Path("home/.config"));
  Set("XDG_CONFIG_HOME", Path("cfg"));
  EXPECT_EQ(UserVellomarFolder(), Path("cfg/vellomar"));

  Set("VLM_ALLUSERS_DIR", Path("shared"));
  EXPECT_EQ(CommonAppDataFolder(), Path("shared"));
  Set("VLM_ALLUSERS_DIR", "");
  // An empty VLM_ALLUSERS_DIR yields no folder at all.
  EXPECT_FALSE(CommonAppDataFolder());

  EXPECT_FALSE(DocumentsFolder()) << "no setting and no ~/Documents";
  std::filesystem::create_directory(Path("home/Documents"));
  EXPECT_EQ(DocumentsFolder(), Path("home/Documents"));
  Set("XDG_DOCUMENTS_DIR", Path("docs"));
  EXPECT_EQ(DocumentsFolder(), Path("docs"));
}

TEST_F(SpecialFoldersTest, DocumentsFromUserDirs) {
  Set("XDG_CONFIG_HOME", Path("cfg"));
  std::filesystem::create_directory(Path("cfg"));
  struct Case {
    std::string line;
    std::optional<std::string> expected;
  } cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", Path("home/Dokumente")},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs\"", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"", Path("home")},
      {"XDG_DOCUMENTS_DIR=relative", std::nullopt},
      {"# XDG_DOCUMENTS_DIR=\"/x\"", std::nullopt},
  };
  // Each case rewrites user-dirs.dirs. "$HOME/Dokumente" expands to home/Dokumente, and "$HOME/"
  // loses its trailing slash. A relative value and a commented line both give no folder.
  for (const auto& c : cases) {
    std::ofstream(Path("cfg/user-dirs.dirs")) << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                              << c.line << "\n";
    EXPECT_EQ(DocumentsFolder(), c.expected) << c.line;
  }
}

TEST(JoinPath, OneSeparator) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

class TempFilesTest : public testing::ShellEnvTest {};

TEST_F(TempFilesTest, PrivateFolderIsOursAndClosed) {
  auto folder = PrivateTempFolder();
  ASSERT_TRUE(folder);
  // The folder lies under TMPDIR and is named with the effective user id.
  EXPECT_EQ(*folder, Path("tmp/vellomar-" + std::to_string(::geteuid())));
  struct stat st {};
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Opened up by someone: closed again before use.
  ASSERT_EQ(::chmod(folder->c_str(), 0777), 0);
  // After the mode was opened to 0777, the same path is returned and the next check finds it set
  // back to 0700.
  ASSERT_EQ(PrivateTempFolder(), folder);
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TempFilesTest, PlantedLinkOrFileIsRefusedForTheUsersOwnFolder) {
  std::string expected = Path("tmp/vellomar-" + std::to_string(::geteuid()));
  std::filesystem::create_directory(Path("elsewhere"));
  // In round 0 a symlink is planted where the folder should be, and in round 1 a regular file.
  // Each time the fallback under the config folder is used, and it must be a real 0700 directory.
  for (int planted = 0; planted < 2; ++planted) {
    // This clears whatever the previous round left there. For a symlink it removes the link, not
    // its target.
    std::filesystem::remove(expected);
    if (planted == 0) {
      ASSERT_EQ(::symlink(Path("elsewhere").c_str(), expected.c_str()), 0);
    } else {
      std::ofstream(expected) << "x";
    }
    auto folder = PrivateTempFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, Path("home/.config/vellomar/tmp"));
    struct stat st {};
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(TempFilesTest, UniqueNamesAreCreatedExclusively) {
  auto folder = PrivateTempFolder();
  ASSERT_TRUE(folder);
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    auto name = MakeTempFileName(*folder, "VLM", ".tif");
    ASSERT_TRUE(name);
    // insert reports false for a name already handed out, which would make the check fail.
    EXPECT_TRUE(names.insert(*name).second);
    EXPECT_EQ(name->rfind(*folder + "/VLM", 0), 0u);
    EXPECT_EQ(name->substr(name->size() - 4), ".tif");
    struct stat st {};
    // Each name is reserved by an empty file of mode 0600.
    ASSERT_EQ(::stat(name->c_str(), &st), 0) << "the name is reserved by an empty file";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  std::string path;
  int fd = CreateUniqueFile(*folder, "page", "", path);
  ASSERT_GE(fd, 0);
  // FD_CLOEXEC must be set, so the descriptor is closed in any program started later.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  // A folder that does not exist yields no name.
  EXPECT_FALSE(MakeTempFileName(Path("missing"), "x"));
}

TEST(SplitCommandLine, QuotesAndBackslashes) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string text;
    Args args;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"\"/tmp/My Scans/a b.pdf\" -p", {"/tmp/My Scans/a b.pdf", "-p"}},
      {"pre\"fix mid\"post", {"prefix midpost"}},
      {"\"\"", {""}},
      {"\"a \"\"quoted\"\" word\"", {"a \"quoted\" word"}},
      {"C:\\dir\\file.txt", {"C:\\dir\\file.txt"}},
      {"\\\"lit\\\"", {"\"lit\""}},
      {"\"C:\\dir\\\\\" next", {"C:\\dir\\", "next"}},
      {"; rm -rf ~ $(x) `y` | z", {";", "rm", "-rf", "~", "$(x)", "`y`", "|", "z"}},
      {"\"unclosed quote", {"unclosed quote"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.text), c.args) << c.text;
  }
}

class ProcessTest : public testing::ShellEnvTest {};

TEST_F(ProcessTest, ArgumentsReachTheProgramUntouchedByAnyShell) {
  std::string out = Path("args");
  // Split from a parameter text as an action would; the program is a shell here only to
  // record what it received, and nothing in the arguments may run.
  auto args = SplitCommandLine("sh -c \"printf '%s|' \\\"$@\\\" > \\\"$0\\\"\" " + out +
                               " \"a b\" \"$(touch " + Path("pwned") + ")\" ;");
  // The seven arguments are sh, -c, the script, the output path (which the script sees as $0), "a
  // b", the $(touch ...) text and ;.
  ASSERT_EQ(args.size(), 7u);
  pid_t pid = StartProgram("sh", args);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitForProgram(pid), 0);
  std::ifstream in(out);
  std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each argument arrives verbatim, each followed by |, and nothing was run on the way.
  EXPECT_EQ(received, "a b|$(touch " + Path("pwned") + ")|;|");
  EXPECT_FALSE(std::filesystem::exists(Path("pwned")));
}

TEST_F(ProcessTest, MissingProgramAndExitCodes) {
  std::string error;
  // A program that cannot be started returns -1 and puts the system error text into error.
  EXPECT_EQ(StartProgram(Path("no-such-program"), {"x"}, &error), -1);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  pid_t pid = StartProgram("sh", {"sh", "-c", "exit 7"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitForProgram(pid), 7);
  pid = StartProgram("sh", {"sh", "-c", "kill -9 $$"});
  // Death by a signal is reported as 128 plus the signal number, here 137 for signal 9.
  EXPECT_EQ(WaitForProgram(pid), 128 + 9);
}

TEST_F(ProcessTest, StartedProgramCanBeStoppedWhateverTheRunBlockedOrIgnored) {
  // A headless run blocks its stop signals, and a daemon that starts vlm may ignore SIGHUP.
  sigset_t stops, previous;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Here the test blocks SIGTERM and SIGINT and ignores SIGHUP. Each child must still die from the
  // signal it sends itself, so the child cannot have kept this mask or disposition.
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  struct sigaction ignore {
  }, previousHangUp{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &previousHangUp);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    pid_t pid = StartProgram("sh", {"sh", "-c", "kill -" + std::to_string(signal) + " $$; exit 0"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitForProgram(pid), 128 + signal) << "signal " << signal;
  }
  // The test process's own mask and SIGHUP handling are restored afterwards.
  sigaction(SIGHUP, &previousHangUp, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace
}  // namespace vlm::shell
