/*
 * Checks the text scrambling pair: each byte is XORed with 0x32 and written as two upper-case hex
 * digits, and the reverse turns each digit pair back into a byte. The text forms stop at a zero
 * byte, while the byte forms keep every byte.
 */
#include "core/scramble.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

// Worked case: 'a' is 0x61, and 0x61 XOR 0x32 = 0x53, so "abc" becomes 53 50 51. An empty text
// gives an empty result both ways.
TEST(Scramble, KnownTexts) {
  struct Case {
    std::string text;
    std::string scrambled;
  } cases[] = {
      {"", ""},
      {"abc", "535051"},
      {"2", "00"},     // 0x32 XOR 0x32
      {"\xcd", "FF"},  // high bit set
      {"Pass word!", "6253414112455D405613"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrambleText(c.text), c.scrambled) << c.text;
    EXPECT_EQ(UnscrambleText(c.scrambled), c.text) << c.scrambled;
  }
}

TEST(Scramble, TextStopsAtNulButBytesKeepZeros) {
  EXPECT_EQ(ScrambleText(std::string("ab\0cd", 5)), "5350");
  const unsigned char block[] = {0x00, 0x32, 0xFF, 0x00};
  // 0x00 and 0xFF come out as 32 and CD, and 0x32 itself as 00, so zero bytes inside a block
  // survive.
  std::string scrambled = ScrambleBytes(block, sizeof block);
  EXPECT_EQ(scrambled, "3200CD32");
  auto back = UnscrambleBytes(scrambled);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(block, block + 4), back);
}

TEST(Scramble, OddLengthLosesLastCharacterAndOddDigitsFollowTheArithmetic) {
  // The seventh digit has no partner and is dropped, as is the lone digit of "5".
  EXPECT_EQ(UnscrambleText("5350515"), "abc");
  EXPECT_EQ(UnscrambleBytes("5").size(), 0u);
  // Lower-case letters are not hex digits here: 'a' - 55 = 42, so "5a" gives (5<<4)+42 = 0x7A.
  EXPECT_EQ(UnscrambleBytes("5a"), std::vector<std::uint8_t>{0x7A ^ 0x32});
  // A decoded zero byte ends the text.
  EXPECT_EQ(UnscrambleText("53325051"), "a");
}

TEST(Scramble, EveryByteRoundTrips) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) {
    all[i] = static_cast<std::uint8_t>(i);
  }
  std::string scrambled = ScrambleBytes(all.data(), all.size());
  // 256 bytes give 512 digits, all from the upper-case hex set.
  EXPECT_EQ(scrambled.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(UnscrambleBytes(scrambled), all);
}

}  // namespace
}  // namespace vlm
