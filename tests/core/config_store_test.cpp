/*
 * Tests the ini store. It chooses the file path from VLM_ALLUSERS_DIR or falls back to the user's
 * config folder. Section and key names match regardless of case, integers parse like decimal text,
 * string reads are cut to 255 characters and section reads come back whole. Writes keep the file's
 * line ends, byte-order mark and key spelling, and refuse anything that would add lines or
 * sections. Other tests check file and folder modes and group ownership, and files that are too
 * large, read-only, FIFOs or held under a lease. Calls without a path use IniPath, inside
 * TempEnvTest's folder. InChild runs calls that could block in a child process that is killed
 * after a time limit.
 */
#include "core/config_store.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/scramble.h"
#include "tests/core/temp_env_support.h"

namespace vlm {
namespace {

using testing::FileExists;
using testing::ReadFile;
using testing::WriteFile;

class ConfigStoreTest : public testing::TempEnvTest {};

// The shared folder exists before any write. The later cases show that a trailing slash changes
// nothing, and that an empty variable, or one naming a path below a regular file, falls back to
// the user's config folder.
TEST_F(ConfigStoreTest, PathIsVlmFolderOfAllUsersFolderElseUserConfig) {
  EXPECT_EQ(IniPath(), Path("allusers/VLM/vlm.ini"));
  struct stat st {};
  EXPECT_EQ(::stat(Path("allusers/VLM").c_str(), &st), 0);
  EXPECT_FALSE(FileExists(IniPath())) << "the file is created by the first write only";

  ::setenv("VLM_ALLUSERS_DIR", (Path("allusers") + "/").c_str(), 1);
  EXPECT_EQ(ComputeIniPath(), Path("allusers/VLM/vlm.ini"));

  ::setenv("VLM_ALLUSERS_DIR", "", 1);
  EXPECT_EQ(ComputeIniPath(), Path("config/vellomar/vlm.ini"));
  ::setenv("VLM_ALLUSERS_DIR", Path("allusers/not-a-folder/x").c_str(), 1);
  WriteFile(Path("allusers/not-a-folder"), "");
  EXPECT_EQ(ComputeIniPath(), Path("config/vellomar/vlm.ini"));
}

// Returns 0 when every level exists afterwards, and -1 when a level is a regular file.
TEST_F(ConfigStoreTest, EnsureDirectoryPathCreatesEveryLevel) {
  EXPECT_EQ(EnsureDirectoryPath(Path("a/b/c")), 0);
  EXPECT_EQ(EnsureDirectoryPath(Path("a/b/c")), 0) << "existing folders are no error";
  struct stat st {};
  EXPECT_EQ(::stat(Path("a/b/c").c_str(), &st), 0);
  WriteFile(Path("file"), "x");
  EXPECT_EQ(EnsureDirectoryPath(Path("file/sub")), -1);
}

// One file, read under three spellings of the section name, shows that section and key names match
// whatever their case. Keys may contain blanks, and scrambled values decode through the scramble
// functions.
TEST_F(ConfigStoreTest, WindowsWrittenFileReadsAsItStands) {
  std::string ini = Path("windows.ini");
  WriteFile(ini, ReadFile(VLM_TEST_DATA_DIR "/core/windows_vlm.ini"));
  EXPECT_EQ(ReadIniInt("Settings", "ConfirmationPopup", 1, ini), 0);
  EXPECT_EQ(ReadIniInt("settings", "log", 0, ini), 1);
  EXPECT_EQ(ReadIniInt("SETTINGS", "wp.ptMinPosition.x", 0, ini), -32000);
  EXPECT_EQ(ReadIniString("Settings", "SMTP Server", "", ini), "mail.example.com");
  EXPECT_EQ(ReadIniString("Settings", "smtp port", "25", ini), "587");
  EXPECT_EQ(UnscrambleText(ReadIniString("Settings", "SMTP Password", "", ini)), "s3cret");
  EXPECT_EQ(ReadIniString("Settings", "CurrentDir", "", ini),
            "C:\\Documents and Settings\\All Users\\Documents");
  EXPECT_EQ(UnscrambleText(ReadIniString("Profiles", "invoices", "", ini)), "Invoices\t2\t200");
  auto action = UnscrambleBytes(ReadIniString("Actions", "Daily scan_____Print", "", ini));
  EXPECT_EQ(action.size(), 12u);
  EXPECT_EQ(action.back(), 0xFF);

  // A write keeps the file's CR LF line ends and every other entry.
  ASSERT_NE(WriteIniInt("Settings", "LOG", 0, ini), 0);
  std::string after = ReadFile(ini);
  EXPECT_NE(after.find("Log=0\r\n"), std::string::npos) << "the stored spelling of the key stays";
  EXPECT_EQ(after.find("\n\n"), std::string::npos);
  EXPECT_EQ(ReadIniString("Profiles", "Daily scan", "", ini),
            ReadIniString("Profiles", "Daily scan", "", Path("windows.ini")));
  EXPECT_EQ(ReadIniSectionEntries("Profiles", ini).size(), 2u);

  // Saved by an editor that marks UTF-8: read alike, and the mark stays.
  WriteFile(ini, "\xEF\xBB\xBF[Settings]\r\nLog=1\r\n");
  EXPECT_EQ(ReadIniInt("Settings", "Log", 0, ini), 1);
  ASSERT_NE(WriteIniInt("Settings", "Log", 0, ini), 0);
  EXPECT_EQ(ReadFile(ini), "\xEF\xBB\xBF[Settings]\r\nLog=0\r\n");
}

// With no file, each read returns its default. A missing section read into 1024 bytes gives just
// the terminating NUL.
TEST_F(ConfigStoreTest, DefaultsForMissingFileSectionKeyAndGarbage) {
  EXPECT_EQ(ReadIniInt("Settings", "wp.right", 640), 640);
  EXPECT_EQ(ReadIniString("Settings", "SMTP Port", "25"), "25");
  EXPECT_EQ(ReadIniSection("Profiles", 1024), std::string(1, '\0'));

  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"binary", std::string("\0\xff\x01[Settings\0]\nLog\0=1\n\xfe\xfe", 20)},
      {"no section", "Log=1\nwp.right=1\n"},
      {"other section", "[Other]\nLog=1\n"},
      {"unclosed header", "[Settings\nLog=1\n"},
  };
  for (const auto& c : cases) {
    WriteFile(IniPath(), c.content);
    EXPECT_EQ(ReadIniInt("Settings", "Log", 7), 7) << c.name;
    EXPECT_EQ(ReadIniString("Settings", "Log", "d"), "d") << c.name;
  }
}

// Blanks and surrounding quotes are stripped and trailing letters ignored. A value with no digits
// gives 0, but an empty value gives the default. Out-of-range numbers clamp to INT_MAX or INT_MIN.
TEST_F(ConfigStoreTest, IntegersReadLikeDecimalText) {
  struct Case {
    const char* stored;
    int expected;
  } cases[] = {
      {"42", 42},
      {"-5", -5},
      {" 17 ", 17},
      {"12abc", 12},
      {"abc", 0},
      {"", 99},
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
      {"\"3\"", 3},
  };
  for (const auto& c : cases) {
    WriteFile(IniPath(), std::string("[S]\nk=") + c.stored + "\n");
    EXPECT_EQ(ReadIniInt("S", "k", 99), c.expected) << c.stored;
  }
}

// The file is created by the first write, with sections in the order first written. The mixed-case
// rewrite updates the existing key and keeps its first spelling.
TEST_F(ConfigStoreTest, WritesCreateUpdateAndDelete) {
  ASSERT_NE(WriteIniInt("Settings", "wp.showCmd", 5), 0);
  ASSERT_NE(WriteIniString("Settings", "SMTP Server", "smtp.local"), 0);
  ASSERT_NE(WriteIniString("Profiles", "A", "1"), 0);
  ASSERT_NE(WriteIniInt("settings", "WP.SHOWCMD", -3), 0);
  EXPECT_EQ(ReadIniInt("Settings", "wp.showCmd", 0), -3);
  EXPECT_EQ(ReadFile(IniPath()),
            "[Settings]\nwp.showCmd=-3\nSMTP Server=smtp.local\n[Profiles]\nA=1\n");

  ASSERT_NE(DeleteIniKey("SETTINGS", "smtp server"), 0);
  EXPECT_EQ(ReadIniString("Settings", "SMTP Server", "gone"), "gone");
  // Deleting a key that is not there still counts as success. An empty section, key or path is
  // refused with 0.
  EXPECT_NE(DeleteIniKey("Settings", "never there"), 0);

  EXPECT_EQ(WriteIniInt("", "k", 1), 0);
  EXPECT_EQ(WriteIniInt("S", "", 1), 0);
  EXPECT_EQ(WriteIniInt("S", "k", 1, ""), 0);
}

// The default is cut to 255 characters too, while the section read returns all 12664 bytes.
TEST_F(ConfigStoreTest, StringReadsAreCutTo255ButSectionReadsAreWhole) {
  std::string record(12664, 'A');
  ASSERT_NE(WriteIniString("Actions", "P_____A", record), 0);
  EXPECT_EQ(ReadIniString("Actions", "P_____A"), std::string(255, 'A'));
  EXPECT_EQ(ReadIniString("Actions", "missing", std::string(300, 'd')), std::string(255, 'd'));
  auto entries = ReadIniSectionEntries("Actions");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, record);
}

TEST_F(ConfigStoreTest, SectionReadFillsTheCallersBufferWithWholeEntries) {
  ASSERT_NE(UpdateIniFile([](IniDocument& doc) {
              return doc.Set("Profiles", "a", "1") && doc.Set("Profiles", "bb", "22") &&
                     doc.Set("Other", "c", "3");
            }),
            0);
  EXPECT_EQ(ReadIniSection("profiles", 100), std::string("a=1\0bb=22\0\0", 11));
  // "a=1\0" needs 4 bytes and the final NUL one more; "bb=22\0" does not fit in 9.
  EXPECT_EQ(ReadIniSection("Profiles", 9), std::string("a=1\0\0", 5));
  // With 4 bytes, "a=1\0" plus the final NUL needs 5, so only the NUL comes back. With 0 bytes,
  // nothing comes back.
  EXPECT_EQ(ReadIniSection("Profiles", 4), std::string("\0", 1));
  EXPECT_EQ(ReadIniSection("Profiles", 0), "");
}

// Characters that mean something in ini syntax inside a value are stored verbatim. Line breaks,
// NUL, values over kMaxIniValueLength, and keys that would read as a section, a comment, an
// assignment or a padded name are refused.
TEST_F(ConfigStoreTest, HostileValuesRoundTripOrAreRefused) {
  struct Case {
    std::string key;
    std::string value;
    bool stored;
  } cases[] = {
      {"k", "a=b", true},
      {"k", "[Settings]", true},
      {"k", "x]y[z", true},
      {"k", "  padded  ", true},
      {"k", "\"quoted\"", true},
      {"k", "'single'", true},
      {"k", ";not a comment", true},
      {"k", "", true},
      {"k", "line\nLog=1", false},
      {"k", "line\r\n[Profiles]", false},
      {"k", "cr\rx", false},
      {"k", std::string("nul\0x", 5), false},
      {"k", std::string(kMaxIniValueLength + 1, 'v'), false},
      {"a=b", "v", false},
      {"[Profiles]", "v", false},
      {";k", "v", false},
      {" k", "v", false},
      {"k\nLog", "v", false},
      {"Profile name with blanks", "v", true},
  };
  ASSERT_NE(WriteIniInt("Settings", "Log", 0), 0);
  for (const auto& c : cases) {
    std::string before = ReadFile(IniPath());
    int result = WriteIniString("Settings", c.key, c.value);
    EXPECT_EQ(result != 0, c.stored) << c.key << " / " << c.value.substr(0, 40);
    if (c.stored) {
      EXPECT_EQ(ReadIniSectionEntries("Settings").back().second, c.value) << c.value;
      EXPECT_EQ(ReadIniString("Settings", c.key, "?"), c.value.substr(0, 255));
    } else {
      EXPECT_FALSE(LastIniError().empty());
      // The file must stay byte-identical, and LastIniError must give a reason.
      EXPECT_EQ(ReadFile(IniPath()), before) << "a refused write changes nothing";
    }
    ASSERT_NE(DeleteIniKey("Settings", c.key), 0);
    // After each case, Log must still be 0 and no Profiles section may exist, so no value split
    // into extra lines or headers.
    EXPECT_EQ(ReadIniInt("Settings", "Log", 9), 0);
    EXPECT_FALSE(ReadIniDocument().HasSection("Profiles")) << c.value.substr(0, 40);
  }
  EXPECT_EQ(WriteIniString("Bad]Section", "k", "v"), 0);
}

// With umask 0, a new file gets 0660, not 0666. A 0644 file loses only its world bit on the next
// save.
TEST_F(ConfigStoreTest, FileIsNeverWorldReadableAndKeepsItsMode) {
  ::umask(0);
  ASSERT_NE(WriteIniInt("S", "k", 1), 0);
  struct stat st {};
  ASSERT_EQ(::stat(IniPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_EQ(::chmod(IniPath().c_str(), 0644), 0);
  ASSERT_NE(WriteIniInt("S", "k", 2), 0);
  ASSERT_EQ(::stat(IniPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "world access is dropped, the rest kept";
  ::umask(022);

  // In a shared setgid folder the file keeps the group it was given across saves.
  const gid_t shared = 1;
  // Giving away the group may fail for a user outside group 1, so the test is skipped in that
  // case.
  if (::chown(IniPath().c_str(), static_cast<uid_t>(-1), shared) != 0) {
    GTEST_SKIP() << "cannot give the file another group here";
  }
  ASSERT_NE(WriteIniInt("S", "k", 3), 0);
  ASSERT_EQ(::stat(IniPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, shared);
  EXPECT_EQ(ReadIniInt("S", "k", 0), 3);
}

// The file is extended by truncate without writing data. Reads ignore an oversized file, and a
// write fails with "too large" and leaves the size as it was.
TEST_F(ConfigStoreTest, OversizedOrUnreadableFilesReadAsDefaultsAndAreNeverOverwritten) {
  // Sparse, so the size costs nothing on disk.
  WriteFile(IniPath(), "[S]\nk=1\n");
  ASSERT_EQ(::truncate(IniPath().c_str(), kMaxIniFileSize + 1), 0);
  EXPECT_EQ(ReadIniInt("S", "k", 7), 7);
  EXPECT_EQ(WriteIniInt("S", "k", 2), 0);
  EXPECT_NE(LastIniError().find("too large"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(IniPath().c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kMaxIniFileSize + 1);

  // A folder at the ini path reads as defaults and cannot be written.
  std::string folderInstead = Path("dir.ini");
  ASSERT_EQ(::mkdir(folderInstead.c_str(), 0700), 0);
  EXPECT_EQ(ReadIniString("S", "k", "d", folderInstead), "d");
  EXPECT_EQ(WriteIniInt("S", "k", 1, folderInstead), 0);

  // One line of 8 MiB without a line end is read whole.
  std::string longLine = "[S]\nk=" + std::string(8u << 20, 'x');
  WriteFile(IniPath(), longLine);
  EXPECT_EQ(ReadIniSectionEntries("S").at(0).second.size(), 8u << 20);
}

// Includes the setgid bit. A failed stat gives 0, so a missing path fails the comparison instead
// of the test crashing.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs body in a child process that is killed after two seconds: a read that blocks shows as
// a failure instead of a hung suite. True when the child returned 0.
template <typename Body>
bool InChild(Body body) {
  pid_t pid = ::fork();
  // SIGALRM's default action ends the child, which shows as not WIFEXITED. _exit leaves the
  // parent's test state untouched.
  if (pid == 0) {
    ::alarm(2);
    ::_exit(body());
  }
  // False when fork or waitpid fails, when a signal ended the child, or when the body returned
  // nonzero.
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST_F(ConfigStoreTest, SharedFolderIsOpenToItsGroupAndThePrivateOneIsClosedWhateverTheUmask) {
  // umask 022 would leave 0755 folders and 0644 files. ComputeIniPath must create the shared
  // folder as 02770 and also repair the group write bit on an existing one.
  const mode_t previous = ::umask(022);
  std::filesystem::remove_all(Path("allusers/VLM"));
  ASSERT_EQ(ComputeIniPath(), Path("allusers/VLM/vlm.ini"));
  EXPECT_EQ(ModeOf(Path("allusers/VLM")), 02770u);
  ASSERT_NE(WriteIniInt("S", "k", 1, Path("allusers/VLM/vlm.ini")), 0);
  EXPECT_EQ(ModeOf(Path("allusers/VLM/vlm.ini")), 0660u);
  // As older versions left it: the group could read but not save.
  ASSERT_EQ(::chmod(Path("allusers/VLM").c_str(), 02750), 0);
  ComputeIniPath();
  EXPECT_EQ(ModeOf(Path("allusers/VLM")), 02770u);

  // The user's own folder, even one an older version left open to the group.
  ::setenv("VLM_ALLUSERS_DIR", "", 1);
  ASSERT_EQ(ComputeIniPath(), Path("config/vellomar/vlm.ini"));
  EXPECT_EQ(ModeOf(Path("config/vellomar")), 0700u);
  ASSERT_NE(WriteIniInt("S", "k", 1, Path("config/vellomar/vlm.ini")), 0);
  EXPECT_EQ(ModeOf(Path("config/vellomar/vlm.ini")), 0600u);
  ASSERT_EQ(::chmod(Path("config/vellomar").c_str(), 0750), 0);
  ComputeIniPath();
  EXPECT_EQ(ModeOf(Path("config/vellomar")), 0700u);
  ::umask(previous);
}

TEST_F(ConfigStoreTest, SecondMemberOfTheGroupSavesToTheSharedFile) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as a second user";
  }
  const gid_t group = 47110;
  const uid_t second = 47111;
  const mode_t previous = ::umask(022);
  // An installation's shared folder: owned by root, setgid, of the scanner users' group.
  ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
  ASSERT_EQ(::chown(Path("allusers").c_str(), 0, group), 0);
  ASSERT_EQ(::chmod(Path("allusers").c_str(), 02775), 0);
  std::filesystem::remove_all(Path("allusers/VLM"));
  const std::string ini = ComputeIniPath();
  ASSERT_NE(WriteIniInt("S", "first", 1, ini), 0);
  ::umask(previous);

  EXPECT_TRUE(InChild([&] {
    ::umask(077);  // a cautious second user
    // Groups are set before setuid, because after dropping root the child can no longer change
    // them. 3 marks a failed switch, 1 a failed save.
    if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(second) != 0) {
      return 3;
    }
    // Under umask 077 the save must still give a file the first user can read, with mode 0660 and
    // the folder's group.
    return WriteIniInt("S", "second", 2, ini) != 0 ? 0 : 1;
  }));
  EXPECT_EQ(ReadIniInt("S", "first", 0, ini), 1);
  EXPECT_EQ(ReadIniInt("S", "second", 0, ini), 2);
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(ConfigStoreTest, ReadOnlyOrNonRegularFileIsNeverReplacedAndNeverBlocks) {
  WriteFile(IniPath(), "[S]\nk=1\n");
  ASSERT_EQ(::chmod(IniPath().c_str(), 0440), 0);
  // The save fails with this exact message, and both contents and mode stay as they were.
  EXPECT_EQ(WriteIniInt("S", "k", 2), 0);
  EXPECT_EQ(LastIniError(), IniPath() + " is read-only");
  EXPECT_EQ(ReadFile(IniPath()), "[S]\nk=1\n");
  EXPECT_EQ(ModeOf(IniPath()), 0440u);

  // A FIFO with no writer: reads give defaults at once, writes say what is wrong.
  const std::string fifo = Path("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO with no writer would block, so a read that returns at once gives the default
  // and a hang ends as a failure at the alarm.
  EXPECT_TRUE(InChild([&] { return ReadIniInt("S", "k", 7, fifo) == 7 ? 0 : 1; }));
  EXPECT_TRUE(InChild([&] {
    return WriteIniInt("S", "k", 1, fifo) == 0 &&
                   LastIniError() == fifo + " is not a regular file; the change was not saved"
               ? 0
               : 1;
  }));
  struct stat st {};
  // lstat shows the FIFO is still there and was not replaced by a regular file.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(ConfigStoreTest, FileHeldUnderAnotherProgramsLeaseIsReadOnceItLetsGo) {
  WriteFile(IniPath(), "[S]\nk=5\n");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  // The child takes a write lease. Its SIGIO handler, installed before the lease, releases it when
  // the parent's open breaks it. held is static because a handler lambda with no captures cannot
  // reach a local.
  if (holder == 0) {
    // A file server's write lease: given up when told, as such programs do.
    static int held = -1;
    signal(SIGIO, [](int) { ::fcntl(held, F_SETLEASE, F_UNLCK); });
    held = ::open(IniPath().c_str(), O_WRONLY);
    char ok = held >= 0 && ::fcntl(held, F_SETLEASE, F_WRLCK) == 0 ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    ::sleep(3);
    ::_exit(0);
  }
  char ok = 0;
  // The child reports over the pipe whether it got the lease. 0 means open or fcntl failed, and
  // the test is skipped.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  if (!ok) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    GTEST_SKIP() << "leases are not available here";
  }
  // The parent's open breaks the lease and waits until the holder releases it, so the stored 5 is
  // read instead of the default 0.
  EXPECT_EQ(ReadIniInt("S", "k", 0), 5);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace vlm
