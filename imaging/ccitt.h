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
  void PutBits(uint32_t code, uint32_t length);
  void PutRun(uint32_t run, int black);
  void FlushToByte();

  FaxScheme scheme_;
  uint32_t width_;
  uint8_t flip_;
  std::vector<uint8_t>& out_;
  uint64_t bits_ = 0;
  uint32_t bitCount_ = 0;
  std::vector<uint8_t> padded_;
  std::vector<uint32_t> reference_;
  std::vector<uint32_t> coding_;
};

class FaxDecoder {
 public:
  // t4Options: bit 0 two-dimensional Group 3 rows may occur; the others are accepted as they come.
  FaxDecoder(FaxScheme scheme, uint32_t width, uint32_t t4Options, const uint8_t* data,
             size_t size);
  // Decodes the next row into (width + 7) / 8 bytes; false when the data is damaged or ends.
  bool DecodeRow(uint8_t* row, int blackBit);

 private:
  bool DecodeOneDimensional();
  bool DecodeTwoDimensional();
  bool ReadRun(int black, uint32_t& run);
  // Up to 25 bits ahead; past the end of the data the bits read as zeros.
  uint32_t Peek(uint32_t n) {
    if (windowBits_ < n) {
      Refill();
    }
    return static_cast<uint32_t>(window_ >> (64 - n));
  }
  // Only after a Peek of at least n bits.
  void Skip(uint32_t n) {
    window_ <<= n;
    windowBits_ -= n;
  }
  void Refill();
  uint64_t Consumed() const { return uint64_t{nextByte_} * 8 - windowBits_; }
  bool Overrun() const { return Consumed() > uint64_t{size_} * 8; }

  FaxScheme scheme_;
  uint32_t width_;
  uint32_t t4Options_;
  const uint8_t* data_;
  size_t size_;
  uint64_t window_ = 0;  // the next bits, most significant first
  uint32_t windowBits_ = 0;
  size_t nextByte_ = 0;
  bool firstRow_ = true;
  const FaxTables* tables_ = nullptr;
  std::vector<uint32_t> reference_;
  std::vector<uint32_t> coding_;
};

}  // namespace vlm::imaging
