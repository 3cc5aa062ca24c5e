// The plain build of the JPEG kernels, the reference for the others, and the choice of build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include "imaging/jpeg_kernels.h"

#include "imaging/jpeg_kernel_bodies.h"

namespace vlm::imaging::jpeg {
namespace {

// The wrappers below give each plain body an address of its own, so that the kernel table can hold
// pointers to code built for this target only.
void ForwardDct(const uint8_t* src, int stride, const float* reciprocal, int16_t* out) {
  bodies::ForwardDct(src, stride, reciprocal, out);
}
void InverseDct(const int16_t* coefficients, const float* dequant, uint8_t* out, size_t stride) {
  bodies::InverseDct(coefficients, dequant, out, stride);
}
// Conversion starts at column 0, so the whole padded row is written.
void BgrToYCbCr420(const uint8_t* row0, const uint8_t* row1, int width, int paddedWidth,
                   uint8_t* y0, uint8_t* y1, uint8_t* cb, uint8_t* cr) {
  bodies::BgrToYCbCr420(row0, row1, width, paddedWidth, y0, y1, cb, cr, 0);
}
void YCbCrToBgr(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* bgr, int width) {
  bodies::YCbCrToBgr(y, cb, cr, bgr, width);
}
void UpsampleH2V2(const uint8_t* near, const uint8_t* far, int16_t* sums, uint8_t* out, int cw) {
  bodies::UpsampleH2V2(near, far, sums, out, cw);
}

void EncodeBlock(const int16_t* scaled, int& lastDc, const HuffmanCodes& dc, const HuffmanCodes& ac,
                 BitWriter& writer) {
  WriteBlock(scaled, lastDc, dc, ac, writer);
}

bool DecodeBlock(BitReader& reader, const HuffmanTable& dc, const HuffmanTable& ac, int& predictor,
                 int16_t* block, bool& damaged) {
  return reader.DecodeBlock(dc, ac, predictor, block, damaged);
}

}  // namespace

namespace detail {
// The members are filled by position, so this order has to follow the order of the members of
// Kernels.
const Kernels kPlainKernels{ForwardDct,   InverseDct,  BgrToYCbCr420, YCbCrToBgr,
                            UpsampleH2V2, EncodeBlock, DecodeBlock};
}  // namespace detail

// Null when the requested build is not compiled for this architecture or the processor cannot run
// it. The AVX2 build also needs BMI and BMI2, because its block coders are compiled to use their
// variable shifts.
const Kernels* KernelsFor(imaging::detail::RowCode code) {
  using imaging::detail::RowCode;
  switch (code) {
    case RowCode::kPlain:
      return &detail::kPlainKernels;
    case RowCode::kSsse3:
#if defined(__x86_64__) || defined(__i386__)
      return imaging::detail::RowCodeAvailable(code) ? &detail::kSsse3Kernels : nullptr;
#else
      return nullptr;
#endif
    case RowCode::kAvx2:
#if defined(__x86_64__) || defined(__i386__)
      if (imaging::detail::RowCodeAvailable(code) && __builtin_cpu_supports("bmi") &&
          __builtin_cpu_supports("bmi2")) {
        return &detail::kAvx2Kernels;
      }
#endif
      return nullptr;
  }
  return nullptr;
}

// Falls back to the plain kernels when the active row code has no usable build, so callers always
// get a table.
const Kernels& ActiveKernels() {
  const Kernels* kernels = KernelsFor(imaging::detail::ActiveRowCode());
  return kernels != nullptr ? *kernels : detail::kPlainKernels;
}

}  // namespace vlm::imaging::jpeg
