/*
 * Gives each test a fresh folder from mkdtemp with home and tmp inside it, points HOME and TMPDIR
 * there and clears the XDG and all-users overrides. Every Set or Unset first records the
 * variable's previous value or its absence in saved_, and TearDown replays that list to restore
 * the environment before removing the folder.
 */
#include "tests/platform/shell/shell_env_support.h"

#include <stdlib.h>

#include <filesystem>

namespace vlm::shell::testing {

void ShellEnvTest::SetUp() {
  // Being static, the base is read once per process, so a TMPDIR changed by an earlier test does
  // not move where later roots are made.
  static const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string pattern = (base / "vlm-shell-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  std::filesystem::create_directory(Path("home"));
  std::filesystem::create_directory(Path("tmp"));
  Set("HOME", Path("home"));
  Set("TMPDIR", Path("tmp"));
  Unset("XDG_CONFIG_HOME");
  Unset("XDG_DOCUMENTS_DIR");
  Unset("VLM_ALLUSERS_DIR");
}

void ShellEnvTest::TearDown() {
  // Restoring in reverse means a variable changed twice ends with its first saved value, the one
  // from before the test.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  std::error_code ignored;
  // Owner rights are added back so that remove_all can enter folders a test left closed. Errors in
  // both steps are ignored.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(root_, ignored);
}

void ShellEnvTest::Set(const char* name, const std::string& value) {
  const char* old = std::getenv(name);
  // A variable that was not set is saved as nullopt, so TearDown unsets it instead of setting it
  // to an empty string.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  ::setenv(name, value.c_str(), 1);
}

void ShellEnvTest::Unset(const char* name) {
  const char* old = std::getenv(name);
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  ::unsetenv(name);
}

}  // namespace vlm::shell::testing
