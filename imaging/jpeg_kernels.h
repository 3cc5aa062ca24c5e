// The inner loops of the JPEG codec: colour conversion with chroma downsampling, chroma
// upsampling, the forward and inverse DCT and the Huffman coding of a block. Each comes in a
// plain build, the reference, and on x86 in SSSE3 and AVX2 (with BMI2) builds that give the
// same bytes; the row loops' choice of code (row_kernels.h) picks the build, so that one switch
// narrows every image loop. Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/jpeg_entropy.h"
#include "imaging/row_kernels.h"

namespace vlm::imaging::jpeg {

struct Kernels {
  // Forward DCT of the 8x8 samples at src, divided by the divisors whose reciprocals are given
  // and rounded half away from zero. The output is in the transposed layout: the
  // coefficient of row r, column c is at c * 8 + r.
  void (*forwardDct)(const uint8_t* src, int stride, const float* reciprocal, int16_t* out);
  // Inverse DCT of coefficients (transposed layout) times their multipliers, clamped to 0..255.
  void (*inverseDct)(const int16_t* coefficients, const float* dequant, uint8_t* out,
                     size_t stride);
  // Two rows of blue, green, red pixels to their luma rows and the chroma of each 2x2 square,
  // the rows padded to paddedWidth (even, >= width) by repeating their last pixel.
  void (*bgrToYCbCr420)(const uint8_t* row0, const uint8_t* row1, int width, int paddedWidth,
                        uint8_t* y0, uint8_t* y1, uint8_t* cb, uint8_t* cr);
  // The three component rows to blue, green, red pixels.
  void (*yCbCrToBgr)(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* bgr,
                     int width);
  // Triangle filter for a halved component, cw > 2: the nearer chroma row counts 3:1 against
  // the farther, then each column pair likewise. sums has room for cw + 16 values.
  void (*upsampleH2V2)(const uint8_t* near, const uint8_t* far, int16_t* sums, uint8_t* out,
                       int cw);
  // WriteBlock and BitReader::DecodeBlock.
  void (*encodeBlock)(const int16_t* scaled, int& lastDc, const HuffmanCodes& dc,
                      const HuffmanCodes& ac, BitWriter& writer);
  bool (*decodeBlock)(BitReader& reader, const HuffmanTable& dc, const HuffmanTable& ac,
                      int& predictor, int16_t* block, bool& damaged);
};

// The kernels of the build the row loops run.
const Kernels& ActiveKernels();
// The kernels of one build, or null when this processor cannot run it.
const Kernels* KernelsFor(imaging::detail::RowCode code);

namespace detail {
extern const Kernels kPlainKernels;
#if defined(__x86_64__) || defined(__i386__)
extern const Kernels kSsse3Kernels;
extern const Kernels kAvx2Kernels;
#endif
}  // namespace detail

}  // namespace vlm::imaging::jpeg
