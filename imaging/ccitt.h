// CCITT bilevel coding: modified Huffman (one row a code sequence, byte-aligned rows),
// Group 3 one-dimensional (an EOL before each row) and Group 4 (two-dimensional, rows coded
// against the row above, ended by an EOFB). One unit shared by every writer of fax-coded
// data: the encoder appends to a byte vector, the decoder reads from a byte span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vlm::imaging {

struct FaxTables;

enum class FaxScheme { kModifiedHuffman, kGroup3OneDimensional, kGroup4 };

// Rows are packed bits, most significant bit first. blackBit says which bit value stands for
// black in the rows handed over (the coded data always starts each row with a white run).
class FaxEncoder {
 public:
  FaxEncoder(FaxScheme scheme, uint32_t width, int blackBit, std::vector<uint8_t>& out);
  void EncodeRow(const uint8_t* row);
  // Ends the data (EOFB for Group 4) and pads the last byte with zero bits.
  void Finish();

 private:
  // Codes collect at the top of a 64-bit word and leave as whole bytes, eight at a time with
  // one store; fewer than eight bits stay pending. Hot loops copy it into locals.
  struct BitWriter {
    uint8_t* out;
    uint64_t bits;
    uint32_t count;

    void Put(uint32_t code, uint32_t length) {
      bits |= uint64_t{code} << (64 - count - length);
      count += length;
      const uint64_t word = __builtin_bswap64(bits);
      __builtin_memcpy(out, &word, 8);
      out += count >> 3;
      bits <<= count & ~7u;
      count &= 7;
    }
    void FlushToByte() {
      if (count > 0) {
        *out++ = static_cast<uint8_t>(bits >> 56);
        bits = 0;
        count = 0;
      }
    }
  };
  BitWriter StartRow();
  void EndRow(const BitWriter& writer);

  FaxScheme scheme_;
  uint32_t width_;
  uint8_t flip_;
  std::vector<uint8_t>& out_;
  uint64_t bits_ = 0;  // pending bits between rows, first at the top
  uint32_t bitCount_ = 0;
  std::vector<uint8_t> padded_;
  std::vector<uint32_t> reference_;
  std::vector<uint32_t> coding_;
  // Room for the codes of one row, more than any row can need.
  std::vector<uint8_t> rowCodes_;
};

class FaxDecoder {
 public:
  // t4Options: bit 0 two-dimensional Group 3 rows may occur; the others are accepted as they come.
  FaxDecoder(FaxScheme scheme, uint32_t width, uint32_t t4Options, const uint8_t* data,
             size_t size);
  // Decodes the next row into (width + 7) / 8 bytes; false when the data is damaged or ends.
  bool DecodeRow(uint8_t* row, int blackBit);

 private:
  // The coded bits, most significant first, through a 64-bit window; past the end of the data
  // the bits read as zeros. Hot loops copy it into locals.
  struct BitReader {
    const uint8_t* data;
    size_t size;
    size_t nextByte = 0;
    uint64_t window = 0;
    uint32_t count = 0;  // valid bits in window

    void Refill();
    // Up to 56 bits ahead.
    uint32_t Peek(uint32_t n) {
      if (count < n) {
        Refill();
      }
      return static_cast<uint32_t>(window >> (64 - n));
    }
    // Only after a Peek of at least n bits.
    void Skip(uint32_t n) {
      window <<= n;
      count -= n;
    }
    uint64_t Consumed() const { return uint64_t{nextByte} * 8 - count; }
    bool Overrun() const { return Consumed() > uint64_t{size} * 8; }
  };

  bool DecodeOneDimensional();
  bool DecodeTwoDimensional();
  void FillRow(uint8_t* row, int blackBit);

  FaxScheme scheme_;
  uint32_t width_;
  uint32_t t4Options_;
  BitReader reader_;
  bool firstRow_ = true;
  const FaxTables* tables_ = nullptr;
  // Changing elements of the row above (followed by three copies of the width) and of the row
  // being decoded, at most capacity_ of them.
  uint32_t capacity_;
  std::vector<uint32_t> referenceStore_;
  std::vector<uint32_t> codingStore_;
  uint32_t* reference_ = nullptr;
  uint32_t* coding_ = nullptr;
  uint32_t changes_ = 0;
};

}  // namespace vlm::imaging
