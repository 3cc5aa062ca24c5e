#include "imaging/packbits.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vlm::imaging {

void PackBitsEncodeRow(const uint8_t* row, size_t size, std::vector<uint8_t>& out) {
  size_t i = 0;
  size_t literalStart = 0;
  auto flushLiterals = [&](size_t end) {
    while (literalStart < end) {
      const size_t n = end - literalStart < 128 ? end - literalStart : 128;
      out.push_back(static_cast<uint8_t>(n - 1));
      out.insert(out.end(), row + literalStart, row + literalStart + n);
      literalStart += n;
    }
  };
  while (i < size) {
    size_t run = 1;
    while (i + run < size && row[i + run] == row[i] && run < 128) {
      ++run;
    }
    // A run of two only pays when it does not split a literal sequence.
    if (run >= 3 || (run == 2 && literalStart == i)) {
      flushLiterals(i);
      out.push_back(static_cast<uint8_t>(257 - run));
      out.push_back(row[i]);
      i += run;
      literalStart = i;
    } else {
      i += run;
    }
  }
  flushLiterals(size);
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
