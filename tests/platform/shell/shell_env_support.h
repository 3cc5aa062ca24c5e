// A fresh folder per test; HOME, XDG_* and TMPDIR point into it and are restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vlm::shell::testing {

class ShellEnvTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void Set(const char* name, const std::string& value);
  void Unset(const char* name);
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vlm::shell::testing
