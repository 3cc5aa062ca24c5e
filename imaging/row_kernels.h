// The inner row loops of the pixel operations. Each comes in a plain build for the baseline
// instruction set and, on x86, in SSSE3 and AVX2 builds; the widest one the processor supports
// runs unless a caller narrows the choice. Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlm::imaging::detail {

enum class RowCode { kPlain, kSsse3, kAvx2 };

// Whether this processor (and this build) can run the given code.
bool RowCodeAvailable(RowCode code);
// Selects the code the row loops run; false, and no change, when it is not available.
bool UseRowCode(RowCode code);
RowCode ActiveRowCode();

// The loops of one build. In each, `from` == `to` works in place; otherwise the two rows must
// not overlap.
struct RowKernels {
  // Each 24-bit pixel (blue, green, red) to its grey value (59 G + 30 R + 11 B) / 100.
  void (*grey24)(const uint8_t* from, uint8_t* to, size_t pixels);
  // Each 24-bit pixel to white when blue + green + red > limit, else black.
  void (*threshold24)(const uint8_t* from, uint8_t* to, size_t pixels, uint16_t limit);
  // Each byte to 0 below t and 255 from t up.
  void (*threshold8)(const uint8_t* from, uint8_t* to, size_t bytes, uint8_t t);
  // Each byte to its complement.
  void (*complement)(const uint8_t* from, uint8_t* to, size_t bytes);
  // The pixels of a row in reverse order, 8 or 24 bits each; the rows must not overlap.
  void (*reverse8)(const uint8_t* from, uint8_t* to, size_t pixels);
  void (*reverse24)(const uint8_t* from, uint8_t* to, size_t pixels);
  // A block of 24-bit pixels transposed: pixel k of row r of `in` becomes pixel r of row k of
  // `out`. Each row of both has four bytes to spare behind its pixels, which may be read or
  // overwritten.
  void (*transpose24)(const uint8_t* in, size_t inStride, uint8_t* out, size_t outStride,
                      size_t rows, size_t columns);
  // A row of 1-bit pixels in reverse order, whole bytes: byte i of `to` is byte bytes - 1 - i
  // of `from` with its bits reversed; the rows must not overlap.
  void (*reverseBits)(const uint8_t* from, uint8_t* to, size_t bytes);
  // Eight 1-bit pixels picked into each byte of `to`: byte i takes, first pixel into the top
  // bit, the bits that `masks[i]` sets in the eight bytes from `from + offsets[i]` read as a
  // big-endian word. Each mask sets eight bits. Only in builds with a bit-extract instruction;
  // null in the others.
  void (*pickBits)(const uint8_t* from, const uint32_t* offsets, const uint64_t* masks, uint8_t* to,
                   size_t bytes);
  // A 64 x 64 bit matrix transposed in place: row r is word r, column 0 its top bit.
  void (*transposeBits64)(uint64_t* words);
};

// The loops of the selected build; an operation fetches them once for all its rows.
const RowKernels& ActiveRowKernels();

}  // namespace vlm::imaging::detail
