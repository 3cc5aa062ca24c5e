// The entropy coding of JPEG blocks: Huffman tables, the bit writer and the bit reader, whose
// block coders are built once plain and once for processors with BMI2 (jpeg_kernels.h), where
// variable shifts take one instruction. Everything here is inlined into those builds, so that
// no shared copy is made for one target and run on the other. Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#define VLM_ENTROPY_INLINE [[gnu::always_inline]] inline
#define VLM_ENTROPY_LAMBDA __attribute__((always_inline))

namespace vlm::imaging::jpeg {

// Zig-zag position -> position in the transposed block the inverse transform starts from, so
// that dequantisation stays a straight multiply and the second pass lands rows in order.
struct TransposedOrder {
  uint8_t index[64 + 16];
  constexpr TransposedOrder() : index() {
    constexpr uint8_t natural[64] = {
        0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    for (int z = 0; z < 64; ++z) {
      index[z] = static_cast<uint8_t>((natural[z] % 8) * 8 + natural[z] / 8);
    }
    for (int z = 64; z < 80; ++z) {
      index[z] = 63;
    }
  }
};
inline constexpr TransposedOrder kOrder;

inline constexpr int kLookBits = 10;

struct HuffmanTable {
  bool defined = false;
  uint16_t lookup[1 << kLookBits];  // (length << 8) | symbol for short enough codes, else 0
  // A short code and the value bits behind it, decoded in one lookup: the value << 16, the
  // run of zeros before it << 8 (AC tables) and the length of both; 0 when the pair does not
  // fit in the lookahead bits (or, in AC tables, the symbol ends the block or skips 16).
  uint32_t fast[1 << kLookBits];
  int32_t maxCode[17];  // largest code of each length, -1 when there is none
  int32_t valueOffset[17];
  uint8_t symbols[256];
};

// Reads entropy-coded bits, removing stuffed zeros. At a marker or the end of the data it
// supplies zero bits and counts them, so that a decode that ran past its data is detected.
class BitReader {
 public:
  VLM_ENTROPY_INLINE void Start(const uint8_t* p, const uint8_t* end) {
    p_ = p;
    end_ = end;
    buffer_ = 0;
    bits_ = 0;
    padBits_ = 0;
    stopped_ = false;
  }

  VLM_ENTROPY_INLINE const uint8_t* Position() const { return p_; }
  VLM_ENTROPY_INLINE bool Overran() const { return padBits_ > bits_; }

  VLM_ENTROPY_INLINE void Fill() {
    if (!stopped_ && bits_ <= 56 && end_ - p_ >= 8) {
      // Whole bytes at once while none of them is 0xFF (stuffing or a marker).
      uint64_t word;
      std::memcpy(&word, p_, 8);
      if ((((~word) - 0x0101010101010101ull) & word & 0x8080808080808080ull) == 0) {
        word = __builtin_bswap64(word);
        const int bytes = (64 - bits_) >> 3;
        buffer_ |= (word & (~uint64_t{0} << (64 - 8 * bytes))) >> bits_;
        bits_ += 8 * bytes;
        p_ += bytes;
        return;
      }
    }
    while (bits_ <= 56) {
      uint64_t byte = 0;
      if (!stopped_ && p_ < end_) {
        byte = *p_;
        if (byte == 0xFF) {
          if (p_ + 1 < end_ && p_[1] == 0x00) {
            p_ += 2;
          } else {
            stopped_ = true;
            byte = 0;
            padBits_ += 8;
          }
        } else {
          ++p_;
        }
      } else {
        stopped_ = true;
        padBits_ += 8;
      }
      buffer_ |= byte << (56 - bits_);
      bits_ += 8;
    }
  }

  VLM_ENTROPY_INLINE void Ensure(int n) {
    if (bits_ < n) {
      Fill();
    }
  }

  VLM_ENTROPY_INLINE uint32_t Bits(int n) {  // n in 1..16, after Ensure
    const uint32_t v = static_cast<uint32_t>(buffer_ >> (64 - n));
    buffer_ <<= n;
    bits_ -= n;
    return v;
  }

  VLM_ENTROPY_INLINE void Skip(int n) {
    buffer_ <<= n;
    bits_ -= n;
  }

  VLM_ENTROPY_INLINE int Bit() {
    Ensure(1);
    return static_cast<int>(Bits(1));
  }

  // A value of `size` bits in the JPEG sign convention.
  VLM_ENTROPY_INLINE int Extend(int size) {
    if (size == 0) {
      return 0;
    }
    Ensure(size);
    const int v = static_cast<int>(Bits(size));
    return v < (1 << (size - 1)) ? v - (1 << size) + 1 : v;
  }

  VLM_ENTROPY_INLINE int Decode(const HuffmanTable& t, bool& corrupt) {
    Ensure(16);
    const uint32_t entry = t.lookup[buffer_ >> (64 - kLookBits)];
    if (entry != 0) {
      Bits(static_cast<int>(entry >> 8));
      return static_cast<int>(entry & 0xFF);
    }
    for (int length = 10; length <= 16; ++length) {
      const int32_t code = static_cast<int32_t>(buffer_ >> (64 - length));
      if (code <= t.maxCode[length]) {
        Bits(length);
        return t.symbols[(t.valueOffset[length] + code) & 0xFF];
      }
    }
    corrupt = true;
    return 0;
  }

  // One block of a sequential scan: the DC difference added to the predictor, the AC values
  // stored at their places in the transposed layout (block zeroed by the caller). The reader's
  // state is kept in locals, where the compiler can hold it in registers. False when the block
  // has no AC value.
  VLM_ENTROPY_INLINE bool DecodeBlock(const HuffmanTable& dc, const HuffmanTable& ac,
                                      int& predictor, int16_t* block, bool& damaged) {
    uint64_t buffer = buffer_;
    int bits = bits_;
    bool corrupt = false;
    // After a fill there are at least 57 bits; a code and its value take at most 31.
    auto ensure = [&]() VLM_ENTROPY_LAMBDA {
      if (bits < 32) {
        buffer_ = buffer, bits_ = bits;
        Fill();
        buffer = buffer_, bits = bits_;
      }
    };
    // The symbol of a code longer than the lookahead, or 0 and corrupt.
    auto slowSymbol = [&](const HuffmanTable& t) VLM_ENTROPY_LAMBDA {
      for (int length = kLookBits + 1; length <= 16; ++length) {
        const int32_t code = static_cast<int32_t>(buffer >> (64 - length));
        if (code <= t.maxCode[length]) {
          buffer <<= length;
          bits -= length;
          return static_cast<int>(t.symbols[(t.valueOffset[length] + code) & 0xFF]);
        }
      }
      corrupt = true;
      return 0;
    };
    auto symbol = [&](const HuffmanTable& t, uint32_t look) VLM_ENTROPY_LAMBDA {
      const uint32_t entry = t.lookup[look];
      if (entry != 0) {
        buffer <<= entry >> 8;
        bits -= static_cast<int>(entry >> 8);
        return static_cast<int>(entry & 0xFF);
      }
      return slowSymbol(t);
    };
    auto value = [&](int size) VLM_ENTROPY_LAMBDA {
      const int v = static_cast<int>(buffer >> (64 - size));
      buffer <<= size;
      bits -= size;
      return v < (1 << (size - 1)) ? v - (1 << size) + 1 : v;
    };

    ensure();
    uint32_t look = static_cast<uint32_t>(buffer >> (64 - kLookBits));
    const uint32_t dcFast = dc.fast[look];
    if (dcFast != 0) {
      predictor += static_cast<int16_t>(dcFast >> 16);
      buffer <<= dcFast & 0xFF;
      bits -= static_cast<int>(dcFast & 0xFF);
    } else {
      const int size = symbol(dc, look) & 15;
      if (size != 0) {
        predictor += value(size);
      }
    }
    predictor = static_cast<int16_t>(predictor);
    block[0] = static_cast<int16_t>(predictor);

    bool any = false;
    for (int k = 1; k < 64; ++k) {
      ensure();
      look = static_cast<uint32_t>(buffer >> (64 - kLookBits));
      const uint32_t fast = ac.fast[look];
      if (fast != 0) {
        k += static_cast<int>((fast >> 8) & 0xFF);
        // kOrder has room for overshooting runs; such a block is damaged and flagged.
        corrupt |= k > 63;
        block[kOrder.index[k]] = static_cast<int16_t>(fast >> 16);
        buffer <<= fast & 0xFF;
        bits -= static_cast<int>(fast & 0xFF);
        any = true;
        continue;
      }
      const int rs = symbol(ac, look);
      const int r = rs >> 4;
      const int size = rs & 15;
      if (size != 0) {
        k += r;
        corrupt |= k > 63;
        block[kOrder.index[k]] = static_cast<int16_t>(value(size));
        any = true;
      } else if (r == 15) {
        k += 15;
      } else {
        break;
      }
    }
    buffer_ = buffer;
    bits_ = bits;
    damaged |= corrupt;
    return any;
  }

  // Moves to the restart marker with the expected number; false when it is not there.
  VLM_ENTROPY_INLINE bool Restart(int expected) {
    buffer_ = 0;
    bits_ = 0;
    padBits_ = 0;
    stopped_ = false;
    while (p_ + 1 < end_ && !(p_[0] == 0xFF && p_[1] != 0x00 && p_[1] != 0xFF)) {
      ++p_;
    }
    if (p_ + 1 >= end_ || p_[1] != 0xD0 + expected) {
      return false;
    }
    p_ += 2;
    return true;
  }

 private:
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint64_t buffer_ = 0;
  int bits_ = 0;
  int padBits_ = 0;
  bool stopped_ = false;
};

// ---- Writing

struct HuffmanCodes {
  uint16_t code[256];
  uint8_t size[256];
  uint32_t both[256];  // code << 8 | size
};

// Between the transform's layout (coefficient of row r, column c at c * 8 + r) and zig-zag
// order: the index of each zig-zag position, and for byte b of a 64-bit mask in the transform's
// layout, the same bits in zig-zag order.
struct ZigzagBits {
  uint8_t gather[64];
  uint64_t bits[8][256];
  constexpr ZigzagBits() : gather(), bits() {
    constexpr uint8_t natural[64] = {
        0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    int zigzagOf[64] = {};
    for (int z = 0; z < 64; ++z) {
      const int transposed = (natural[z] % 8) * 8 + natural[z] / 8;
      gather[z] = static_cast<uint8_t>(transposed);
      zigzagOf[transposed] = z;
    }
    for (int b = 0; b < 8; ++b) {
      for (int v = 0; v < 256; ++v) {
        for (int j = 0; j < 8; ++j) {
          if ((v >> j) & 1) {
            bits[b][v] |= uint64_t{1} << zigzagOf[8 * b + j];
          }
        }
      }
    }
  }
};
inline constexpr ZigzagBits kZigzagBits;

// Where coded bytes go and the bits not yet written out. The buffer has room for a block.
struct BitWriter {
  uint64_t acc = 0;
  int bits = 0;
  uint8_t* p = nullptr;
};

// Codes one quantised block (the transform's layout): its DC difference and AC runs.
VLM_ENTROPY_INLINE void WriteBlock(const int16_t* scaled, int& lastDc, const HuffmanCodes& dc,
                                   const HuffmanCodes& ac, BitWriter& writer) {
  // The non-zero coefficients as bits in the transform's layout, then moved to zig-zag order
  // a byte at a time; only those are then read.
  uint64_t transposedMask = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 4; ++i) {
    const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(scaled + 16 * i));
    const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(scaled + 16 * i + 8));
    const __m128i packed = _mm_packs_epi16(lo, hi);
    const unsigned isZero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(packed, zero)));
    transposedMask |= static_cast<uint64_t>(~isZero & 0xFFFFu) << (16 * i);
  }
#else
  for (int i = 0; i < 64; ++i) {
    transposedMask |= static_cast<uint64_t>(scaled[i] != 0) << i;
  }
#endif
  uint64_t mask = 0;
  for (int b = 0; b < 8; ++b) {
    mask |= kZigzagBits.bits[b][(transposedMask >> (8 * b)) & 0xFF];
  }
  mask &= ~uint64_t{1};

  // The writer's state in locals: stores through p could otherwise alias it and force it
  // through memory at every code.
  uint64_t acc = writer.acc;
  int accBits = writer.bits;
  uint8_t* p = writer.p;
  auto put = [&](uint32_t bits, int size) VLM_ENTROPY_LAMBDA {
    acc = (acc << size) | bits;
    accBits += size;
    if (accBits >= 32) {
      accBits -= 32;
      const uint32_t w = static_cast<uint32_t>(acc >> accBits);
      // A byte 0xFF in coded data is followed by a stuffed zero.
      if ((((~w) - 0x01010101u) & w & 0x80808080u) == 0) {
        const uint32_t be = __builtin_bswap32(w);
        std::memcpy(p, &be, 4);
        p += 4;
      } else {
        for (int shift = 24; shift >= 0; shift -= 8) {
          const uint8_t b = static_cast<uint8_t>(w >> shift);
          *p++ = b;
          if (b == 0xFF) {
            *p++ = 0;
          }
        }
      }
    }
  };
  const int diff = scaled[0] - lastDc;
  lastDc = scaled[0];
  {
    const int magnitude = diff < 0 ? -diff : diff;
    const int extra = diff < 0 ? diff - 1 : diff;
    const int nbits = magnitude ? 32 - __builtin_clz(static_cast<unsigned>(magnitude)) : 0;
    const uint32_t code = dc.both[nbits];
    put(((code >> 8) << nbits) | (static_cast<uint32_t>(extra) & ((1u << nbits) - 1)),
        static_cast<int>(code & 0xFF) + nbits);
  }

  int last = 0;
  while (mask != 0) {
    const int pos = __builtin_ctzll(mask);
    mask &= mask - 1;
    int run = pos - last - 1;
    last = pos;
    while (run >= 16) {
      put(ac.code[0xF0], ac.size[0xF0]);
      run -= 16;
    }
    int value = scaled[kZigzagBits.gather[pos]];
    // Eight-bit samples keep AC values within 10 bits; rounding must not step past them,
    // since the tables have no code for an 11-bit AC value.
    value = value > 1023 ? 1023 : (value < -1023 ? -1023 : value);
    const int sign = value >> 31;
    const int magnitude = (value ^ sign) - sign;
    const int extra = value + sign;
    const int nbits = 32 - __builtin_clz(static_cast<unsigned>(magnitude));
    const uint32_t code = ac.both[(run << 4) | nbits];
    put(((code >> 8) << nbits) | (static_cast<uint32_t>(extra) & ((1u << nbits) - 1)),
        static_cast<int>(code & 0xFF) + nbits);
  }
  if (last != 63) {
    put(ac.code[0], ac.size[0]);
  }
  writer.acc = acc;
  writer.bits = accBits;
  writer.p = p;
}

}  // namespace vlm::imaging::jpeg
