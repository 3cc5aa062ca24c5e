/*
 * Base64 encoding and decoding. Base64Encode returns one unbroken padded string. Base64EncodeLines
 * appends to a given string in 76-character lines, each ending in CRLF, and encodes full 57-byte
 * lines with one 64-bit load per six bytes, using a table that maps 12 bits to two characters at
 * once. Base64Decode skips line breaks and also accepts text without padding.
 */
#include "platform/mail/base64.h"

#include <array>
#include <cstring>

namespace vlm::mail {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12 bits of input: half the lookups of one per character.
struct PairTable {
  // Entry i holds the characters for the high and low 6 bits of the 12-bit value i, in output
  // order, so one 2-byte memcpy writes both.
  std::array<std::uint16_t, 4096> pairs{};
  PairTable() {
    for (unsigned i = 0; i < 4096; ++i) {
      const char two[2] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
      std::memcpy(&pairs[i], two, 2);
    }
  }
};
const PairTable kPairs;

// Encodes whole groups of three bytes; returns the characters written (4 per group).
inline std::size_t EncodeGroups(const std::uint8_t* in, std::size_t groups, char* out) {
  for (std::size_t g = 0; g < groups; ++g, in += 3, out += 4) {
    // Example: bytes 0x4D 0x61 0x6E form v = 0x4D616E; v >> 12 = 0x4D6 selects "TW" and v & 0xFFF
    // = 0x16E selects "Fu".
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, &kPairs.pairs[v >> 12], 2);
    std::memcpy(out + 2, &kPairs.pairs[v & 0xFFF], 2);
  }
  return groups * 4;
}

// One full line of 57 bytes: two groups per step from one 64-bit load (the last two of its
// bytes belong to the next step), then the nineteenth group alone.
inline void EncodeLine(const std::uint8_t* in, char* out) {
  // On a little-endian host bswap64 puts the first input byte in the top bits, so the top 48 bits
  // hold two 3-byte groups, read as four 12-bit fields. Nine steps cover 54 bytes; the last load
  // reads up to byte 55 of the line's 57.
  for (int step = 0; step < 9; ++step, in += 6, out += 8) {
    std::uint64_t v;
    std::memcpy(&v, in, 8);
    v = __builtin_bswap64(v);
    std::memcpy(out, &kPairs.pairs[v >> 52], 2);
    std::memcpy(out + 2, &kPairs.pairs[(v >> 40) & 0xFFF], 2);
    std::memcpy(out + 4, &kPairs.pairs[(v >> 28) & 0xFFF], 2);
    std::memcpy(out + 6, &kPairs.pairs[(v >> 16) & 0xFFF], 2);
  }
  EncodeGroups(in, 1, out);
}

// One leftover byte gives two characters and "==", two give three characters and "="; "M" becomes
// "TQ==".
inline std::size_t EncodeTail(const std::uint8_t* in, std::size_t n, char* out) {
  if (n == 0) {
    return 0;
  }
  const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (n > 1 ? std::uint32_t{in[1]} << 8 : 0);
  out[0] = kAlphabet[(v >> 18) & 63];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
  return 4;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  // Four characters per started group of three bytes: 5 bytes give 8 characters.
  std::string out((data.size() + 2) / 3 * 4, '\0');
  const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::size_t groups = data.size() / 3;
  std::size_t n = EncodeGroups(in, groups, out.data());
  EncodeTail(in + groups * 3, data.size() - groups * 3, out.data() + n);
  return out;
}

void Base64EncodeLines(const std::uint8_t* data, std::size_t size, std::string& out) {
  constexpr std::size_t kLineBytes = 57;  // 76 characters
  // Every line, a short last one included, ends in CRLF, so 2 bytes are reserved per line: 60
  // bytes give 76 + 4 characters plus 4 for the two line ends.
  const std::size_t lines = (size + kLineBytes - 1) / kLineBytes;
  const std::size_t start = out.size();
  out.resize(start + (size + 2) / 3 * 4 + lines * 2);
  char* o = out.data() + start;
  std::size_t left = size;
  while (left >= kLineBytes) {
    EncodeLine(data, o);
    o += 76;
    *o++ = '\r';
    *o++ = '\n';
    data += kLineBytes;
    left -= kLineBytes;
  }
  if (left > 0) {
    const std::size_t groups = left / 3;
    o += EncodeGroups(data, groups, o);
    o += EncodeTail(data + groups * 3, left - groups * 3, o);
    *o++ = '\r';
    *o++ = '\n';
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

// Collects 6 bits per character and emits 3 bytes per 4 characters; any letter after an '=' fails.
// Two or three leftover characters give 1 or 2 bytes, so unpadded text decodes too, while one
// leftover character cannot form a byte and fails. Output is appended, and bytes written before a
// failure remain in out.
bool Base64Decode(std::string_view text, std::string& out) {
  std::uint32_t bits = 0;
  int count = 0;
  bool padding = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      continue;
    }
    if (c == '=') {
      padding = true;
      continue;
    }
    // strchr also matches the terminating NUL of the alphabet, hence the separate check for '\0'.
    const char* at = std::strchr(kAlphabet, c);
    if (c == '\0' || !at || padding) {
      return false;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(at - kAlphabet);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 1) {
    return false;
  }
  if (count == 2) {
    out.push_back(static_cast<char>(bits >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return true;
}

}  // namespace vlm::mail
