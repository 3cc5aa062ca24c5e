// PackBits run-length coding (TIFF compression 32773). Each row is coded on its own, so the
// encoder takes one row at a time and appends to a byte vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vlm::imaging {

void PackBitsEncodeRow(const uint8_t* row, size_t size, std::vector<uint8_t>& out);

struct PackBitsDecodeResult {
  size_t produced;  // bytes written to out
  size_t consumed;  // input bytes used
};

// Decodes until outSize bytes are produced or the input ends; never writes beyond outSize.
PackBitsDecodeResult PackBitsDecode(const uint8_t* data, size_t size, uint8_t* out, size_t outSize);

}  // namespace vlm::imaging
