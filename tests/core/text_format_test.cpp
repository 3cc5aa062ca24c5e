#include "core/text_format.h"

#include <gtest/gtest.h>

#include <clocale>

#include "tests/support/comma_locale.h"

namespace vlm {
namespace {

TEST(ReadDecimal, ReadsTheLeadingNumberWithAPointAsAtofDoesInTheCLocale) {
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"4.5", 4.5}, {" 8.25in", 8.25}, {"-1.5", -1.5}, {"+2", 2},        {".5", 0.5},
      {"1e2", 100}, {"4,5", 4},        {"", 0},        {"abc", 0},       {"inf", 0},
      {"nan", 0},   {"--1", 0},        {"1e999", 0},   {"13.25", 13.25},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadDecimal(c.text), c.value) << c.text;
  }
}

TEST(ReadDecimal, IgnoresACommaDecimalLocale) {
  const auto locale = testing::PrepareCommaLocale(VLM_BINARY_DIR "/test-locales");
  if (locale.unavailable) {
    GTEST_SKIP() << "no comma-decimal locale can be made: " << locale.error;
  }
  ASSERT_TRUE(locale.error.empty()) << locale.error;
  testing::ScopedCommaLocale comma(locale.path);
  ASSERT_TRUE(comma.ok());
  EXPECT_EQ(std::atof("4.5"), 4.0) << "the locale does not read a point";
  EXPECT_EQ(ReadDecimal("4.5"), 4.5);
  EXPECT_EQ(ReadDecimal("4,5"), 4.0);
}

// Code points of Windows-1252 from the code page's published table.
TEST(Encodings, Windows1252AndUtf8) {
  EXPECT_EQ(Windows1252ToUtf8("B\xFCro \x80 \x9F \x82 \xA0 \xFF"),
            "B\xC3\xBCro \xE2\x82\xAC \xC5\xB8 \xE2\x80\x9A \xC2\xA0 \xC3\xBF");
  EXPECT_EQ(Windows1252ToUtf8("\x81\x8D"), "\xC2\x81\xC2\x8D");  // unassigned: C1 controls

  for (int byte = 0; byte < 256; ++byte) {
    const std::string one(1, static_cast<char>(byte));
    EXPECT_EQ(Utf8ToWindows1252(Windows1252ToUtf8(one)), one) << byte;
  }
  EXPECT_FALSE(Utf8ToWindows1252("\xE2\x9C\x93"));  // a check mark has no byte there
  EXPECT_FALSE(Utf8ToWindows1252("B\xFCro"));       // not UTF-8 to begin with

  const struct {
    const char* text;
    bool utf8;
  } cases[] = {
      {"plain", true},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       true},
      {"\xF0\x9F\x93\x84", true},
      {"B\xFCro", false},
      {"\xC3", false},
      {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xE2\x82", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUtf8(c.text), c.utf8) << c.text;
  }
}

TEST(Encodings, NamesAreShownWholeTextsByteByByte) {
  EXPECT_EQ(NameForDisplay("B\xFCro"), "B\xC3\xBCro");
  EXPECT_EQ(NameForDisplay("Gr\xC3\xBC\xC3\x9F"
                           "e"),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  // Not UTF-8 as a whole, so every byte is Windows-1252, even a pair that would be UTF-8.
  EXPECT_EQ(NameForDisplay("\xC3\xA9-\xFC"), "\xC3\x83\xC2\xA9-\xC3\xBC");
  // A message mixes UTF-8 words with a stored name.
  EXPECT_EQ(TextForDisplay("Profil 'B\xFCro' \xE2\x80\x93 saved in /home/j\xC3\xB6rg"),
            "Profil 'B\xC3\xBCro' \xE2\x80\x93 saved in /home/j\xC3\xB6rg");
}

}  // namespace
}  // namespace vlm
