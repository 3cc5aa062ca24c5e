// The plain bodies of the JPEG kernels (jpeg_kernels.h), included by each build that compiles
// them for its own target. Every build must give the bytes these give.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vlm::imaging::jpeg::bodies {

#define VLM_JPEG_BODY [[gnu::always_inline]] inline

// One vertical pass of the AAN forward DCT over all eight columns; the loop runs across
// columns so that the compiler can keep them in vector registers.
VLM_JPEG_BODY void ForwardDctColumns(float* b) {
  for (int c = 0; c < 8; ++c) {
    const float tmp0 = b[0 * 8 + c] + b[7 * 8 + c];
    const float tmp7 = b[0 * 8 + c] - b[7 * 8 + c];
    const float tmp1 = b[1 * 8 + c] + b[6 * 8 + c];
    const float tmp6 = b[1 * 8 + c] - b[6 * 8 + c];
    const float tmp2 = b[2 * 8 + c] + b[5 * 8 + c];
    const float tmp5 = b[2 * 8 + c] - b[5 * 8 + c];
    const float tmp3 = b[3 * 8 + c] + b[4 * 8 + c];
    const float tmp4 = b[3 * 8 + c] - b[4 * 8 + c];

    const float tmp10 = tmp0 + tmp3;
    const float tmp13 = tmp0 - tmp3;
    const float tmp11 = tmp1 + tmp2;
    const float tmp12 = tmp1 - tmp2;
    b[0 * 8 + c] = tmp10 + tmp11;
    b[4 * 8 + c] = tmp10 - tmp11;
    const float z1 = (tmp12 + tmp13) * 0.707106781f;
    b[2 * 8 + c] = tmp13 + z1;
    b[6 * 8 + c] = tmp13 - z1;

    const float o10 = tmp4 + tmp5;
    const float o11 = tmp5 + tmp6;
    const float o12 = tmp6 + tmp7;
    const float z5 = (o10 - o12) * 0.382683433f;
    const float z2 = 0.541196100f * o10 + z5;
    const float z4 = 1.306562965f * o12 + z5;
    const float z3 = o11 * 0.707106781f;
    const float z11 = tmp7 + z3;
    const float z13 = tmp7 - z3;
    b[5 * 8 + c] = z13 + z2;
    b[3 * 8 + c] = z13 - z2;
    b[1 * 8 + c] = z11 + z4;
    b[7 * 8 + c] = z11 - z4;
  }
}

VLM_JPEG_BODY void Transpose(const float* in, float* out) {
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      out[c * 8 + r] = in[r * 8 + c];
    }
  }
}

VLM_JPEG_BODY void ForwardDct(const uint8_t* __restrict src, int stride,
                              const float* __restrict reciprocal, int16_t* __restrict out) {
  alignas(32) float a[64];
  alignas(32) float b[64];
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      a[r * 8 + c] = static_cast<float>(src[r * stride + c]) - 128.0f;
    }
  }
  ForwardDctColumns(a);
  Transpose(a, b);
  ForwardDctColumns(b);
  for (int i = 0; i < 64; ++i) {
    const float v = b[i] * reciprocal[i];
    out[i] = static_cast<int16_t>(static_cast<int>(v + std::copysign(0.5f, v)));
  }
}

VLM_JPEG_BODY void InverseDctColumns(float* b) {
  for (int c = 0; c < 8; ++c) {
    const float tmp0 = b[0 * 8 + c];
    const float tmp1 = b[2 * 8 + c];
    const float tmp2 = b[4 * 8 + c];
    const float tmp3 = b[6 * 8 + c];
    const float tmp10 = tmp0 + tmp2;
    const float tmp11 = tmp0 - tmp2;
    const float tmp13 = tmp1 + tmp3;
    const float tmp12 = (tmp1 - tmp3) * 1.414213562f - tmp13;
    const float e0 = tmp10 + tmp13;
    const float e3 = tmp10 - tmp13;
    const float e1 = tmp11 + tmp12;
    const float e2 = tmp11 - tmp12;

    const float tmp4 = b[1 * 8 + c];
    const float tmp5 = b[3 * 8 + c];
    const float tmp6 = b[5 * 8 + c];
    const float tmp7 = b[7 * 8 + c];
    const float z13 = tmp6 + tmp5;
    const float z10 = tmp6 - tmp5;
    const float z11 = tmp4 + tmp7;
    const float z12 = tmp4 - tmp7;
    const float o7 = z11 + z13;
    const float o11 = (z11 - z13) * 1.414213562f;
    const float z5 = (z10 + z12) * 1.847759065f;
    const float o10 = z5 - z12 * 1.082392200f;
    const float o12 = z5 - z10 * 2.613125930f;
    const float o6 = o12 - o7;
    const float o5 = o11 - o6;
    const float o4 = o10 - o5;

    b[0 * 8 + c] = e0 + o7;
    b[7 * 8 + c] = e0 - o7;
    b[1 * 8 + c] = e1 + o6;
    b[6 * 8 + c] = e1 - o6;
    b[2 * 8 + c] = e2 + o5;
    b[5 * 8 + c] = e2 - o5;
    b[3 * 8 + c] = e3 + o4;
    b[4 * 8 + c] = e3 - o4;
  }
}

VLM_JPEG_BODY uint8_t ClampSample(float v) {
  v += 128.5f;
  v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
  return static_cast<uint8_t>(static_cast<int>(v));
}

VLM_JPEG_BODY void InverseDct(const int16_t* __restrict coefficients,
                              const float* __restrict dequant, uint8_t* __restrict out,
                              size_t stride) {
  alignas(32) float a[64];
  alignas(32) float b[64];
  for (int i = 0; i < 64; ++i) {
    a[i] = static_cast<float>(coefficients[i]) * dequant[i];
  }
  InverseDctColumns(a);
  Transpose(a, b);
  InverseDctColumns(b);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      out[r * stride + c] = ClampSample(b[r * 8 + c]);
    }
  }
}

// Fixed-point colour conversion, 16 fraction bits.
VLM_JPEG_BODY uint8_t Luma(int blue, int green, int red) {
  return static_cast<uint8_t>((19595 * red + 38470 * green + 7471 * blue + 32768) >> 16);
}

// The chroma of four pixels' sums, from their exact values rounded once (halves down, so
// that full blue or red stays at 255).
constexpr int kChromaBias = (128 << 18) + (1 << 17) - 1;
VLM_JPEG_BODY uint8_t BlueChroma(int blue, int green, int red) {
  return static_cast<uint8_t>((-11059 * red - 21709 * green + 32768 * blue + kChromaBias) >> 18);
}
VLM_JPEG_BODY uint8_t RedChroma(int blue, int green, int red) {
  return static_cast<uint8_t>((32768 * red - 27439 * green - 5329 * blue + kChromaBias) >> 18);
}

// Two rows of blue, green, red pixels to their luma rows and the chroma of each 2x2 square,
// from column `from` (even) on. Columns from `width` up to `paddedWidth` (even) repeat the last
// pixel.
VLM_JPEG_BODY void BgrToYCbCr420(const uint8_t* __restrict row0, const uint8_t* __restrict row1,
                                 int width, int paddedWidth, uint8_t* __restrict y0,
                                 uint8_t* __restrict y1, uint8_t* __restrict cb,
                                 uint8_t* __restrict cr, int from) {
  for (int x = from; x < paddedWidth; x += 2) {
    int blue = 0, green = 0, red = 0;
    for (int dx = 0; dx < 2; ++dx) {
      const size_t at = 3 * static_cast<size_t>(x + dx < width ? x + dx : width - 1);
      y0[x + dx] = Luma(row0[at], row0[at + 1], row0[at + 2]);
      y1[x + dx] = Luma(row1[at], row1[at + 1], row1[at + 2]);
      blue += row0[at] + row1[at];
      green += row0[at + 1] + row1[at + 1];
      red += row0[at + 2] + row1[at + 2];
    }
    cb[x / 2] = BlueChroma(blue, green, red);
    cr[x / 2] = RedChroma(blue, green, red);
  }
}

// Pixels are first made as 32-bit words (which vectorises well) and then stored 3 bytes
// apart with 4-byte writes, each overwriting the spare byte of the one before; the last pixel
// of a row is stored bytewise so that nothing past the row is touched.
VLM_JPEG_BODY void YCbCrToBgr(const uint8_t* __restrict luma, const uint8_t* __restrict cbRow,
                              const uint8_t* __restrict crRow, uint8_t* __restrict dst, int width) {
  constexpr int kChunk = 256;
  alignas(32) uint32_t packed[kChunk];
  for (int x0 = 0; x0 < width; x0 += kChunk) {
    const int n = width - x0 < kChunk ? width - x0 : kChunk;
    for (int i = 0; i < n; ++i) {
      const int y = luma[x0 + i];
      const int cb = cbRow[x0 + i] - 128;
      const int cr = crRow[x0 + i] - 128;
      int red = y + ((91881 * cr + 32768) >> 16);
      int green = y + ((-22554 * cb - 46802 * cr + 32768) >> 16);
      int blue = y + ((116130 * cb + 32768) >> 16);
      red = red < 0 ? 0 : (red > 255 ? 255 : red);
      green = green < 0 ? 0 : (green > 255 ? 255 : green);
      blue = blue < 0 ? 0 : (blue > 255 ? 255 : blue);
      packed[i] = static_cast<uint32_t>(blue) | (static_cast<uint32_t>(green) << 8) |
                  (static_cast<uint32_t>(red) << 16);
    }
    const int whole = x0 + n == width ? n - 1 : n;
    uint8_t* out = dst + 3 * static_cast<size_t>(x0);
    for (int i = 0; i < whole; ++i) {
      std::memcpy(out + 3 * i, &packed[i], 4);
    }
    if (whole != n) {
      out[3 * whole] = static_cast<uint8_t>(packed[whole]);
      out[3 * whole + 1] = static_cast<uint8_t>(packed[whole] >> 8);
      out[3 * whole + 2] = static_cast<uint8_t>(packed[whole] >> 16);
    }
  }
}

VLM_JPEG_BODY void UpsampleH2V2(const uint8_t* __restrict near, const uint8_t* __restrict far,
                                int16_t* __restrict sums, uint8_t* __restrict out, int cw) {
  for (int x = 0; x < cw; ++x) {
    sums[x] = static_cast<int16_t>(3 * near[x] + far[x]);
  }
  out[0] = static_cast<uint8_t>((sums[0] * 4 + 8) >> 4);
  out[1] = static_cast<uint8_t>((sums[0] * 3 + sums[1] + 7) >> 4);
  for (int x = 1; x < cw - 1; ++x) {
    out[2 * x] = static_cast<uint8_t>((3 * sums[x] + sums[x - 1] + 8) >> 4);
    out[2 * x + 1] = static_cast<uint8_t>((3 * sums[x] + sums[x + 1] + 7) >> 4);
  }
  out[2 * (cw - 1)] = static_cast<uint8_t>((3 * sums[cw - 1] + sums[cw - 2] + 8) >> 4);
  out[2 * (cw - 1) + 1] = static_cast<uint8_t>((sums[cw - 1] * 4 + 7) >> 4);
}

// Byte shuffles between 16 pixels of three interleaved bytes and three planes: for plane p
// and 16-byte chunk k of the pixels, where each byte of the one comes from in the other
// (-128: from neither).
struct PlaneShuffles {
  alignas(16) int8_t gather[3][3][16];   // [plane][chunk]: chunk byte -> plane byte
  alignas(16) int8_t scatter[3][3][16];  // [chunk][plane]: plane byte -> chunk byte
  constexpr PlaneShuffles() : gather(), scatter() {
    for (int p = 0; p < 3; ++p) {
      for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 16; ++i) {
          const int at = 3 * i + p - 16 * k;
          gather[p][k][i] = static_cast<int8_t>(at >= 0 && at < 16 ? at : -128);
          const int byte = 16 * k + i;
          scatter[k][p][i] = static_cast<int8_t>(byte % 3 == p ? byte / 3 : -128);
        }
      }
    }
  }
};
inline constexpr PlaneShuffles kShuffles;

#undef VLM_JPEG_BODY

}  // namespace vlm::imaging::jpeg::bodies
