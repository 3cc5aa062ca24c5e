// The row loops are plain per-pixel loops that the compiler vectorises; the build for wider
// vector units is the same source compiled for that target.
#include "imaging/row_kernels.h"

#include <atomic>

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

// `from` == `to` means in place; otherwise the rows must not overlap (callers hand over a copy
// of a row that would).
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

#undef VLM_ROW_BODY

struct Kernels {
  void (*grey24)(const uint8_t*, uint8_t*, size_t);
  void (*threshold24)(const uint8_t*, uint8_t*, size_t, uint16_t);
  void (*threshold8)(const uint8_t*, uint8_t*, size_t, uint8_t);
  void (*complement)(const uint8_t*, uint8_t*, size_t);
};

// The same bodies once per target.
namespace plain {
void Grey24(const uint8_t* from, uint8_t* to, size_t pixels) {
  GreyBody(from, to, pixels);
}
void Threshold24Row(const uint8_t* from, uint8_t* to, size_t pixels, uint16_t limit) {
  Threshold24(from, to, pixels, limit);
}
void Threshold8Row(const uint8_t* from, uint8_t* to, size_t bytes, uint8_t t) {
  Threshold8(from, to, bytes, t);
}
void ComplementBytes(const uint8_t* from, uint8_t* to, size_t bytes) {
  Complement(from, to, bytes);
}
constexpr Kernels kKernels{Grey24, Threshold24Row, Threshold8Row, ComplementBytes};
}  // namespace plain

#if defined(__x86_64__) || defined(__i386__)
#define VLM_HAS_AVX2_BUILD 1
namespace avx2 {
[[gnu::target("avx2")]] void Grey24(const uint8_t* from, uint8_t* to, size_t pixels) {
  GreyBody(from, to, pixels);
}
[[gnu::target("avx2")]] void Threshold24Row(const uint8_t* from, uint8_t* to, size_t pixels,
                                            uint16_t limit) {
  Threshold24(from, to, pixels, limit);
}
[[gnu::target("avx2")]] void Threshold8Row(const uint8_t* from, uint8_t* to, size_t bytes,
                                           uint8_t t) {
  Threshold8(from, to, bytes, t);
}
[[gnu::target("avx2")]] void ComplementBytes(const uint8_t* from, uint8_t* to, size_t bytes) {
  Complement(from, to, bytes);
}
constexpr Kernels kKernels{Grey24, Threshold24Row, Threshold8Row, ComplementBytes};
}  // namespace avx2
#endif

const Kernels* KernelsFor(RowCode code) {
  switch (code) {
    case RowCode::kPlain:
      return &plain::kKernels;
    case RowCode::kAvx2:
#ifdef VLM_HAS_AVX2_BUILD
      return __builtin_cpu_supports("avx2") ? &avx2::kKernels : nullptr;
#else
      return nullptr;
#endif
  }
  return nullptr;
}

std::atomic<const Kernels*>& Active() {
  static std::atomic<const Kernels*> active{[] {
    const Kernels* widest = KernelsFor(RowCode::kAvx2);
    return widest != nullptr ? widest : &plain::kKernels;
  }()};
  return active;
}

const Kernels& Current() {
  return *Active().load(std::memory_order_relaxed);
}

}  // namespace

bool RowCodeAvailable(RowCode code) {
  return KernelsFor(code) != nullptr;
}

bool UseRowCode(RowCode code) {
  const Kernels* kernels = KernelsFor(code);
  if (kernels == nullptr) {
    return false;
  }
  Active().store(kernels, std::memory_order_relaxed);
  return true;
}

RowCode ActiveRowCode() {
  return Active().load(std::memory_order_relaxed) == &plain::kKernels ? RowCode::kPlain
                                                                      : RowCode::kAvx2;
}

void GreyRow24(const uint8_t* from, uint8_t* to, size_t pixels) {
  Current().grey24(from, to, pixels);
}

void ThresholdRow24(const uint8_t* from, uint8_t* to, size_t pixels, uint32_t limit) {
  // Beyond the largest sum every pixel is black, as the largest sum itself gives.
  Current().threshold24(from, to, pixels, static_cast<uint16_t>(limit < 765 ? limit : 765));
}

void ThresholdRow8(const uint8_t* from, uint8_t* to, size_t bytes, uint8_t t) {
  Current().threshold8(from, to, bytes, t);
}

void ComplementRow(const uint8_t* from, uint8_t* to, size_t bytes) {
  Current().complement(from, to, bytes);
}

}  // namespace vlm::imaging::detail
