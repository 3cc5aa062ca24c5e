// Saves of vlm.ini run in separate processes: two at once, killed at every system call of a
// save or at random moments, or failing with a full disk or an I/O error.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/config_store.h"
#include "tests/core/temp_env_support.h"

// environ is handed to posix_spawnp, so each child runs with this test process's environment,
// including whatever the fixture has set.
extern char** environ;

namespace vlm {
namespace {

using testing::ReadFile;
using testing::WriteFile;

const std::string kTool = VLM_INI_WRITER_TOOL;
// A sanitizer build's leak check cannot run under ptrace and would fail the traced writer.
const std::string kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0";

// Starts args[0], searched on PATH, with stdout sent to /dev/null and stderr to errorFile. It
// returns the child's pid, or -1 when posix_spawnp fails. The argv pointers point into args, so
// args must stay alive until this returns.
pid_t Spawn(const std::vector<std::string>& args, const std::string& errorFile = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // errorFile is created or truncated with mode 0600, so each run's messages replace the last
  // run's before a test reads them back.
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit code, or 128 + signal for a killed process.
int Wait(pid_t pid) {
  int status = 0;
  // A failed Spawn's -1 stops here, so waitpid is never called with -1, which would reap any child
  // at all.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  // Example: a child killed by SIGKILL (9) gives 137, which is apart from the tool's own exit
  // codes 0, 1 and 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunProgram(const std::vector<std::string>& args, const std::string& errorFile = "/dev/null") {
  return Wait(Spawn(args, errorFile));
}

// Lists the names in folder that start with ".vlm.ini.", a prefix test through rfind at position
// 0. "." and ".." never match, and a folder that cannot be opened gives an empty list.
std::vector<std::string> TempFilesBeside(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (struct dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n.rfind(".vlm.ini.", 0) == 0) {
        names.push_back(n);
      }
    }
    ::closedir(dir);
  }
  return names;
}

class IniDurabilityTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    folder_ = Path("allusers/VLM");
    ini_ = IniPath();
    // A zero wait makes LockIsFree answer at once instead of blocking while another holder keeps
    // the lock. TearDown sets the wait back to 10000 ms.
    SetIniLockTimeout(std::chrono::milliseconds(0));
  }
  void TearDown() override {
    SetIniLockTimeout(std::chrono::milliseconds(10000));
    TempEnvTest::TearDown();
  }
  // Takes the lock in this process and releases it when it returns; true means no other process
  // was holding it.
  bool LockIsFree() {
    IniLock lock(ini_);
    return lock.locked();
  }
  std::string folder_;
  std::string ini_;
};

TEST_F(IniDurabilityTest, TwoProcessesIncrementingConcurrentlyLoseNothing) {
  // On a memory file system when there is one: the lock is what is tested here, and the
  // flushes stay real but cheap.
  std::string ini = ini_;
  char shm[] = "/dev/shm/vlm-test-XXXXXX";
  // When mkdtemp fails, the test runs on ini_ in the temporary environment instead.
  bool onShm = ::mkdtemp(shm) != nullptr;
  if (onShm) {
    ini = std::string(shm) + "/vlm.ini";
  }
  const int perProcess = 2500;
  pid_t a = Spawn({kTool, "increment", ini, std::to_string(perProcess)});
  pid_t b = Spawn({kTool, "increment", ini, std::to_string(perProcess)});
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  // Each of the 2 × 2500 increments is a read-modify-write under IniLock, so a single lost update
  // leaves n below 5000.
  EXPECT_EQ(ReadIniInt("Counter", "n", -1, ini), 2 * perProcess);
  if (onShm) {
    std::filesystem::remove_all(shm);
  }
}

TEST_F(IniDurabilityTest, KilledAtEverySystemCallOfASaveLeavesOldOrNewContent) {
  const std::string old = "; kept comment\r\n[Settings]\r\nLog=1\r\n[Profiles]\r\nA=0102\r\n";
  WriteFile(ini_, old);
  const std::vector<std::string> save = {kTool, "write", ini_, "Profiles", "B", "4142"};

  // Every system call of one save, in order, from the lock file's opening on.
  std::string trace = Path("trace");
  // -o writes the trace to a file, -E puts kNoLeakCheck into the traced program's environment, and
  // -qq keeps strace's attach and exit notes out.
  ASSERT_EQ(RunProgram({"strace", "-qq", "-E", kNoLeakCheck, "-o", trace, save[0], save[1], save[2],
                        save[3], save[4], save[5]}),
            0);
  const std::string fresh = ReadFile(ini_);
  ASSERT_NE(fresh, old);
  std::ifstream in(trace);
  std::string line;
  std::map<std::string, int> seen;
  std::vector<std::pair<std::string, int>> calls;
  bool inSave = false;
  while (std::getline(in, line)) {
    // "name(arguments) = result"; signal and exit lines do not start with a name.
    std::size_t nameEnd = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_");
    if (nameEnd == 0 || nameEnd == std::string::npos || line[nameEnd] != '(') {
      continue;
    }
    std::string name = line.substr(0, nameEnd);
    // The ordinal counts every call of this name from the program's start, not only from the lock
    // on, matching the count that strace's when= uses.
    int ordinal = ++seen[name];
    // Once one line names the lock file, every later call is taken as part of the save.
    inSave = inSave || line.find("vlm.ini.lock") != std::string::npos;
    if (inSave && name != "exit_group") {
      calls.emplace_back(name, ordinal);
    }
  }
  ASSERT_GT(calls.size(), 8u) << "the save was not found in the trace";

  std::set<std::string> outcomes;
  for (const auto& [name, ordinal] : calls) {
    WriteFile(ini_, old);
    // Example: "inject=rename:signal=KILL:when=1" kills the writer as it enters its first rename.
    std::string inject = "inject=" + name + ":signal=KILL:when=" + std::to_string(ordinal);
    int status = RunProgram({"strace", "-qq", "-E", kNoLeakCheck, "-o", "/dev/null", "-e", inject,
                             save[0], save[1], save[2], save[3], save[4], save[5]});
    std::string after = ReadFile(ini_);
    SCOPED_TRACE(name + " #" + std::to_string(ordinal) + " status " + std::to_string(status));
    // Whatever call the kill lands on, the file must hold exactly the whole old text or the whole
    // new text.
    EXPECT_TRUE(after == old || after == fresh) << after;
    outcomes.insert(after == old ? "old" : "new");
    EXPECT_TRUE(LockIsFree());
    EXPECT_EQ(ReadIniString("Settings", "Log", "", ini_), "1");
  }
  // Seeing both results shows that the kill points lie on both sides of the moment the new content
  // appears.
  EXPECT_EQ(outcomes.size(), 2u) << "kills both before and after the rename";

  // The next save clears what killed writers left behind.
  ASSERT_NE(WriteIniInt("Settings", "Log", 0, ini_), 0);
  // Temporary files left by the killed writers must be gone once this save has run.
  EXPECT_TRUE(TempFilesBeside(folder_).empty());
}

TEST_F(IniDurabilityTest, KilledAtRandomMomentsLeavesAWholeFile) {
  // A fixed seed gives the same kill delays on every run.
  std::mt19937 random(12345);
  WriteFile(ini_, "[Counter]\nn=0\n");
  int last = 0;
  for (int round = 0; round < 15; ++round) {
    pid_t pid = Spawn({kTool, "increment", ini_, "100000"});
    // Kill only once saves are under way, at a random point among them.
    for (int wait = 0; wait < 5000 && ReadIniInt("Counter", "n", 0, ini_) == last; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The extra delay is between 0 and 4999 µs.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    ::kill(pid, SIGKILL);
    EXPECT_EQ(Wait(pid), 128 + SIGKILL);
    std::string text = ReadFile(ini_);
    int n = ReadIniInt("Counter", "n", -1, ini_);
    // The file must be one whole save, byte for byte, with no partial line or leftover text.
    EXPECT_EQ(text, "[Counter]\nn=" + std::to_string(n) + "\n");
    // n must grow strictly, since the wait above ensured that at least one save of this round went
    // through.
    EXPECT_GT(n, last);
    last = n;
    EXPECT_TRUE(LockIsFree());
  }
}

TEST_F(IniDurabilityTest, FailedSaveLeavesTheOldFileAndSaysWhy) {
  const std::string old = "[Settings]\nSMTP Server=mail\n";
  struct Case {
    std::string inject;
    std::string message;
  } cases[] = {
      {"inject=write:error=ENOSPC:when=1", "No space left on device"},
      {"inject=write:error=EIO:when=1", "Input/output error"},
      {"inject=fsync:error=EIO:when=1", "Input/output error"},
      {"inject=rename:error=EACCES:when=1", "Permission denied"},
  };
  for (const auto& c : cases) {
    WriteFile(ini_, old);
    std::string errors = Path("stderr");
    int status = RunProgram({"strace", "-qq", "-E", kNoLeakCheck, "-o", "/dev/null", "-e", c.inject,
                             kTool, "write", ini_, "Settings", "SMTP Server", "other"},
                            errors);
    // The tool exits with 1 when WriteIniString fails.
    EXPECT_EQ(status, 1) << c.inject;
    EXPECT_EQ(ReadFile(ini_), old) << c.inject;
    // The strerror text of the injected error must reach stderr through LastIniError.
    EXPECT_NE(ReadFile(errors).find(c.message), std::string::npos) << ReadFile(errors);
    // A failed save must also remove its temporary file.
    EXPECT_TRUE(TempFilesBeside(folder_).empty()) << c.inject;
  }
}

TEST_F(IniDurabilityTest, HeldLockMakesAWriterGiveUpVisibly) {
  IniLock held(ini_);
  ASSERT_TRUE(held.locked());
  // Nested use in the holder's own thread goes through.
  ASSERT_NE(WriteIniInt("S", "k", 1, ini_), 0);
  std::string errors = Path("stderr");
  // The seventh argument gives the child 300 ms to get the lock before it gives up with exit code
  // 1.
  EXPECT_EQ(RunProgram({kTool, "write", ini_, "S", "k", "2", "300"}, errors), 1);
  EXPECT_NE(ReadFile(errors).find("locked by another program"), std::string::npos);
  // The value stays the one written in this process, not the child's "2".
  EXPECT_EQ(ReadIniInt("S", "k", 0, ini_), 1);
}

TEST_F(IniDurabilityTest, StartedProgramNeverInheritsTheLockAndOthersMayOpenIt) {
  ::umask(077);
  pid_t child = -1;
  {
    IniLock held(ini_);
    ASSERT_TRUE(held.locked());
    // The child is started while the lock is held. If it kept the lock's descriptor, the write
    // below would time out.
    child = Spawn({"sleep", "30"});
    ASSERT_GT(child, 0);
  }
  ::umask(022);
  // Our lock is gone although the program started under it still runs.
  EXPECT_EQ(RunProgram({kTool, "write", ini_, "S", "k", "1", "300"}), 0);
  ::kill(child, SIGKILL);
  // Reaps the killed child so that it does not stay a zombie.
  Wait(child);
  struct stat st {};
  ASSERT_EQ(::stat((ini_ + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "other users of a shared file must open its lock";
}

}  // namespace
}  // namespace vlm
