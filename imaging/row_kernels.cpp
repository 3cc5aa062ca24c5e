// The row loops are plain per-pixel loops that the compiler vectorises; the build for wider
// vector units is the same source compiled for that target.
#include "imaging/row_kernels.h"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vlm::imaging::detail {

namespace {

// Separate rows are declared not to overlap and a row worked on in place has a one-pointer form,
// so the vectorised loops need no run-time overlap check.
#define VLM_ROW_BODY [[gnu::always_inline]] inline

VLM_ROW_BODY void GreyBody(const uint8_t* __restrict from, uint8_t* __restrict to, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    const uint32_t weighted = 11u * from[3 * i] + 59u * from[3 * i + 1] + 30u * from[3 * i + 2];
    to[i] = static_cast<uint8_t>(weighted / 100);
  }
}

// Sums of three bytes fit 16 bits, which lets the vectoriser use twice the lanes of 32.
VLM_ROW_BODY void Threshold24Body(const uint8_t* __restrict from, uint8_t* __restrict to,
                                  size_t pixels, uint16_t limit) {
  for (size_t i = 0; i < pixels; ++i) {
    const uint16_t sum = static_cast<uint16_t>(from[3 * i] + from[3 * i + 1] + from[3 * i + 2]);
    const uint8_t value = sum > limit ? 255 : 0;
    to[3 * i] = value;
    to[3 * i + 1] = value;
    to[3 * i + 2] = value;
  }
}

VLM_ROW_BODY void Threshold24InPlace(uint8_t* row, size_t pixels, uint16_t limit) {
  for (size_t i = 0; i < pixels; ++i) {
    const uint16_t sum = static_cast<uint16_t>(row[3 * i] + row[3 * i + 1] + row[3 * i + 2]);
    const uint8_t value = sum > limit ? 255 : 0;
    row[3 * i] = value;
    row[3 * i + 1] = value;
    row[3 * i + 2] = value;
  }
}

VLM_ROW_BODY void Threshold8Body(const uint8_t* __restrict from, uint8_t* __restrict to,
                                 size_t bytes, uint8_t t) {
  for (size_t i = 0; i < bytes; ++i) {
    to[i] = from[i] < t ? 0 : 255;
  }
}

VLM_ROW_BODY void Threshold8InPlace(uint8_t* row, size_t bytes, uint8_t t) {
  for (size_t i = 0; i < bytes; ++i) {
    row[i] = row[i] < t ? 0 : 255;
  }
}

VLM_ROW_BODY void ComplementBody(const uint8_t* __restrict from, uint8_t* __restrict to,
                                 size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    to[i] = static_cast<uint8_t>(~from[i]);
  }
}

VLM_ROW_BODY void ComplementInPlace(uint8_t* row, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    row[i] = static_cast<uint8_t>(~row[i]);
  }
}

VLM_ROW_BODY void Threshold24(const uint8_t* from, uint8_t* to, size_t pixels, uint16_t limit) {
  if (from == to) {
    Threshold24InPlace(to, pixels, limit);
  } else {
    Threshold24Body(from, to, pixels, limit);
  }
}

VLM_ROW_BODY void Threshold8(const uint8_t* from, uint8_t* to, size_t bytes, uint8_t t) {
  if (from == to) {
    Threshold8InPlace(to, bytes, t);
  } else {
    Threshold8Body(from, to, bytes, t);
  }
}

VLM_ROW_BODY void Complement(const uint8_t* from, uint8_t* to, size_t bytes) {
  if (from == to) {
    ComplementInPlace(to, bytes);
  } else {
    ComplementBody(from, to, bytes);
  }
}

VLM_ROW_BODY void Reverse8Body(const uint8_t* __restrict from, uint8_t* __restrict to,
                               size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    to[i] = from[pixels - 1 - i];
  }
}

VLM_ROW_BODY void Reverse24Body(const uint8_t* __restrict from, uint8_t* __restrict to,
                                size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* pixel = from + 3 * (pixels - 1 - i);
    to[3 * i] = pixel[0];
    to[3 * i + 1] = pixel[1];
    to[3 * i + 2] = pixel[2];
  }
}

VLM_ROW_BODY void Transpose24Body(const uint8_t* __restrict in, size_t inStride,
                                  uint8_t* __restrict out, size_t outStride, size_t rows,
                                  size_t columns) {
  // Pixels are moved as four bytes; the spare byte is overwritten by the next pixel or lands
  // behind the row.
  for (size_t r = 0; r < rows; ++r) {
    for (size_t k = 0; k < columns; ++k) {
      std::memcpy(out + k * outStride + 3 * r, in + r * inStride + 3 * k, 4);
    }
  }
}

constexpr std::array<uint8_t, 256> kReversedBits = [] {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    for (int b = 0; b < 8; ++b) {
      if (i & (1 << b)) {
        table[i] |= static_cast<uint8_t>(0x80 >> b);
      }
    }
  }
  return table;
}();

VLM_ROW_BODY void ReverseBitsBody(const uint8_t* __restrict from, uint8_t* __restrict to,
                                  size_t bytes) {
  size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {  // eight bytes at a time: their bits, then their order
    uint64_t x;
    std::memcpy(&x, from + bytes - 8 - i, 8);
    x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
    x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
    x = __builtin_bswap64(x);
    std::memcpy(to + i, &x, 8);
  }
  for (; i < bytes; ++i) {
    to[i] = kReversedBits[from[bytes - 1 - i]];
  }
}

// One step of the bit-matrix transposition: in each pair of `kSpan` x `kSpan` blocks across
// the diagonal, the blocks trade places. Word k pairs with word k + kSpan, so for spans of two
// and more neighbouring words form vectors.
template <uint32_t kSpan, uint64_t kMask>
VLM_ROW_BODY void SwapBitBlocks(uint64_t* __restrict a) {
  for (uint32_t base = 0; base < 64; base += 2 * kSpan) {
    for (uint32_t i = 0; i < kSpan; ++i) {
      uint64_t& low = a[base + i];
      uint64_t& high = a[base + i + kSpan];
      const uint64_t t = (low ^ (high >> kSpan)) & kMask;
      low ^= t;
      high ^= t << kSpan;
    }
  }
}

VLM_ROW_BODY void TransposeBits64Body(uint64_t* a) {
  SwapBitBlocks<32, 0x00000000FFFFFFFFull>(a);
  SwapBitBlocks<16, 0x0000FFFF0000FFFFull>(a);
  SwapBitBlocks<8, 0x00FF00FF00FF00FFull>(a);
  SwapBitBlocks<4, 0x0F0F0F0F0F0F0F0Full>(a);
  SwapBitBlocks<2, 0x3333333333333333ull>(a);
  SwapBitBlocks<1, 0x5555555555555555ull>(a);
}

#undef VLM_ROW_BODY

#if defined(__x86_64__) || defined(__i386__)
// Five pixels at a time through one byte shuffle: a 16-byte load holds them with a byte to
// spare, and each 16-byte store is overlapped by the next one (the last stores are plain).
[[gnu::target("ssse3")]] void Reverse24Shuffle(const uint8_t* __restrict from,
                                               uint8_t* __restrict to, size_t pixels) {
  const __m128i order = _mm_setr_epi8(12, 13, 14, 9, 10, 11, 6, 7, 8, 3, 4, 5, 0, 1, 2, -1);
  size_t i = 0;
  if (pixels >= 7) {
    // Output pixel 0 first: its source is the row's last pixel, which a 16-byte load from
    // five pixels before the end would overrun.
    Reverse24Body(from + 3 * (pixels - 1), to, 1);
    for (i = 1; i + 6 <= pixels; i += 5) {
      const __m128i in =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 3 * (pixels - 5 - i)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 3 * i), _mm_shuffle_epi8(in, order));
    }
  }
  Reverse24Body(from, to + 3 * i, pixels - i);
}

// Sixteen bytes at a time: the bits of each byte reversed by two nibble look-ups, and the
// order of the bytes by one more shuffle.
[[gnu::target("ssse3")]] void ReverseBitsShuffle(const uint8_t* __restrict from,
                                                 uint8_t* __restrict to, size_t bytes) {
  const __m128i nibbles =
      _mm_setr_epi8(0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF);
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m128i order = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + bytes - 16 - i));
    const __m128i high = _mm_shuffle_epi8(nibbles, _mm_and_si128(in, low));
    const __m128i rest = _mm_shuffle_epi8(nibbles, _mm_and_si128(_mm_srli_epi16(in, 4), low));
    const __m128i reversed = _mm_or_si128(_mm_slli_epi16(high, 4), rest);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_shuffle_epi8(reversed, order));
  }
  ReverseBitsBody(from, to + i, bytes - i);
}

[[gnu::target("avx2,bmi2")]] void PickBitsExtract(const uint8_t* from, const uint32_t* offsets,
                                                  const uint64_t* masks, uint8_t* to,
                                                  size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    uint64_t word;
    std::memcpy(&word, from + offsets[i], 8);
    to[i] = static_cast<uint8_t>(_pext_u64(__builtin_bswap64(word), masks[i]));
  }
}

// The bit-matrix transposition with the 64 words in sixteen registers of four. Spans of 32 to 4
// pair whole registers; spans of 2 and 1 pair words within one register, brought side by side
// by a permutation.
template <int kSpan>
[[gnu::target("avx2"), gnu::always_inline]] inline void SwapRegisters(__m256i& low, __m256i& high,
                                                                      __m256i mask) {
  const __m256i t = _mm256_and_si256(_mm256_xor_si256(low, _mm256_srli_epi64(high, kSpan)), mask);
  low = _mm256_xor_si256(low, t);
  high = _mm256_xor_si256(high, _mm256_slli_epi64(t, kSpan));
}

[[gnu::target("avx2")]] void TransposeBits64Wide(uint64_t* a) {
  __m256i v[16];
  for (int i = 0; i < 16; ++i) {
    v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * i));
  }
  const __m256i mask32 = _mm256_set1_epi64x(0x00000000FFFFFFFFll);
  for (int i = 0; i < 8; ++i) {
    SwapRegisters<32>(v[i], v[i + 8], mask32);
  }
  const __m256i mask16 = _mm256_set1_epi64x(0x0000FFFF0000FFFFll);
  for (int i : {0, 1, 2, 3, 8, 9, 10, 11}) {
    SwapRegisters<16>(v[i], v[i + 4], mask16);
  }
  const __m256i mask8 = _mm256_set1_epi64x(0x00FF00FF00FF00FFll);
  for (int i : {0, 1, 4, 5, 8, 9, 12, 13}) {
    SwapRegisters<8>(v[i], v[i + 2], mask8);
  }
  const __m256i mask4 = _mm256_set1_epi64x(0x0F0F0F0F0F0F0F0Fll);
  for (int i = 0; i < 16; i += 2) {
    SwapRegisters<4>(v[i], v[i + 1], mask4);
  }
  // Words 0 and 1 of each register with words 2 and 3, then word 0 with 1 and 2 with 3.
  const __m256i mask2 = _mm256_setr_epi64x(0x3333333333333333ll, 0x3333333333333333ll, 0, 0);
  const __m256i mask1 = _mm256_setr_epi64x(0x5555555555555555ll, 0, 0x5555555555555555ll, 0);
  for (int i = 0; i < 16; ++i) {
    __m256i x = v[i];
    __m256i t = _mm256_and_si256(
        _mm256_xor_si256(x, _mm256_srli_epi64(_mm256_permute4x64_epi64(x, 0x4E), 2)), mask2);
    x = _mm256_xor_si256(
        x, _mm256_xor_si256(t, _mm256_permute4x64_epi64(_mm256_slli_epi64(t, 2), 0x4E)));
    t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(_mm256_shuffle_epi32(x, 0x4E), 1)),
                         mask1);
    x = _mm256_xor_si256(x,
                         _mm256_xor_si256(t, _mm256_shuffle_epi32(_mm256_slli_epi64(t, 1), 0x4E)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 4 * i), x);
  }
}

// Four rows of four pixels at a time: each row widened to four-byte lanes, the lanes
// transposed, and the columns narrowed back. A 16-byte store spills four bytes past its
// twelve, which the next block of the row (or the rows after the blocks) overwrites, or which
// land in the spare bytes.
[[gnu::target("ssse3")]] void Transpose24Shuffle(const uint8_t* __restrict in, size_t inStride,
                                                 uint8_t* __restrict out, size_t outStride,
                                                 size_t rows, size_t columns) {
  const __m128i widen = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i narrow = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const size_t rows4 = rows & ~size_t{3};
  const size_t columns4 = columns & ~size_t{3};
  for (size_t r = 0; r < rows4; r += 4) {
    const uint8_t* from = in + r * inStride;
    for (size_t k = 0; k < columns4; k += 4) {
      const uint8_t* block = from + 3 * k;
      const __m128i a0 =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), widen);
      const __m128i a1 = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + inStride)), widen);
      const __m128i a2 = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 2 * inStride)), widen);
      const __m128i a3 = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 3 * inStride)), widen);
      const __m128i t0 = _mm_unpacklo_epi32(a0, a1);
      const __m128i t1 = _mm_unpacklo_epi32(a2, a3);
      const __m128i t2 = _mm_unpackhi_epi32(a0, a1);
      const __m128i t3 = _mm_unpackhi_epi32(a2, a3);
      uint8_t* to = out + k * outStride + 3 * r;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                       _mm_shuffle_epi8(_mm_unpacklo_epi64(t0, t1), narrow));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + outStride),
                       _mm_shuffle_epi8(_mm_unpackhi_epi64(t0, t1), narrow));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * outStride),
                       _mm_shuffle_epi8(_mm_unpacklo_epi64(t2, t3), narrow));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 3 * outStride),
                       _mm_shuffle_epi8(_mm_unpackhi_epi64(t2, t3), narrow));
    }
    // The columns past the last whole block, for these four rows.
    Transpose24Body(from + 3 * columns4, inStride, out + columns4 * outStride + 3 * r, outStride, 4,
                    columns - columns4);
  }
  Transpose24Body(in + rows4 * inStride, inStride, out + 3 * rows4, outStride, rows - rows4,
                  columns);
}
#endif

// The same bodies once per target, each a set of entry points in its own namespace.
#define VLM_ROW_KERNELS_FOR(name, reverse24, transpose24, reverseBits, pickBits, transposeBits64,  \
                            ...)                                                                   \
  namespace name {                                                                                 \
  __VA_ARGS__ void Grey24(const uint8_t* from, uint8_t* to, size_t pixels) {                       \
    GreyBody(from, to, pixels);                                                                    \
  }                                                                                                \
  __VA_ARGS__ void Threshold24Row(const uint8_t* from, uint8_t* to, size_t pixels,                 \
                                  uint16_t limit) {                                                \
    Threshold24(from, to, pixels, limit);                                                          \
  }                                                                                                \
  __VA_ARGS__ void Threshold8Row(const uint8_t* from, uint8_t* to, size_t bytes, uint8_t t) {      \
    Threshold8(from, to, bytes, t);                                                                \
  }                                                                                                \
  __VA_ARGS__ void ComplementBytes(const uint8_t* from, uint8_t* to, size_t bytes) {               \
    Complement(from, to, bytes);                                                                   \
  }                                                                                                \
  __VA_ARGS__ void Reverse8(const uint8_t* from, uint8_t* to, size_t pixels) {                     \
    Reverse8Body(from, to, pixels);                                                                \
  }                                                                                                \
  __VA_ARGS__ void Reverse24(const uint8_t* from, uint8_t* to, size_t pixels) {                    \
    reverse24(from, to, pixels);                                                                   \
  }                                                                                                \
  __VA_ARGS__ void Transpose24(const uint8_t* in, size_t inStride, uint8_t* out, size_t outStride, \
                               size_t rows, size_t columns) {                                      \
    transpose24(in, inStride, out, outStride, rows, columns);                                      \
  }                                                                                                \
  __VA_ARGS__ void ReverseBits(const uint8_t* from, uint8_t* to, size_t bytes) {                   \
    reverseBits(from, to, bytes);                                                                  \
  }                                                                                                \
  constexpr auto PickBits = pickBits;                                                              \
  __VA_ARGS__ void TransposeBits64(uint64_t* words) {                                              \
    transposeBits64(words);                                                                        \
  }                                                                                                \
  constexpr RowKernels kKernels{Grey24,   Threshold24Row, Threshold8Row, ComplementBytes,          \
                                Reverse8, Reverse24,      Transpose24,   ReverseBits,              \
                                PickBits, TransposeBits64};                                        \
  }

VLM_ROW_KERNELS_FOR(plain, Reverse24Body, Transpose24Body, ReverseBitsBody, nullptr,
                    TransposeBits64Body)
#if defined(__x86_64__) || defined(__i386__)
#define VLM_HAS_X86_BUILDS 1
// SSSE3 brings the byte shuffles that three-byte pixels need; AVX2 doubles the width, and its
// processors bring the bit extraction that picks 1-bit pixels.
VLM_ROW_KERNELS_FOR(ssse3, Reverse24Shuffle, Transpose24Shuffle, ReverseBitsShuffle, nullptr,
                    TransposeBits64Body, [[gnu::target("ssse3")]])
VLM_ROW_KERNELS_FOR(avx2, Reverse24Shuffle, Transpose24Shuffle, ReverseBitsShuffle, PickBitsExtract,
                    TransposeBits64Wide, [[gnu::target("avx2")]])
#endif

#undef VLM_ROW_KERNELS_FOR

const RowKernels* KernelsFor(RowCode code) {
  switch (code) {
    case RowCode::kPlain:
      return &plain::kKernels;
#ifdef VLM_HAS_X86_BUILDS
    case RowCode::kSsse3:
      return __builtin_cpu_supports("ssse3") ? &ssse3::kKernels : nullptr;
    case RowCode::kAvx2:
      // Every processor with AVX2 also has the bit-extract instructions, but check.
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") ? &avx2::kKernels
                                                                              : nullptr;
#else
    case RowCode::kSsse3:
    case RowCode::kAvx2:
      return nullptr;
#endif
  }
  return nullptr;
}

// Widest first.
constexpr RowCode kEveryCode[] = {RowCode::kAvx2, RowCode::kSsse3, RowCode::kPlain};

std::atomic<const RowKernels*>& Active() {
  static std::atomic<const RowKernels*> active{[] {
    for (RowCode code : kEveryCode) {
      if (const RowKernels* kernels = KernelsFor(code)) {
        return kernels;
      }
    }
    return &plain::kKernels;
  }()};
  return active;
}

}  // namespace

bool RowCodeAvailable(RowCode code) {
  return KernelsFor(code) != nullptr;
}

bool UseRowCode(RowCode code) {
  const RowKernels* kernels = KernelsFor(code);
  if (kernels == nullptr) {
    return false;
  }
  Active().store(kernels, std::memory_order_relaxed);
  return true;
}

RowCode ActiveRowCode() {
  const RowKernels* active = Active().load(std::memory_order_relaxed);
  for (RowCode code : kEveryCode) {
    if (KernelsFor(code) == active) {
      return code;
    }
  }
  return RowCode::kPlain;
}

const RowKernels& ActiveRowKernels() {
  return *Active().load(std::memory_order_relaxed);
}

}  // namespace vlm::imaging::detail
