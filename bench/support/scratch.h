// What every benchmark program shares: the short mode, a folder of its own for the files it
// writes (removed with everything in it when the program ends), running a peer program.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace vlm::bench {

// The short mode of the test suite (VLM_BENCH_SHORT set in the environment): every benchmark
// runs through in a moment on small data, only to show that it still works.
inline bool ShortMode() {
  static const bool on = std::getenv("VLM_BENCH_SHORT") != nullptr;
  return on;
}

inline const std::string& ScratchFolder() {
  // Never destroyed, so that the removal at exit still finds the name.
  static const std::string& folder = *[] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vlm-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchFolder(), ignored);
    });
    return new std::string(pattern);
  }();
  return folder;
}

inline std::string ScratchPath(const std::string& name) {
  return ScratchFolder() + "/" + name;
}

inline uint64_t FileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// Runs a program to its end with its output thrown away; true when it exits with 0.
inline bool RunProcess(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int status = -1;
  const bool ok = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                  waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

}  // namespace vlm::bench
