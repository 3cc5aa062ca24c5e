// The reversible text form of passwords and records: each byte XORed with 0x32 and written as
// two upper-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlm {

// Scrambles the text up to its first NUL.
std::string ScrambleText(std::string_view text);
// Scrambles a byte block, zero bytes included.
std::string ScrambleBytes(const void* bytes, std::size_t length);

// An odd last character is ignored; characters other than hexadecimal digits decode to
// whatever the digit arithmetic gives, exactly as files written elsewhere expect.
std::string UnscrambleText(std::string_view scrambled);  // up to the first NUL decoded
std::vector<std::uint8_t> UnscrambleBytes(std::string_view scrambled);

}  // namespace vlm
