// The SSSE3 build of the JPEG kernels, for x86 processors without AVX2: the AVX2 build's
// operations four float or eight 16-bit lanes at a time, giving the same bytes as the plain
// build. The Huffman coders are the plain ones compiled for this target. Only the functions
// marked for SSSE3 use it, so nothing shared with the rest of the program is built for it.
#if defined(__x86_64__) || defined(__i386__)

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include <immintrin.h>

#include "imaging/jpeg_kernel_bodies.h"
#include "imaging/jpeg_kernels.h"

// Each function with this attribute may use SSSE3, while the rest of the file keeps the program's
// baseline instruction set.
#define VLM_SSSE3 [[gnu::target("ssse3")]]
// Helpers are forced inline with the same target so that they can be inlined into the SSSE3
// functions.
#define VLM_SSSE3_INLINE [[gnu::target("ssse3"), gnu::always_inline]] inline

namespace vlm::imaging::jpeg {
namespace {

// An 8x8 block as eight rows of two halves: [r][0] columns 0-3, [r][1] columns 4-7.
using Block = __m128[8][2];

// Transposes a 4x4 of floats held as four rows. The unpacks interleave (a, b) and (c, d), and
// movelh and movehl join the matching halves, so a ends with column 0 and d with column 3.
VLM_SSSE3_INLINE void Transpose4(__m128& a, __m128& b, __m128& c, __m128& d) {
  const __m128 t0 = _mm_unpacklo_ps(a, b);
  const __m128 t1 = _mm_unpackhi_ps(a, b);
  const __m128 t2 = _mm_unpacklo_ps(c, d);
  const __m128 t3 = _mm_unpackhi_ps(c, d);
  a = _mm_movelh_ps(t0, t2);
  b = _mm_movehl_ps(t2, t0);
  c = _mm_movelh_ps(t1, t3);
  d = _mm_movehl_ps(t3, t1);
}

VLM_SSSE3_INLINE void Transpose(Block& m) {
  // The four 4x4 quarters transposed in place, then the two off the diagonal swapped.
  for (int q = 0; q < 4; ++q) {
    // q = 0..3 maps to (r0, h) = (0, 0), (0, 1), (4, 0) and (4, 1).
    const int r0 = (q / 2) * 4, h = q % 2;
    Transpose4(m[r0][h], m[r0 + 1][h], m[r0 + 2][h], m[r0 + 3][h]);
  }
  // The top-right quarter (rows 0-3, columns 4-7) swaps places with the bottom-left quarter to
  // finish the 8x8 transpose.
  for (int r = 0; r < 4; ++r) {
    const __m128 t = m[r][1];
    m[r][1] = m[r + 4][0];
    m[r + 4][0] = t;
  }
}

// The plain ForwardDctColumns on one half of the rows.
VLM_SSSE3_INLINE void ForwardPass(Block& m, int h) {
  // The inputs are copied out first, because m[r][h] is overwritten below while other inputs are
  // still needed.
  __m128 b[8];
  for (int r = 0; r < 8; ++r) {
    b[r] = m[r][h];
  }
  const __m128 tmp0 = _mm_add_ps(b[0], b[7]);
  const __m128 tmp7 = _mm_sub_ps(b[0], b[7]);
  const __m128 tmp1 = _mm_add_ps(b[1], b[6]);
  const __m128 tmp6 = _mm_sub_ps(b[1], b[6]);
  const __m128 tmp2 = _mm_add_ps(b[2], b[5]);
  const __m128 tmp5 = _mm_sub_ps(b[2], b[5]);
  const __m128 tmp3 = _mm_add_ps(b[3], b[4]);
  const __m128 tmp4 = _mm_sub_ps(b[3], b[4]);

  const __m128 tmp10 = _mm_add_ps(tmp0, tmp3);
  const __m128 tmp13 = _mm_sub_ps(tmp0, tmp3);
  const __m128 tmp11 = _mm_add_ps(tmp1, tmp2);
  const __m128 tmp12 = _mm_sub_ps(tmp1, tmp2);
  m[0][h] = _mm_add_ps(tmp10, tmp11);
  m[4][h] = _mm_sub_ps(tmp10, tmp11);
  const __m128 z1 = _mm_mul_ps(_mm_add_ps(tmp12, tmp13), _mm_set1_ps(0.707106781f));
  m[2][h] = _mm_add_ps(tmp13, z1);
  m[6][h] = _mm_sub_ps(tmp13, z1);

  const __m128 o10 = _mm_add_ps(tmp4, tmp5);
  const __m128 o11 = _mm_add_ps(tmp5, tmp6);
  const __m128 o12 = _mm_add_ps(tmp6, tmp7);
  const __m128 z5 = _mm_mul_ps(_mm_sub_ps(o10, o12), _mm_set1_ps(0.382683433f));
  const __m128 z2 = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.541196100f), o10), z5);
  const __m128 z4 = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(1.306562965f), o12), z5);
  const __m128 z3 = _mm_mul_ps(o11, _mm_set1_ps(0.707106781f));
  const __m128 z11 = _mm_add_ps(tmp7, z3);
  const __m128 z13 = _mm_sub_ps(tmp7, z3);
  m[5][h] = _mm_add_ps(z13, z2);
  m[3][h] = _mm_sub_ps(z13, z2);
  m[1][h] = _mm_add_ps(z11, z4);
  m[7][h] = _mm_sub_ps(z11, z4);
}

// The plain InverseDctColumns on one half of the rows.
VLM_SSSE3_INLINE void InversePass(Block& m, int h) {
  __m128 b[8];
  for (int r = 0; r < 8; ++r) {
    b[r] = m[r][h];
  }
  const __m128 tmp10 = _mm_add_ps(b[0], b[4]);
  const __m128 tmp11 = _mm_sub_ps(b[0], b[4]);
  const __m128 tmp13 = _mm_add_ps(b[2], b[6]);
  const __m128 tmp12 =
      _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(b[2], b[6]), _mm_set1_ps(1.414213562f)), tmp13);
  const __m128 e0 = _mm_add_ps(tmp10, tmp13);
  const __m128 e3 = _mm_sub_ps(tmp10, tmp13);
  const __m128 e1 = _mm_add_ps(tmp11, tmp12);
  const __m128 e2 = _mm_sub_ps(tmp11, tmp12);

  const __m128 z13 = _mm_add_ps(b[5], b[3]);
  const __m128 z10 = _mm_sub_ps(b[5], b[3]);
  const __m128 z11 = _mm_add_ps(b[1], b[7]);
  const __m128 z12 = _mm_sub_ps(b[1], b[7]);
  const __m128 o7 = _mm_add_ps(z11, z13);
  const __m128 o11 = _mm_mul_ps(_mm_sub_ps(z11, z13), _mm_set1_ps(1.414213562f));
  const __m128 z5 = _mm_mul_ps(_mm_add_ps(z10, z12), _mm_set1_ps(1.847759065f));
  const __m128 o10 = _mm_sub_ps(z5, _mm_mul_ps(z12, _mm_set1_ps(1.082392200f)));
  const __m128 o12 = _mm_sub_ps(z5, _mm_mul_ps(z10, _mm_set1_ps(2.613125930f)));
  const __m128 o6 = _mm_sub_ps(o12, o7);
  const __m128 o5 = _mm_sub_ps(o11, o6);
  const __m128 o4 = _mm_sub_ps(o10, o5);

  m[0][h] = _mm_add_ps(e0, o7);
  m[7][h] = _mm_sub_ps(e0, o7);
  m[1][h] = _mm_add_ps(e1, o6);
  m[6][h] = _mm_sub_ps(e1, o6);
  m[2][h] = _mm_add_ps(e2, o5);
  m[5][h] = _mm_sub_ps(e2, o5);
  m[3][h] = _mm_add_ps(e3, o4);
  m[4][h] = _mm_sub_ps(e3, o4);
}

VLM_SSSE3 void ForwardDct(const uint8_t* src, int stride, const float* reciprocal, int16_t* out) {
  Block m;
  const __m128i zero = _mm_setzero_si128();
  const __m128 bias = _mm_set1_ps(128.0f);
  for (int r = 0; r < 8; ++r) {
    // Widening is done by unpacking against zero, since the zero-extending loads of the AVX2 build
    // need SSE4.1. m[r][0] gets columns 0-3 and m[r][1] columns 4-7, both shifted down by 128.
    const __m128i words = _mm_unpacklo_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + r * stride)), zero);
    m[r][0] = _mm_sub_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero)), bias);
    m[r][1] = _mm_sub_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(words, zero)), bias);
  }
  // Each call covers four columns, so two calls make one full pass.
  ForwardPass(m, 0);
  ForwardPass(m, 1);
  Transpose(m);
  ForwardPass(m, 0);
  ForwardPass(m, 1);
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  // reciprocal and out share the index 8r + 4h, and the rounding is the AVX2 build's half away
  // from zero. Here packs_epi32 keeps row order, so no permute is needed.
  for (int r = 0; r < 8; ++r) {
    __m128i q[2];
    for (int h = 0; h < 2; ++h) {
      const __m128 v = _mm_mul_ps(m[r][h], _mm_loadu_ps(reciprocal + 8 * r + 4 * h));
      q[h] = _mm_cvttps_epi32(_mm_add_ps(v, _mm_or_ps(_mm_and_ps(v, sign), half)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * r), _mm_packs_epi32(q[0], q[1]));
  }
}

VLM_SSSE3 void InverseDct(const int16_t* coefficients, const float* dequant, uint8_t* out,
                          size_t stride) {
  Block m;
  for (int r = 0; r < 8; ++r) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + 8 * r));
    // Sign extension without SSE4.1: unpacking c with itself puts each coefficient in both halves
    // of a 32-bit lane, and the arithmetic shift by 16 keeps the signed value, so -5 stays -5.
    const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(c, c), 16);
    const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(c, c), 16);
    m[r][0] = _mm_mul_ps(_mm_cvtepi32_ps(low), _mm_loadu_ps(dequant + 8 * r));
    m[r][1] = _mm_mul_ps(_mm_cvtepi32_ps(high), _mm_loadu_ps(dequant + 8 * r + 4));
  }
  InversePass(m, 0);
  InversePass(m, 1);
  Transpose(m);
  InversePass(m, 0);
  InversePass(m, 1);
  // As in the AVX2 build: the saturating packs clamp below 0, the minimum above 255.
  const __m128 bias = _mm_set1_ps(128.5f);
  const __m128 top = _mm_set1_ps(255.0f);
  for (int r = 0; r < 8; ++r) {
    // Adding 128.5 undoes the level shift and rounds: 3.6 becomes 132.1 and then 132.
    const __m128i low = _mm_cvttps_epi32(_mm_min_ps(_mm_add_ps(m[r][0], bias), top));
    const __m128i high = _mm_cvttps_epi32(_mm_min_ps(_mm_add_ps(m[r][1], bias), top));
    const __m128i words = _mm_packs_epi32(low, high);
    // packus of words with itself repeats the row, and only the low 8 bytes are stored.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + r * stride), _mm_packus_epi16(words, words));
  }
}

// The mask is read with an aligned load, so each table row must sit on a 16-byte boundary.
VLM_SSSE3_INLINE __m128i Mask(const int8_t* m) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

// Puts a in the low 16 bits and b in the high 16 bits; the uint16 cast keeps a negative a from
// setting b's bits.
VLM_SSSE3_INLINE __m128i Pair(int16_t a, int16_t b) {
  return _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(a)) |
                        (static_cast<int32_t>(b) << 16));
}

// Takes bits 16-31 of each 32-bit sum and packs eight of them in order, which works because the
// 128-bit unpacks here already keep pixel order, unlike the per-lane AVX2 case. packs would
// saturate, but the values passed here fit in int16.
VLM_SSSE3_INLINE __m128i High16(__m128i low, __m128i high) {
  return _mm_packs_epi32(_mm_srai_epi32(low, 16), _mm_srai_epi32(high, 16));
}

// The three planes of 16 pixels.
VLM_SSSE3_INLINE void LoadPlanes(const uint8_t* in, __m128i* plane) {
  __m128i chunk[3];
  for (int k = 0; k < 3; ++k) {
    chunk[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k));
  }
  for (int p = 0; p < 3; ++p) {
    plane[p] =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(chunk[0], Mask(bodies::kShuffles.gather[p][0])),
                                  _mm_shuffle_epi8(chunk[1], Mask(bodies::kShuffles.gather[p][1]))),
                     _mm_shuffle_epi8(chunk[2], Mask(bodies::kShuffles.gather[p][2])));
  }
}

// Luma of the 16 pixels of three planes. 38470 G = 19235 G twice.
VLM_SSSE3_INLINE __m128i Luma16(const __m128i* plane) {
  // The 16-bit unpacks pair (R, G) and (B, G), with k = 0 for pixels 0-3 of the half and k = 1 for
  // pixels 4-7. The weights add up to 65536, so each result already lies in 0..255 before packus.
  const __m128i zero = _mm_setzero_si128();
  const __m128i rgWeights = Pair(19595, 19235), bgWeights = Pair(7471, 19235);
  const __m128i round = _mm_set1_epi32(32768);
  __m128i y[2];
  for (int h = 0; h < 2; ++h) {
    const __m128i blue = h ? _mm_unpackhi_epi8(plane[0], zero) : _mm_unpacklo_epi8(plane[0], zero);
    const __m128i green = h ? _mm_unpackhi_epi8(plane[1], zero) : _mm_unpacklo_epi8(plane[1], zero);
    const __m128i red = h ? _mm_unpackhi_epi8(plane[2], zero) : _mm_unpacklo_epi8(plane[2], zero);
    __m128i sums[2];
    for (int k = 0; k < 2; ++k) {
      const __m128i rg = k ? _mm_unpackhi_epi16(red, green) : _mm_unpacklo_epi16(red, green);
      const __m128i bg = k ? _mm_unpackhi_epi16(blue, green) : _mm_unpacklo_epi16(blue, green);
      sums[k] = _mm_add_epi32(
          _mm_add_epi32(_mm_madd_epi16(rg, rgWeights), _mm_madd_epi16(bg, bgWeights)), round);
    }
    y[h] = High16(sums[0], sums[1]);
  }
  return _mm_packus_epi16(y[0], y[1]);
}

// Uses the AVX2 build's formulas on 16 pixels and 8 squares per step, then the plain body
// continues from column x, which stays even.
VLM_SSSE3 void BgrToYCbCr420(const uint8_t* row0, const uint8_t* row1, int width, int paddedWidth,
                             uint8_t* y0, uint8_t* y1, uint8_t* cb, uint8_t* cr) {
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i low16 = _mm_set1_epi32(0xFFFF);
  const __m128i cbWeights = Pair(-11059, -21709), crWeights = Pair(-5329, -27439);
  const __m128i bias = _mm_set1_epi32(bodies::kChromaBias);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i top[3], bottom[3];
    LoadPlanes(row0 + 3 * static_cast<size_t>(x), top);
    LoadPlanes(row1 + 3 * static_cast<size_t>(x), bottom);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), Luma16(top));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), Luma16(bottom));
    __m128i sum[3];  // of each 2x2 square, 16-bit
    for (int p = 0; p < 3; ++p) {
      // The sum of each pixel pair over both rows is at most 1020, which fits in int16.
      sum[p] = _mm_add_epi16(_mm_maddubs_epi16(top[p], ones), _mm_maddubs_epi16(bottom[p], ones));
    }
    __m128i blue[2], red[2];
    for (int k = 0; k < 2; ++k) {
      const __m128i rg =
          k ? _mm_unpackhi_epi16(sum[2], sum[1]) : _mm_unpacklo_epi16(sum[2], sum[1]);
      const __m128i bg =
          k ? _mm_unpackhi_epi16(sum[0], sum[1]) : _mm_unpacklo_epi16(sum[0], sum[1]);
      // A shift by 18 divides the four-pixel sums by 4 and the 65536-scaled weights by 65536.
      blue[k] =
          _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rg, cbWeights),
                                                     _mm_slli_epi32(_mm_and_si128(bg, low16), 15)),
                                       bias),
                         18);
      red[k] =
          _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(bg, crWeights),
                                                     _mm_slli_epi32(_mm_and_si128(rg, low16), 15)),
                                       bias),
                         18);
    }
    // packs keeps square order within 128 bits, and packus repeats it, so storel writes the 8
    // chroma bytes of these 16 pixels.
    const __m128i cbWords = _mm_packs_epi32(blue[0], blue[1]);
    const __m128i crWords = _mm_packs_epi32(red[0], red[1]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + x / 2), _mm_packus_epi16(cbWords, cbWords));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + x / 2), _mm_packus_epi16(crWords, crWords));
  }
  bodies::BgrToYCbCr420(row0, row1, width, paddedWidth, y0, y1, cb, cr, x);
}

// (k . (cb, cr) + round) >> 16 for 8 pixels whose (cb, cr) pairs are in lo and hi.
VLM_SSSE3_INLINE __m128i Term(__m128i lo, __m128i hi, __m128i k, __m128i round) {
  // The rounding is the same as in the AVX2 Term; High16 restores pixel order from the two halves.
  return High16(_mm_add_epi32(_mm_madd_epi16(lo, k), round),
                _mm_add_epi32(_mm_madd_epi16(hi, k), round));
}

// Converts 16 pixels per step with the same constant split as the AVX2 build. The three shuffled
// chunks go in sequence to out, out + 16 and out + 32, which is 48 bytes. The plain body handles
// the last width - x pixels.
VLM_SSSE3 void YCbCrToBgr(const uint8_t* luma, const uint8_t* cbRow, const uint8_t* crRow,
                          uint8_t* bgr, int width) {
  int x = 0;
  const __m128i zero = _mm_setzero_si128();
  const __m128i centre = _mm_set1_epi16(128);
  const __m128i rTerm = Pair(0, 26345), gTerm = Pair(-22554, 18734), bTerm = Pair(-14942, 0);
  const __m128i round = _mm_set1_epi32(32768);
  for (; x + 16 <= width; x += 16) {
    const __m128i yBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + x));
    const __m128i cbBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cbRow + x));
    const __m128i crBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(crRow + x));
    __m128i plane[3][2];  // blue, green, red as 16-bit values, two halves
    for (int h = 0; h < 2; ++h) {
      const __m128i y = h ? _mm_unpackhi_epi8(yBytes, zero) : _mm_unpacklo_epi8(yBytes, zero);
      const __m128i cb = _mm_sub_epi16(
          h ? _mm_unpackhi_epi8(cbBytes, zero) : _mm_unpacklo_epi8(cbBytes, zero), centre);
      const __m128i cr = _mm_sub_epi16(
          h ? _mm_unpackhi_epi8(crBytes, zero) : _mm_unpacklo_epi8(crBytes, zero), centre);
      // Unpacks stand in for the AVX2 blends: lo pairs pixels 0-3 and hi pairs pixels 4-7,
      // matching High16's order.
      const __m128i lo = _mm_unpacklo_epi16(cb, cr);
      const __m128i hi = _mm_unpackhi_epi16(cb, cr);
      // 91881 = 65536 + 26345, -46802 = -65536 + 18734, 116130 = 131072 - 14942.
      plane[2][h] = _mm_add_epi16(_mm_add_epi16(y, cr), Term(lo, hi, rTerm, round));
      plane[1][h] = _mm_add_epi16(_mm_sub_epi16(y, cr), Term(lo, hi, gTerm, round));
      plane[0][h] =
          _mm_add_epi16(_mm_add_epi16(y, _mm_add_epi16(cb, cb)), Term(lo, hi, bTerm, round));
    }
    __m128i bytes[3];
    for (int p = 0; p < 3; ++p) {
      bytes[p] = _mm_packus_epi16(plane[p][0], plane[p][1]);
    }
    uint8_t* out = bgr + 3 * static_cast<size_t>(x);
    for (int k = 0; k < 3; ++k) {
      const __m128i chunk = _mm_or_si128(
          _mm_or_si128(_mm_shuffle_epi8(bytes[0], Mask(bodies::kShuffles.scatter[k][0])),
                       _mm_shuffle_epi8(bytes[1], Mask(bodies::kShuffles.scatter[k][1]))),
          _mm_shuffle_epi8(bytes[2], Mask(bodies::kShuffles.scatter[k][2])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), chunk);
    }
  }
  if (x < width) {
    bodies::YCbCrToBgr(luma + x, cbRow + x, crRow + x, bgr + 3 * static_cast<size_t>(x), width - x);
  }
}

VLM_SSSE3 void UpsampleH2V2(const uint8_t* near, const uint8_t* far, int16_t* sums, uint8_t* out,
                            int cw) {
  // This build has no vector form of this kernel; the plain body is compiled here for SSSE3.
  bodies::UpsampleH2V2(near, far, sums, out, cw);
}

VLM_SSSE3 void EncodeBlock(const int16_t* scaled, int& lastDc, const HuffmanCodes& dc,
                           const HuffmanCodes& ac, BitWriter& writer) {
  // Forwards to WriteBlock, compiled for this target.
  WriteBlock(scaled, lastDc, dc, ac, writer);
}

VLM_SSSE3 bool DecodeBlock(BitReader& reader, const HuffmanTable& dc, const HuffmanTable& ac,
                           int& predictor, int16_t* block, bool& damaged) {
  // Forwards to BitReader::DecodeBlock, compiled for this target.
  return reader.DecodeBlock(dc, ac, predictor, block, damaged);
}

}  // namespace

namespace detail {
// Braced initialisation fills the Kernels fields in declaration order, so this list must follow
// that order.
const Kernels kSsse3Kernels{ForwardDct,   InverseDct,  BgrToYCbCr420, YCbCrToBgr,
                            UpsampleH2V2, EncodeBlock, DecodeBlock};
}  // namespace detail

}  // namespace vlm::imaging::jpeg

#endif
