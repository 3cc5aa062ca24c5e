#include "imaging/packbits.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vlm::imaging {

namespace {

// The first k from `from` on where bytes k and k + 1 are equal (size - 1 when there is none):
// every position before it starts no run, so literal stretches are crossed eight bytes a step.
size_t NextPair(const uint8_t* row, size_t from, size_t size) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  size_t k = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; k + 9 <= size; k += 8) {
      uint64_t a;
      uint64_t b;
      std::memcpy(&a, row + k, 8);
      std::memcpy(&b, row + k + 1, 8);
      const uint64_t x = a ^ b;
      // A byte of x is zero where a pair starts; the lowest flagged byte is always a true one.
      const uint64_t zero = (x - kOnes) & ~x & kHighs;
      if (zero != 0) {
        return k + static_cast<size_t>(__builtin_ctzll(zero) >> 3);
      }
    }
  }
  for (; k + 1 < size; ++k) {
    if (row[k] == row[k + 1]) {
      return k;
    }
  }
  return size - 1 > from ? size - 1 : from;
}

}  // namespace

void PackBitsEncodeRow(const uint8_t* row, size_t size, std::vector<uint8_t>& out) {
  // Room for the worst case, one count byte for every 128 literals, written through a pointer;
  // the vector is cut to what was written at the end.
  const size_t start = out.size();
  out.resize(start + size + (size + 127) / 128);
  uint8_t* o = out.data() + start;
  size_t i = 0;
  size_t literalStart = 0;
  auto flushLiterals = [&](size_t end) {
    while (literalStart < end) {
      const size_t n = end - literalStart < 128 ? end - literalStart : 128;
      *o++ = static_cast<uint8_t>(n - 1);
      std::memcpy(o, row + literalStart, n);
      o += n;
      literalStart += n;
    }
  };
  while (i < size) {
    const uint8_t value = row[i];
    const size_t limit = size - i < 128 ? size - i : 128;
    size_t run = 1;
    if constexpr (std::endian::native == std::endian::little) {
      // Long runs (white paper) are measured eight bytes at a time.
      const uint64_t pattern = value * 0x0101010101010101ull;
      while (run + 8 <= limit) {
        uint64_t word;
        std::memcpy(&word, row + i + run, 8);
        word ^= pattern;
        if (word != 0) {
          run += static_cast<size_t>(__builtin_ctzll(word) >> 3);
          break;
        }
        run += 8;
      }
    }
    while (run < limit && row[i + run] == value) {
      ++run;
    }
    // A run of two only pays when it does not split a literal sequence.
    if (run >= 3 || (run == 2 && literalStart == i)) {
      flushLiterals(i);
      *o++ = static_cast<uint8_t>(257 - run);
      *o++ = value;
      i += run;
      literalStart = i;
    } else if (run == 2) {
      i += 2;
    } else {
      i = NextPair(row, i + 1, size);
    }
  }
  flushLiterals(size);
  out.resize(static_cast<size_t>(o - out.data()));
}

namespace {

// Packets move in 16-byte blocks, up to 15 bytes past their end, which the next packet
// overwrites: far cheaper than a general copy for packets of at most 128 bytes. Explicit
// blocks keep the compiler from turning the loops back into such a copy.
inline void CopyBlocks(uint8_t* to, const uint8_t* from, size_t size) {
  for (size_t k = 0; k < size; k += 16) {
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k)));
#else
    std::memcpy(to + k, from + k, 16);
#endif
  }
}

inline void FillBlocks(uint8_t* to, uint8_t value, size_t size) {
#if defined(__SSE2__)
  const __m128i block = _mm_set1_epi8(static_cast<char>(value));
  for (size_t k = 0; k < size; k += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), block);
  }
#else
  for (size_t k = 0; k < size; k += 16) {
    std::memset(to + k, value, 16);
  }
#endif
}

inline size_t RoundedUp(size_t size) {
  return (size + 15) & ~size_t{15};
}

}  // namespace

PackBitsDecodeResult PackBitsDecode(const uint8_t* data, size_t size, uint8_t* out,
                                    size_t outSize) {
  size_t in = 0;
  size_t pos = 0;
  while (pos < outSize && in < size) {
    const int n = static_cast<int8_t>(data[in++]);
    if (n >= 0) {
      const size_t want = static_cast<size_t>(n) + 1;
      if (size - in >= RoundedUp(want) && outSize - pos >= RoundedUp(want)) {
        CopyBlocks(out + pos, data + in, want);
        in += want;
        pos += want;
        continue;
      }
      const size_t available = want <= size - in ? want : size - in;
      const size_t count = available <= outSize - pos ? available : outSize - pos;
      std::memcpy(out + pos, data + in, count);
      in += available;
      pos += count;
    } else if (n != -128) {
      if (in >= size) {
        break;
      }
      const uint8_t value = data[in++];
      const size_t want = static_cast<size_t>(1 - n);
      if (outSize - pos >= RoundedUp(want)) {
        FillBlocks(out + pos, value, want);
        pos += want;
        continue;
      }
      const size_t count = want <= outSize - pos ? want : outSize - pos;
      std::memset(out + pos, value, count);
      pos += count;
    }
  }
  return {pos, in};
}

}  // namespace vlm::imaging
