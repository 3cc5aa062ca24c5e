#include "imaging/packbits.h"

#include <cstring>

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

PackBitsDecodeResult PackBitsDecode(const uint8_t* data, size_t size, uint8_t* out,
                                    size_t outSize) {
  size_t in = 0;
  size_t pos = 0;
  while (pos < outSize && in < size) {
    const int n = static_cast<int8_t>(data[in++]);
    if (n >= 0) {
      size_t count = static_cast<size_t>(n) + 1;
      if (count > size - in) {
        count = size - in;
      }
      if (count > outSize - pos) {
        count = outSize - pos;
      }
      std::memcpy(out + pos, data + in, count);
      in += static_cast<size_t>(n) + 1 <= size - in ? static_cast<size_t>(n) + 1 : size - in;
      pos += count;
    } else if (n != -128) {
      if (in >= size) {
        break;
      }
      size_t count = static_cast<size_t>(1 - n);
      if (count > outSize - pos) {
        count = outSize - pos;
      }
      std::memset(out + pos, data[in++], count);
      pos += count;
    }
  }
  return {pos, in};
}

}  // namespace vlm::imaging
