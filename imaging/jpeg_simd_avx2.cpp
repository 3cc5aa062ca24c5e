// The AVX2 build of the JPEG kernels. The DCTs do the plain build's float operations in the
// same order, eight lanes at a time and without fused multiply-adds, so they round alike; the
// colour conversions use the plain fixed-point formulas with each constant above 32767 split
// so that pairs of 16-bit values multiply and add in one instruction. Only the functions
// marked for AVX2 use it, so nothing shared with the rest of the program is built for it.
#if defined(__x86_64__) || defined(__i386__)

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include <immintrin.h>

#include "imaging/jpeg_kernel_bodies.h"
#include "imaging/jpeg_kernels.h"

// Each function with this attribute may use AVX2, while the rest of the file keeps the program's
// baseline instruction set. These functions are only reached through kAvx2Kernels, which
// KernelsFor gives out only when the processor can run it.
#define VLM_AVX2 [[gnu::target("avx2")]]
// The Huffman wrappers also get BMI and BMI2, so the code generated in their bodies may use those
// bit instructions.
#define VLM_AVX2_BMI2 [[gnu::target("avx2,bmi,bmi2")]]
// Helpers are forced inline and carry the same target, because a function built for AVX2 can only
// be inlined into a caller built with at least that set.
#define VLM_AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline

namespace vlm::imaging::jpeg {
namespace {

// Transposes the 8x8 floats in r so that row i becomes column i. The unpacks interleave pairs of
// rows, and the shuffles gather four-element column pieces inside each 128-bit lane. The lane
// permutes then join the low lanes (columns 0-3) into r[0..3] and the high lanes (columns 4-7)
// into r[4..7].
VLM_AVX2_INLINE void Transpose(__m256* r) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// The plain ForwardDctColumns, one register per row.
VLM_AVX2_INLINE void ForwardPass(__m256* b) {
  // Each register holds one row, so adding across registers runs the one-dimensional transform
  // down all eight columns at once.
  const __m256 tmp0 = _mm256_add_ps(b[0], b[7]);
  const __m256 tmp7 = _mm256_sub_ps(b[0], b[7]);
  const __m256 tmp1 = _mm256_add_ps(b[1], b[6]);
  const __m256 tmp6 = _mm256_sub_ps(b[1], b[6]);
  const __m256 tmp2 = _mm256_add_ps(b[2], b[5]);
  const __m256 tmp5 = _mm256_sub_ps(b[2], b[5]);
  const __m256 tmp3 = _mm256_add_ps(b[3], b[4]);
  const __m256 tmp4 = _mm256_sub_ps(b[3], b[4]);

  const __m256 tmp10 = _mm256_add_ps(tmp0, tmp3);
  const __m256 tmp13 = _mm256_sub_ps(tmp0, tmp3);
  const __m256 tmp11 = _mm256_add_ps(tmp1, tmp2);
  const __m256 tmp12 = _mm256_sub_ps(tmp1, tmp2);
  // b can be overwritten from here on, since tmp0..tmp7 already hold every input still needed.
  b[0] = _mm256_add_ps(tmp10, tmp11);
  b[4] = _mm256_sub_ps(tmp10, tmp11);
  const __m256 z1 = _mm256_mul_ps(_mm256_add_ps(tmp12, tmp13), _mm256_set1_ps(0.707106781f));
  b[2] = _mm256_add_ps(tmp13, z1);
  b[6] = _mm256_sub_ps(tmp13, z1);

  const __m256 o10 = _mm256_add_ps(tmp4, tmp5);
  const __m256 o11 = _mm256_add_ps(tmp5, tmp6);
  const __m256 o12 = _mm256_add_ps(tmp6, tmp7);
  const __m256 z5 = _mm256_mul_ps(_mm256_sub_ps(o10, o12), _mm256_set1_ps(0.382683433f));
  const __m256 z2 = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.541196100f), o10), z5);
  const __m256 z4 = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(1.306562965f), o12), z5);
  const __m256 z3 = _mm256_mul_ps(o11, _mm256_set1_ps(0.707106781f));
  const __m256 z11 = _mm256_add_ps(tmp7, z3);
  const __m256 z13 = _mm256_sub_ps(tmp7, z3);
  b[5] = _mm256_add_ps(z13, z2);
  b[3] = _mm256_sub_ps(z13, z2);
  b[1] = _mm256_add_ps(z11, z4);
  b[7] = _mm256_sub_ps(z11, z4);
}

// The plain InverseDctColumns, one register per row.
VLM_AVX2_INLINE void InversePass(__m256* b) {
  // The even inputs b[0], b[2], b[4], b[6] give e0..e3 and the odd inputs give o4..o7. The outputs
  // are e plus or minus o, mirrored as rows (0,7), (1,6), (2,5) and (3,4).
  const __m256 tmp10 = _mm256_add_ps(b[0], b[4]);
  const __m256 tmp11 = _mm256_sub_ps(b[0], b[4]);
  const __m256 tmp13 = _mm256_add_ps(b[2], b[6]);
  const __m256 tmp12 =
      _mm256_sub_ps(_mm256_mul_ps(_mm256_sub_ps(b[2], b[6]), _mm256_set1_ps(1.414213562f)), tmp13);
  const __m256 e0 = _mm256_add_ps(tmp10, tmp13);
  const __m256 e3 = _mm256_sub_ps(tmp10, tmp13);
  const __m256 e1 = _mm256_add_ps(tmp11, tmp12);
  const __m256 e2 = _mm256_sub_ps(tmp11, tmp12);

  const __m256 z13 = _mm256_add_ps(b[5], b[3]);
  const __m256 z10 = _mm256_sub_ps(b[5], b[3]);
  const __m256 z11 = _mm256_add_ps(b[1], b[7]);
  const __m256 z12 = _mm256_sub_ps(b[1], b[7]);
  const __m256 o7 = _mm256_add_ps(z11, z13);
  const __m256 o11 = _mm256_mul_ps(_mm256_sub_ps(z11, z13), _mm256_set1_ps(1.414213562f));
  const __m256 z5 = _mm256_mul_ps(_mm256_add_ps(z10, z12), _mm256_set1_ps(1.847759065f));
  const __m256 o10 = _mm256_sub_ps(z5, _mm256_mul_ps(z12, _mm256_set1_ps(1.082392200f)));
  const __m256 o12 = _mm256_sub_ps(z5, _mm256_mul_ps(z10, _mm256_set1_ps(2.613125930f)));
  const __m256 o6 = _mm256_sub_ps(o12, o7);
  const __m256 o5 = _mm256_sub_ps(o11, o6);
  const __m256 o4 = _mm256_sub_ps(o10, o5);

  b[0] = _mm256_add_ps(e0, o7);
  b[7] = _mm256_sub_ps(e0, o7);
  b[1] = _mm256_add_ps(e1, o6);
  b[6] = _mm256_sub_ps(e1, o6);
  b[2] = _mm256_add_ps(e2, o5);
  b[5] = _mm256_sub_ps(e2, o5);
  b[3] = _mm256_add_ps(e3, o4);
  b[4] = _mm256_sub_ps(e3, o4);
}

// Loads eight 8-byte rows, level-shifts them by 128 to -128..127 as floats, runs the column pass,
// transposes and runs it again. b[r] then holds the transposed layout that the header describes.
// reciprocal is read with the same index as out, so it must be given in that layout too.
VLM_AVX2 void ForwardDct(const uint8_t* src, int stride, const float* reciprocal, int16_t* out) {
  __m256 b[8];
  const __m256 bias = _mm256_set1_ps(128.0f);
  for (int r = 0; r < 8; ++r) {
    // Only 8 bytes are read per row, so src needs 8 readable bytes at each stride step.
    const __m128i row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + r * stride));
    b[r] = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(row)), bias);
  }
  ForwardPass(b);
  Transpose(b);
  ForwardPass(b);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  // Two rows per step, so that one pack fills a 16-coefficient store.
  for (int r = 0; r < 8; r += 2) {
    __m256i q[2];
    for (int k = 0; k < 2; ++k) {
      const __m256 v = _mm256_mul_ps(b[r + k], _mm256_loadu_ps(reciprocal + 8 * (r + k)));
      // The and with -0.0 keeps only v's sign bit, and the or puts 0.5 under it. Truncation then
      // rounds half away from zero: 2.5 becomes 3.0 and then 3, -2.5 becomes -3.0 and then -3, and
      // 2.4 becomes 2.9 and then 2.
      const __m256 rounded = _mm256_add_ps(v, _mm256_or_ps(_mm256_and_ps(v, sign), half));
      q[k] = _mm256_cvttps_epi32(rounded);
    }
    // packs_epi32 saturates to int16 but works per lane, giving q0[0-3], q1[0-3], q0[4-7],
    // q1[4-7]. The 0xD8 permute (qwords 0, 2, 1, 3) puts all of row r before row r + 1.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(q[0], q[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * r), packed);
  }
}

// Widens each row of eight coefficients to floats and multiplies them by dequant in the same
// layout. It then runs the column pass, the transpose and the column pass again, and the level
// shift back by 128 follows below.
VLM_AVX2 void InverseDct(const int16_t* coefficients, const float* dequant, uint8_t* out,
                         size_t stride) {
  __m256 b[8];
  for (int r = 0; r < 8; ++r) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + 8 * r));
    b[r] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(c)),
                         _mm256_loadu_ps(dequant + 8 * r));
  }
  InversePass(b);
  Transpose(b);
  InversePass(b);
  // Below 0 the saturating packs clamp as the plain build does (truncation of a value above
  // -1 gives 0, and any lower value ends negative); above 255 the minimum does, before the
  // conversion could overflow.
  const __m256 bias = _mm256_set1_ps(128.5f);
  const __m256 top = _mm256_set1_ps(255.0f);
  __m256i v[8];
  for (int r = 0; r < 8; ++r) {
    // 128.5 is the level shift plus 0.5, so truncation rounds in-range values half up. For
    // example, 3.6 + 128.5 = 132.1 gives 132, and 3.4 gives 131.9 and then 131.
    v[r] = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_add_ps(b[r], bias), top));
  }
  // The packs and packus work inside each lane, so dword k of lane 0 holds the first four bytes of
  // row r + k and dword k of lane 1 holds its last four. This order reunites each row's halves,
  // with rows r and r + 1 in the low 128 bits and rows r + 2 and r + 3 in the high 128 bits.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int r = 0; r < 8; r += 4) {
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(v[r], v[r + 1]),
                                              _mm256_packs_epi32(v[r + 2], v[r + 3]));
    const __m256i rows = _mm256_permutevar8x32_epi32(bytes, order);
    const __m128i low = _mm256_castsi256_si128(rows);
    const __m128i high = _mm256_extracti128_si256(rows, 1);
    // Each row is written as 8 bytes, so out needs only 8 writable bytes at each stride step.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + r * stride), low);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (r + 1) * stride),
                     _mm_unpackhi_epi64(low, low));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (r + 2) * stride), high);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (r + 3) * stride),
                     _mm_unpackhi_epi64(high, high));
  }
}

// The 16-byte mask is read with an aligned load, so each table row must sit on a 16-byte boundary.
// It is repeated in both lanes because the byte shuffle works within each 128-bit lane.
VLM_AVX2_INLINE __m256i Mask(const int8_t* m) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(m)));
}

// Builds a 32-bit lane with a in its low 16 bits and b in its high 16 bits, so madd_epi16 gives a
// times the low word plus b times the high word. The uint16 cast keeps a negative a from setting
// b's bits.
VLM_AVX2_INLINE __m256i Pair(int16_t a, int16_t b) {
  return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(a)) |
                           (static_cast<int32_t>(b) << 16));
}

// (k . (cb, cr) + round) >> 16 for 16 pixels whose (cb, cr) pairs are in lo and hi.
// Pairs of 16-bit values without shuffles: (a, b) of the even pixels of two vectors, and of
// the odd ones, each pair in a 32-bit lane.
VLM_AVX2_INLINE __m256i EvenPairs(__m256i a, __m256i b) {
  // Pixel 2i of a and pixel 2i of b share lane i without any cross-lane move, so the pixel order
  // inside each 128-bit lane is kept.
  return _mm256_blend_epi16(a, _mm256_slli_epi32(b, 16), 0xAA);
}
VLM_AVX2_INLINE __m256i OddPairs(__m256i a, __m256i b) {
  // Here a's high words are shifted down, while b's high words stay in place.
  return _mm256_blend_epi16(_mm256_srli_epi32(a, 16), b, 0xAA);
}
// The upper halves of 32-bit sums of the even and of the odd pixels, back in pixel order.
VLM_AVX2_INLINE __m256i HighHalves(__m256i even, __m256i odd) {
  // Word 2i then holds pixel 2i and word 2i + 1 holds pixel 2i + 1. Keeping 16 bits of a logical
  // shift equals the arithmetic result whenever that result fits in int16.
  return _mm256_blend_epi16(_mm256_srli_epi32(even, 16), odd, 0xAA);
}

// (k . (cb, cr) + round) >> 16 for 16 pixels whose (cb, cr) pairs are in even and odd.
VLM_AVX2_INLINE __m256i Term(__m256i even, __m256i odd, __m256i k, __m256i round) {
  // Adding 32768 before taking bits 16-31 rounds halves up, for negative products too, because the
  // high half of a two's-complement sum is its floor divided by 65536.
  return HighHalves(_mm256_add_epi32(_mm256_madd_epi16(even, k), round),
                    _mm256_add_epi32(_mm256_madd_epi16(odd, k), round));
}

// The three planes of 32 pixels (lane 0 pixels 0-15, lane 1 pixels 16-31).
VLM_AVX2_INLINE void LoadPlanes(const uint8_t* in, __m256i* plane) {
  // Lane 0 of chunk k gets bytes 16k..16k+15 and lane 1 gets bytes 48+16k onward. Each lane
  // therefore carries 48 interleaved bytes, or 16 pixels, and in must have 96 readable bytes.
  __m256i chunk[3];
  for (int k = 0; k < 3; ++k) {
    chunk[k] = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48 + 16 * k)), 1);
  }
  for (int p = 0; p < 3; ++p) {
    // Each plane ORs three byte shuffles, one per chunk, using the shared gather masks that the
    // SSSE3 build also uses.
    plane[p] = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(chunk[0], Mask(bodies::kShuffles.gather[p][0])),
                        _mm256_shuffle_epi8(chunk[1], Mask(bodies::kShuffles.gather[p][1]))),
        _mm256_shuffle_epi8(chunk[2], Mask(bodies::kShuffles.gather[p][2])));
  }
}

// Luma of the 32 pixels of three planes. 38470 G = 19235 G twice.
VLM_AVX2_INLINE __m256i Luma32(const __m256i* plane) {
  // The weights 19595 R + 38470 G + 7471 B add up to 65536, so grey stays grey: R = G = B = 200
  // gives (200·65536 + 32768) >> 16 = 200. The unpacks work per lane (low: pixels 0-7 and 16-23,
  // high: 8-15 and 24-31), and the final per-lane packus restores pixels 0-31 in order. That is
  // why LoadPlanes splits the pixels by lane.
  const __m256i zero = _mm256_setzero_si256();
  const __m256i rgWeights = Pair(19595, 19235), bgWeights = Pair(7471, 19235);
  const __m256i round = _mm256_set1_epi32(32768);
  __m256i y[2];
  for (int h = 0; h < 2; ++h) {
    const __m256i blue =
        h ? _mm256_unpackhi_epi8(plane[0], zero) : _mm256_unpacklo_epi8(plane[0], zero);
    const __m256i green =
        h ? _mm256_unpackhi_epi8(plane[1], zero) : _mm256_unpacklo_epi8(plane[1], zero);
    const __m256i red =
        h ? _mm256_unpackhi_epi8(plane[2], zero) : _mm256_unpacklo_epi8(plane[2], zero);
    __m256i sums[2];
    for (int k = 0; k < 2; ++k) {
      const __m256i rg = k ? OddPairs(red, green) : EvenPairs(red, green);
      const __m256i bg = k ? OddPairs(blue, green) : EvenPairs(blue, green);
      // Each sum is at most 255·65536 + 32768, well inside 32 bits.
      sums[k] = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(rg, rgWeights), _mm256_madd_epi16(bg, bgWeights)),
          round);
    }
    y[h] = HighHalves(sums[0], sums[1]);
  }
  return _mm256_packus_epi16(y[0], y[1]);
}

// Each step converts 32 pixels of both rows into two 32-byte luma runs and 16 Cb and 16 Cr values,
// one per 2x2 square. The loop is bounded by width, since there are no source pixels past it. The
// plain body continues from column x, and because x stays even, the chroma resumes at x / 2.
VLM_AVX2 void BgrToYCbCr420(const uint8_t* row0, const uint8_t* row1, int width, int paddedWidth,
                            uint8_t* y0, uint8_t* y1, uint8_t* cb, uint8_t* cr) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  // Over the four-pixel sums, Cb = -11059 R - 21709 G + 32768 B and Cr = 32768 R - 27439 G - 5329
  // B. Each set of weights adds up to 0, so a grey square gets only the bias.
  const __m256i cbWeights = Pair(-11059, -21709), crWeights = Pair(-5329, -27439);
  const __m256i bias = _mm256_set1_epi32(bodies::kChromaBias);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i top[3], bottom[3];
    LoadPlanes(row0 + 3 * static_cast<size_t>(x), top);
    LoadPlanes(row1 + 3 * static_cast<size_t>(x), bottom);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), Luma32(top));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), Luma32(bottom));
    // Sums of each 2x2 square, 16-bit, squares 0-7 in lane 0 and 8-15 in lane 1.
    __m256i sum[3];
    // maddubs reads top[p] as unsigned and ones as signed 1, so it adds each pixel pair. The 2x2
    // sum is at most 4·255 = 1020, which fits in int16.
    for (int p = 0; p < 3; ++p) {
      sum[p] = _mm256_add_epi16(_mm256_maddubs_epi16(top[p], ones),
                                _mm256_maddubs_epi16(bottom[p], ones));
    }
    __m256i blue[2], red[2];
    for (int k = 0; k < 2; ++k) {
      // Per lane, k = 0 pairs squares 0-3 and 8-11, and k = 1 pairs squares 4-7 and 12-15. The and
      // with low16 keeps only the pair's first member, the B sum for Cb and the R sum for Cr.
      const __m256i rg =
          k ? _mm256_unpackhi_epi16(sum[2], sum[1]) : _mm256_unpacklo_epi16(sum[2], sum[1]);
      const __m256i bg =
          k ? _mm256_unpackhi_epi16(sum[0], sum[1]) : _mm256_unpacklo_epi16(sum[0], sum[1]);
      // 32768 B and 32768 R as shifts of the pairs' first members.
      blue[k] = _mm256_srai_epi32(
          _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg, cbWeights),
                                            _mm256_slli_epi32(_mm256_and_si256(bg, low16), 15)),
                           bias),
          18);
      // A shift by 18 divides by 4 for the four pixels and by 65536 for the weights. For example,
      // B sums of 4·255 with R = G = 0 give 1020·32768, which shifts to 127 without the bias.
      red[k] = _mm256_srai_epi32(
          _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(bg, crWeights),
                                            _mm256_slli_epi32(_mm256_and_si256(rg, low16), 15)),
                           bias),
          18);
    }
    // After packs and packus, squares 0-7 sit in bytes 0-7 and squares 8-15 in bytes 16-23. The
    // 0x08 permute brings qword 2 next to qword 0, so the low 128 bits hold all 16 squares in
    // order, clamped to 0..255.
    const __m256i cbBytes = _mm256_packus_epi16(_mm256_packs_epi32(blue[0], blue[1]), zero);
    const __m256i crBytes = _mm256_packus_epi16(_mm256_packs_epi32(red[0], red[1]), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + x / 2),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(cbBytes, 0x08)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + x / 2),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(crBytes, 0x08)));
  }
  bodies::BgrToYCbCr420(row0, row1, width, paddedWidth, y0, y1, cb, cr, x);
}

// Converts 32 pixels per step, and cbRow and crRow are read at the same x as luma, one chroma
// value per pixel. Each channel is y plus a whole multiple of cb or cr plus a madd term carrying
// the 16-bit remainder of the constant. This equals the full product exactly, because adding
// n·65536·c before the shift adds n·c after it. packus clamps each channel to 0..255.
VLM_AVX2 void YCbCrToBgr(const uint8_t* luma, const uint8_t* cbRow, const uint8_t* crRow,
                         uint8_t* bgr, int width) {
  int x = 0;
  const __m256i zero = _mm256_setzero_si256();
  // Subtracting 128 leaves chroma in -128..127, which fits madd's signed 16-bit inputs.
  const __m256i centre = _mm256_set1_epi16(128);
  // Within each (cb, cr) pair, rTerm weighs only cr and bTerm weighs only cb.
  const __m256i rTerm = Pair(0, 26345), gTerm = Pair(-22554, 18734), bTerm = Pair(-14942, 0);
  const __m256i round = _mm256_set1_epi32(32768);
  for (; x + 32 <= width; x += 32) {
    const __m256i yBytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma + x));
    const __m256i cbBytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cbRow + x));
    const __m256i crBytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(crRow + x));
    __m256i plane[3][2];  // blue, green, red as 16-bit values, two halves
    for (int h = 0; h < 2; ++h) {
      const __m256i y = h ? _mm256_unpackhi_epi8(yBytes, zero) : _mm256_unpacklo_epi8(yBytes, zero);
      const __m256i cb = _mm256_sub_epi16(
          h ? _mm256_unpackhi_epi8(cbBytes, zero) : _mm256_unpacklo_epi8(cbBytes, zero), centre);
      const __m256i cr = _mm256_sub_epi16(
          h ? _mm256_unpackhi_epi8(crBytes, zero) : _mm256_unpacklo_epi8(crBytes, zero), centre);
      const __m256i lo = EvenPairs(cb, cr);
      const __m256i hi = OddPairs(cb, cr);
      // 91881 = 65536 + 26345, -46802 = -65536 + 18734, 116130 = 131072 - 14942.
      plane[2][h] = _mm256_add_epi16(_mm256_add_epi16(y, cr), Term(lo, hi, rTerm, round));
      plane[1][h] = _mm256_add_epi16(_mm256_sub_epi16(y, cr), Term(lo, hi, gTerm, round));
      plane[0][h] = _mm256_add_epi16(_mm256_add_epi16(y, _mm256_add_epi16(cb, cb)),
                                     Term(lo, hi, bTerm, round));
    }
    __m256i bytes[3];
    for (int p = 0; p < 3; ++p) {
      bytes[p] = _mm256_packus_epi16(plane[p][0], plane[p][1]);
    }
    // The stores treat chunk k as holding, in each lane, the k-th 16 bytes of that lane's 48
    // interleaved bytes, with pixels 0-15 in lane 0 and 16-31 in lane 1. The permutes then regroup
    // the lanes so that the 96 output bytes come out in pixel order: 0x20 takes both low lanes,
    // 0x30 takes the first's low lane and the second's high lane, and 0x31 takes both high lanes.
    __m256i chunk[3];
    for (int k = 0; k < 3; ++k) {
      chunk[k] = _mm256_or_si256(
          _mm256_or_si256(_mm256_shuffle_epi8(bytes[0], Mask(bodies::kShuffles.scatter[k][0])),
                          _mm256_shuffle_epi8(bytes[1], Mask(bodies::kShuffles.scatter[k][1]))),
          _mm256_shuffle_epi8(bytes[2], Mask(bodies::kShuffles.scatter[k][2])));
    }
    uint8_t* out = bgr + 3 * static_cast<size_t>(x);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permute2x128_si256(chunk[0], chunk[1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                        _mm256_permute2x128_si256(chunk[2], chunk[0], 0x30));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64),
                        _mm256_permute2x128_si256(chunk[1], chunk[2], 0x31));
  }
  // The plain body converts the last width - x pixels, which also covers every width under 32.
  if (x < width) {
    bodies::YCbCrToBgr(luma + x, cbRow + x, crRow + x, bgr + 3 * static_cast<size_t>(x), width - x);
  }
}

// Doubles a chroma row of cw samples into 2·cw outputs. sums first holds 3·near + far per column.
// Output 2x uses 3·sums[x] + sums[x - 1], and output 2x + 1 uses 3·sums[x] + sums[x + 1], each
// divided by 16 with 8 and 7 as the alternating rounding. Flat rows with near = 100 and far = 60
// give sums of 360 and outputs of (1440 + 8) >> 4 = 90.
VLM_AVX2 void UpsampleH2V2(const uint8_t* near, const uint8_t* far, int16_t* sums, uint8_t* out,
                           int cw) {
  int x = 0;
  // Works 16 columns per step in 16-bit lanes, which is enough since a sum is at most 4·255 =
  // 1020.
  for (; x + 16 <= cw; x += 16) {
    const __m256i n =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(near + x)));
    const __m256i f =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(far + x)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x),
                        _mm256_add_epi16(_mm256_add_epi16(n, _mm256_add_epi16(n, n)), f));
  }
  for (; x < cw; ++x) {
    sums[x] = static_cast<int16_t>(3 * near[x] + far[x]);
  }
  // The edge columns have no outer neighbour, so their own sum stands in, giving 4·sums[0] here
  // and 4·sums[cw - 1] at the end.
  out[0] = static_cast<uint8_t>((sums[0] * 4 + 8) >> 4);
  out[1] = static_cast<uint8_t>((sums[0] * 3 + sums[1] + 7) >> 4);
  const __m256i eight = _mm256_set1_epi16(8), seven = _mm256_set1_epi16(7);
  x = 1;
  // Column x + 15 needs sums[x + 16] as its right neighbour, so the vector steps run only while x
  // + 16 ≤ cw - 1. The last column is left to the code below. Values stay under 3·1020 + 1020 + 8
  // = 4088, so 16-bit lanes and a logical shift are enough.
  for (; x + 17 <= cw; x += 16) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x));
    const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x - 1));
    const __m256i right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x + 1));
    const __m256i triple = _mm256_add_epi16(s, _mm256_add_epi16(s, s));
    const __m256i even =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(triple, left), eight), 4);
    const __m256i odd =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(triple, right), seven), 4);
    // The unpacks interleave the even and odd outputs per lane, and packus per lane then leaves
    // out[2x .. 2x + 31] in order: lane 0 holds columns x..x+7 and lane 1 holds columns x+8..x+15.
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(out + 2 * x),
        _mm256_packus_epi16(_mm256_unpacklo_epi16(even, odd), _mm256_unpackhi_epi16(even, odd)));
  }
  for (; x < cw - 1; ++x) {
    out[2 * x] = static_cast<uint8_t>((3 * sums[x] + sums[x - 1] + 8) >> 4);
    out[2 * x + 1] = static_cast<uint8_t>((3 * sums[x] + sums[x + 1] + 7) >> 4);
  }
  // The last column pairs with its left neighbour on the even side and with itself on the odd
  // side.
  out[2 * (cw - 1)] = static_cast<uint8_t>((3 * sums[cw - 1] + sums[cw - 2] + 8) >> 4);
  out[2 * (cw - 1) + 1] = static_cast<uint8_t>((sums[cw - 1] * 4 + 7) >> 4);
}

// Forwards to WriteBlock; only the instruction sets allowed for the code generated here differ
// from the plain build.
VLM_AVX2_BMI2 void EncodeBlock(const int16_t* scaled, int& lastDc, const HuffmanCodes& dc,
                               const HuffmanCodes& ac, BitWriter& writer) {
  WriteBlock(scaled, lastDc, dc, ac, writer);
}

// Forwards to BitReader::DecodeBlock under the same target as EncodeBlock.
VLM_AVX2_BMI2 bool DecodeBlock(BitReader& reader, const HuffmanTable& dc, const HuffmanTable& ac,
                               int& predictor, int16_t* block, bool& damaged) {
  return reader.DecodeBlock(dc, ac, predictor, block, damaged);
}

}  // namespace

namespace detail {
// Braced initialisation fills the Kernels fields in declaration order, so this list must follow
// that order.
const Kernels kAvx2Kernels{ForwardDct,   InverseDct,  BgrToYCbCr420, YCbCrToBgr,
                           UpsampleH2V2, EncodeBlock, DecodeBlock};
}  // namespace detail

}  // namespace vlm::imaging::jpeg

#endif
