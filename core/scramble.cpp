/*
 * Turns bytes into text by XORing each one with kScrambleKey and writing the result as two
 * upper-case hex digits, and turns such text back into bytes. ScrambleText and UnscrambleText wrap
 * the byte forms and cut at the first NUL, so text and its scrambled form agree up to that point.
 */
#include "core/scramble.h"

namespace vlm {
namespace {

constexpr std::uint8_t kScrambleKey = 0x32;
constexpr char kHexDigits[] = "0123456789ABCDEF";

std::uint8_t DigitValue(char c) {
  auto u = static_cast<std::uint8_t>(c);
  // Digits '0'..'9' keep their low four bits. Anything from ':' up is taken as a letter, so 'A'
  // (65) minus 55 gives 10 and 'F' gives 15.
  if (u < ':') {
    return u & 0x0F;
  }
  return static_cast<std::uint8_t>(u - 55);
}

}  // namespace

std::string ScrambleBytes(const void* bytes, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t b = in[i] ^ kScrambleKey;
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::string ScrambleText(std::string_view text) {
  auto end = text.find('\0');
  if (end != std::string_view::npos) {
    text = text.substr(0, end);
  }
  return ScrambleBytes(text.data(), text.size());
}

std::vector<std::uint8_t> UnscrambleBytes(std::string_view scrambled) {
  std::vector<std::uint8_t> out(scrambled.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto value = static_cast<std::uint8_t>((DigitValue(scrambled[2 * i]) << 4) +
                                           DigitValue(scrambled[2 * i + 1]));
    out[i] = value ^ kScrambleKey;
  }
  return out;
}

std::string UnscrambleText(std::string_view scrambled) {
  auto bytes = UnscrambleBytes(scrambled);
  std::string text(bytes.begin(), bytes.end());
  auto end = text.find('\0');
  if (end != std::string::npos) {
    text.resize(end);
  }
  return text;
}

}  // namespace vlm
