/*
 * Gives each test a private temporary folder, points the variables listed in kOverrides at
 * subfolders of it, and recomputes the ini and log paths from them. SetUp records the starting
 * environment once and then overrides it. TearDown puts every variable back, or unsets it if it
 * was absent, and deletes the folder. Small helpers read, write and probe files.
 */
#include "tests/core/temp_env_support.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "core/config_store.h"
#include "core/logs.h"

namespace vlm::testing {

namespace {

// Order matters: TearDown restores by index, pairing each name with the same slot of
// OriginalEnvironment.
const char* const kOverrides[] = {
    "HOME",  "VLM_ALLUSERS_DIR", "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR", "VLM_REGISTRY_FILE",
    "TMPDIR"};

// The environment as the test program found it, taken before the first test changes it.
const std::vector<std::optional<std::string>>& OriginalEnvironment() {
  // A function-local static is filled once, on the first call, so no later test can capture values
  // an earlier test had set.
  static const std::vector<std::optional<std::string>> original = [] {
    std::vector<std::optional<std::string>> values;
    for (const char* name : kOverrides) {
      const char* value = std::getenv(name);
      values.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    return values;
  }();
  return original;
}

}  // namespace

void TempEnvTest::SetUp() {
  // Called before any setenv, so the capture sees the untouched environment.
  OriginalEnvironment();
  // Computed once, on the first SetUp, before TMPDIR points into a test folder. Computed later, it
  // would place the new root inside the previous test's deleted tmp folder.
  static const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string pattern = (base / "vlm-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates a uniquely named folder, so the string then
  // holds the real path.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  for (const char* sub : {"allusers", "config", "docs", "tmp", "home"}) {
    std::filesystem::create_directory(Path(sub));
  }
  ::setenv("HOME", Path("home").c_str(), 1);
  ::setenv("VLM_ALLUSERS_DIR", Path("allusers").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", Path("config").c_str(), 1);
  ::setenv("XDG_DOCUMENTS_DIR", Path("docs").c_str(), 1);
  ::setenv("VLM_REGISTRY_FILE", Path("registry.reg").c_str(), 1);
  ::setenv("TMPDIR", Path("tmp").c_str(), 1);
  // Must follow the setenv calls, because the ini path is computed from the variables just set.
  SetIniPath(ComputeIniPath());
  SetLogPaths();
  SetDebugLogEnabled(0);
}

void TempEnvTest::TearDown() {
  const auto& original = OriginalEnvironment();
  // An absent variable is unset rather than set empty, so code that checks for presence behaves as
  // before.
  for (std::size_t i = 0; i < original.size(); ++i) {
    if (original[i]) {
      ::setenv(kOverrides[i], original[i]->c_str(), 1);
    } else {
      ::unsetenv(kOverrides[i]);
    }
  }
  // The error_code overload keeps TearDown from throwing if removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// True for anything stat can reach, folders included.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vlm::testing
