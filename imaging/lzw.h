// LZW as TIFF and PDF use it: codes of 9 to 12 bits, most significant bit first, Clear 256,
// EndOfInformation 257, and the code width growing one code early. The encoder appends to a
// byte vector so that any container can take its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vlm::imaging {

class LzwEncoder {
 public:
  // Strings are found through a hash table of codes; each code's key (prefix << 8 | byte)
  // confirms a match. Two bytes a slot and few entries a table keep collisions rare while the
  // table stays small enough for the second-level cache.
  static constexpr uint32_t kTableBits = 15;
  static constexpr uint32_t kTableSize = 1u << kTableBits;

  explicit LzwEncoder(std::vector<uint8_t>& out);
  LzwEncoder(const LzwEncoder&) = delete;
  LzwEncoder& operator=(const LzwEncoder&) = delete;

  // Starts a new stream (a Clear code first); bytes of one stream may arrive in any pieces.
  void Begin();
  void Write(const uint8_t* data, size_t size);
  // Emits the pending string and EndOfInformation and pads the last byte with zero bits.
  void Finish();

 private:
  // Codes the strings that start in the first size bytes; the last one may take in more of
  // the available bytes. Returns the bytes used.
  size_t WritePiece(const uint8_t* data, size_t size, size_t available);
  void PutCode(uint32_t code);
  void ResetTable();

  std::vector<uint8_t>& out_;
  uint64_t bits_ = 0;  // pending output bits, first bit at the top
  uint32_t bitCount_ = 0;
  int32_t prefix_ = -1;
  uint32_t nextCode_ = 258;
  uint32_t codeWidth_ = 9;
  std::vector<uint16_t> table_;
  std::vector<uint32_t> keys_;
  // Codes of the strings made of one byte repeated: runCodes_[byte * kMaxRun + n - 1] is the
  // code of n copies, for n up to runLength_[byte], and runTail_[byte] the longest of them.
  // Scanned pages are mostly runs of white, which then cost a comparison of eight bytes at a
  // time instead of one table look-up a byte.
  static constexpr uint32_t kMaxRun = 256;
  std::vector<uint16_t> runCodes_;
  uint16_t runLength_[256] = {};
  uint16_t runTail_[256] = {};
};

// Appends the LZW stream of data to out.
void LzwEncode(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
// Appends the LZW streams of two blocks to their outputs, the same bytes as LzwEncode gives,
// coding both at once: faster than one after the other where long runs are rare.
void LzwEncodePair(const uint8_t* a, size_t aSize, std::vector<uint8_t>& aOut, const uint8_t* b,
                   size_t bSize, std::vector<uint8_t>& bOut);

struct LzwDecodeResult {
  size_t produced;  // bytes written to out
  bool corrupt;     // a code that cannot occur in a valid stream was met
};

// Decodes one stream into out, stopping at EndOfInformation, at the end of the input or when
// outSize bytes have been produced, whichever comes first; never writes beyond outSize.
LzwDecodeResult LzwDecode(const uint8_t* data, size_t size, uint8_t* out, size_t outSize);

}  // namespace vlm::imaging
