// A fresh folder per test with every folder override pointing into it, so no test touches the
// real user's files.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vlm::testing {

class TempEnvTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // <root>/allusers, config, docs, tmp and home exist; the ini path and log paths
  // are the ones start-up would compute from them.
  std::string root_;
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

}  // namespace vlm::testing
