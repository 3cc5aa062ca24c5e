/*
 * Tests a reader and writer of REGEDIT4-style text files. Each test gets its own folder from
 * mkdtemp, removed in TearDown, and Write puts the text to load into r.reg there. The first test
 * loads one file holding each value kind plus malformed and deleting lines, then checks lookups
 * and enumeration. The second sets values, saves, reloads them from disk and then deletes keys.
 */
#include "platform/shell/legacy_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace vlm::shell {
namespace {

class LegacyRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vlm-reg-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so the string's own writable data is
    // passed, and root_ is taken only after it succeeded.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string Write(const std::string& text) {
    std::string path = root_ + "/r.reg";
    // Binary mode keeps the \r\n endings exactly as given. The temporary stream is flushed and
    // closed at the end of this statement, before the path is handed to a reader.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string root_;
};

TEST_F(LegacyRegistryTest, ReadsTheValueKinds) {
  LegacyRegistry reg(
      Write("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\A\\B]\r\n"
            "\"Text\"=\"x \\\"q\\\" \\\\ y\"\r\n"
            "\"Num\"=dword:0000002a\r\n"
            "\"Bin\"=hex:01,02,\\\r\n  ff\r\n"
            "\"Exp\"=hex(2):25,00\r\n"
            "@=\"default\"\r\n"
            "garbage line\r\n"
            "\"Broken\"=dword:zz\r\n"
            "\"Gone\"=\"v\"\r\n"
            "\"Gone\"=-\r\n"
            "[-HKEY_CURRENT_USER\\A\\Removed]\r\n"));
  ASSERT_TRUE(reg.Load());
  EXPECT_EQ(reg.Query("hkcu\\a\\b", "text")->Text(), "x \"q\" \\ y");
  auto num = reg.Query("HKEY_CURRENT_USER\\A\\B", "Num");
  ASSERT_TRUE(num);
  EXPECT_EQ(num->type, kRegDword);
  // dword:0000002a is 42, stored as four little-endian bytes.
  EXPECT_EQ(num->data, (std::vector<std::uint8_t>{42, 0, 0, 0}));
  // The trailing backslash carries the hex list onto the next line, and that line's leading spaces
  // are skipped, giving 01, 02, ff.
  EXPECT_EQ(reg.Query("HKCU\\A\\B", "Bin")->data, (std::vector<std::uint8_t>{1, 2, 0xFF}));
  // The zero byte that ends the hex(2) data is not part of Text().
  EXPECT_EQ(reg.Query("HKCU\\A\\B", "Exp")->Text(), "%");
  // An empty value name reaches the value written as @.
  EXPECT_EQ(reg.Query("HKCU\\A\\B", "")->Text(), "default");
  // A dword that cannot be parsed is dropped without failing Load, as is the garbage line above
  // it.
  EXPECT_FALSE(reg.Query("HKCU\\A\\B", "Broken"));
  // "Gone"=- removes the value set on the line before it.
  EXPECT_FALSE(reg.Query("HKCU\\A\\B", "Gone"));
  EXPECT_TRUE(reg.KeyExists("HKCU\\A")) << "a parent of a key exists";
  EXPECT_EQ(*reg.EnumSubkey("HKCU\\A", 0), "B");
  // [-...\Removed] adds no subkey, so B is the only child and index 1 is past the end.
  EXPECT_FALSE(reg.EnumSubkey("HKCU\\A", 1));
  EXPECT_EQ(reg.EnumValue("HKCU\\A\\B", 0)->name, "Text");
  EXPECT_FALSE(reg.EnumValue("HKCU\\A\\B", 5));
}

TEST_F(LegacyRegistryTest, SaveRoundTripsEveryValueAndDeleteRefusesKeysWithSubkeys) {
  std::string path = Write("");
  LegacyRegistry reg(path);
  ASSERT_TRUE(reg.Load());
  // Every byte value from 0 to 255 must survive the hex form.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) {
    all[i] = static_cast<std::uint8_t>(i);
  }
  reg.SetValue("HKCU\\T", RegValue{"bin", kRegBinary, all});
  // The quote and backslash in both the name and the data test escaping in each direction.
  reg.SetValue("HKCU\\T\\Sub", RegValue{"s\"q\\", kRegString, {'a', '\\', '"', 'b'}});
  reg.SetValue("HKCU\\T\\Sub", RegValue{"nl", kRegString, {'a', '\n', 'b'}});
  reg.SetValue("HKCU\\T\\Sub", RegValue{"n", kRegDword, {0xff, 0xff, 0xff, 0xff}});
  ASSERT_TRUE(reg.Save());

  LegacyRegistry back(path);
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(back.Query("HKCU\\T", "bin")->data, all);
  EXPECT_EQ(back.Query("HKCU\\T\\Sub", "s\"q\\")->Text(), "a\\\"b");
  EXPECT_EQ(back.Query("HKCU\\T\\Sub", "nl")->Text(), "a\nb");
  EXPECT_EQ(back.Query("HKCU\\T\\Sub", "n")->data, (std::vector<std::uint8_t>{255, 255, 255, 255}));

  std::string error;
  // A key that still has a subkey is refused, and the reason is written to error.
  EXPECT_FALSE(back.DeleteKey("HKCU\\T", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(back.DeleteKey("HKCU\\T\\Sub"));
  EXPECT_TRUE(back.DeleteKey("HKCU\\T"));
  // The key is already gone, so a second delete reports false.
  EXPECT_FALSE(back.DeleteKey("HKCU\\T"));
  // No Save follows the deletes, so an empty result from this fresh load shows that DeleteKey
  // wrote the file itself.
  LegacyRegistry empty(path);
  ASSERT_TRUE(empty.Load());
  EXPECT_FALSE(empty.KeyExists("HKCU\\T"));
}

}  // namespace
}  // namespace vlm::shell
