#include "tests/core/temp_env_support.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config_store.h"
#include "core/logs.h"

namespace vlm::testing {

void TempEnvTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vlm-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  for (const char* sub : {"allusers", "config", "docs", "tmp"}) {
    std::filesystem::create_directory(Path(sub));
  }
  ::setenv("VLM_ALLUSERS_DIR", Path("allusers").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", Path("config").c_str(), 1);
  ::setenv("XDG_DOCUMENTS_DIR", Path("docs").c_str(), 1);
  ::setenv("VLM_REGISTRY_FILE", Path("registry.reg").c_str(), 1);
  ::setenv("TMPDIR", Path("tmp").c_str(), 1);
  SetIniPath(ComputeIniPath());
  SetLogPaths();
  SetDebugLogEnabled(0);
}

void TempEnvTest::TearDown() {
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

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vlm::testing
