// The inner row loops of the pixel operations. Each comes in a plain build for the baseline
// instruction set and, on x86 processors that have it, an AVX2 build; the widest one the
// processor supports runs unless a caller narrows the choice. Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlm::imaging::detail {

enum class RowCode { kPlain, kAvx2 };

// Whether this processor (and this build) can run the given code.
bool RowCodeAvailable(RowCode code);
// Selects the code the row loops run; false, and no change, when it is not available.
bool UseRowCode(RowCode code);
RowCode ActiveRowCode();

// Each 24-bit pixel (blue, green, red) to its grey value (59 G + 30 R + 11 B) / 100.
void GreyRow24(const uint8_t* from, uint8_t* to, size_t pixels);
// Each 24-bit pixel to white when blue + green + red > limit, else black.
void ThresholdRow24(const uint8_t* from, uint8_t* to, size_t pixels, uint32_t limit);
// Each byte to 0 below t and 255 from t up.
void ThresholdRow8(const uint8_t* from, uint8_t* to, size_t bytes, uint8_t t);
// Each byte to its complement.
void ComplementRow(const uint8_t* from, uint8_t* to, size_t bytes);

}  // namespace vlm::imaging::detail
