#include "imaging/lzw.h"

#include <cstring>

namespace vlm::imaging {

namespace {
constexpr uint32_t kClear = 256;
constexpr uint32_t kEndOfInformation = 257;
constexpr uint32_t kFirstFree = 258;
constexpr uint32_t kMaxWidth = 12;
// The table is restarted one code before it is full, as every common reader expects.
constexpr uint32_t kTableFull = 4094;
constexpr uint32_t kGenerationShift = 20;
constexpr uint32_t kMaxGeneration = (1u << (32 - kGenerationShift)) - 1;

inline uint32_t Slot(uint32_t key) {
  return (key * 2654435761u) >> (32 - 13);
}  // 13 = table bits
}  // namespace

LzwEncoder::LzwEncoder(std::vector<uint8_t>& out)
    : out_(out), keys_(kTableSize, 0), codes_(kTableSize, 0) {}

void LzwEncoder::ResetTable() {
  nextCode_ = kFirstFree;
  codeWidth_ = 9;
  if (++generation_ > kMaxGeneration) {
    std::fill(keys_.begin(), keys_.end(), 0u);
    generation_ = 1;
  }
}

void LzwEncoder::PutCode(uint32_t code) {
  bits_ = (bits_ << codeWidth_) | code;
  bitCount_ += codeWidth_;
  while (bitCount_ >= 8) {
    bitCount_ -= 8;
    out_.push_back(static_cast<uint8_t>(bits_ >> bitCount_));
  }
}

void LzwEncoder::Begin() {
  bits_ = 0;
  bitCount_ = 0;
  prefix_ = -1;
  ResetTable();
  PutCode(kClear);
}

void LzwEncoder::Write(const uint8_t* data, size_t size) {
  if (size == 0) {
    return;
  }
  size_t i = 0;
  uint32_t prefix;
  if (prefix_ < 0) {
    prefix = data[0];
    i = 1;
  } else {
    prefix = static_cast<uint32_t>(prefix_);
  }
  // Locals keep the hot loop in registers; the output grows by at most two bytes a code.
  uint32_t* keys = keys_.data();
  uint16_t* codes = codes_.data();
  uint32_t gen = generation_ << kGenerationShift;
  out_.reserve(out_.size() + size + size / 2 + 16);
  for (; i < size; ++i) {
    const uint32_t c = data[i];
    const uint32_t key = gen | (prefix << 8) | c;
    uint32_t slot = Slot(key);
    for (;;) {
      const uint32_t k = keys[slot];
      if (k == key) {
        prefix = codes[slot];
        goto next;
      }
      if ((k >> kGenerationShift) != (gen >> kGenerationShift)) {
        break;
      }
      slot = (slot + 1) & (kTableSize - 1);
    }
    PutCode(prefix);
    keys[slot] = key;
    codes[slot] = static_cast<uint16_t>(nextCode_);
    ++nextCode_;
    if (nextCode_ == kTableFull) {
      PutCode(kClear);
      ResetTable();
      gen = generation_ << kGenerationShift;
    } else if (nextCode_ > (1u << codeWidth_) - 1) {
      ++codeWidth_;
    }
    prefix = c;
  next:;
  }
  prefix_ = static_cast<int32_t>(prefix);
}

void LzwEncoder::Finish() {
  if (prefix_ >= 0) {
    PutCode(static_cast<uint32_t>(prefix_));
    // A reader adds a table entry for this code too, so the width of the final code follows.
    ++nextCode_;
    if (nextCode_ == kTableFull) {
      PutCode(kClear);
      ResetTable();
    } else if (nextCode_ > (1u << codeWidth_) - 1 && codeWidth_ < kMaxWidth) {
      ++codeWidth_;
    }
  }
  PutCode(kEndOfInformation);
  if (bitCount_ > 0) {
    out_.push_back(static_cast<uint8_t>(bits_ << (8 - bitCount_)));
    bitCount_ = 0;
  }
  prefix_ = -1;
}

void LzwEncode(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  LzwEncoder encoder(out);
  encoder.Begin();
  encoder.Write(data, size);
  encoder.Finish();
}

LzwDecodeResult LzwDecode(const uint8_t* data, size_t size, uint8_t* out, size_t outSize) {
  // Each table entry is a string already present in the output: its offset and length.
  // An entry is the previous string plus the first byte of the next, which directly follows
  // it in the output, so no string is ever stored twice.
  static_assert(kMaxWidth == 12);
  uint32_t offsets[4096];
  uint16_t lengths[4096];
  size_t pos = 0;
  size_t in = 0;
  uint64_t bits = 0;
  uint32_t bitCount = 0;
  uint32_t width = 9;
  uint32_t nextCode = kFirstFree;
  int64_t previous = -1;  // offset of the previous string, -1 right after a Clear
  uint32_t previousLength = 0;
  LzwDecodeResult result{0, false};

  while (pos < outSize) {
    while (bitCount < width) {
      if (in >= size) {
        result.produced = pos;
        return result;
      }
      bits = (bits << 8) | data[in++];
      bitCount += 8;
    }
    bitCount -= width;
    const uint32_t code = static_cast<uint32_t>(bits >> bitCount) & ((1u << width) - 1);
    if (code == kEndOfInformation) {
      break;
    }
    if (code == kClear) {
      width = 9;
      nextCode = kFirstFree;
      previous = -1;
      continue;
    }
    const size_t start = pos;
    uint32_t length;
    if (code < 256) {
      out[pos++] = static_cast<uint8_t>(code);
      length = 1;
    } else if (previous < 0) {
      result.corrupt = true;
      break;
    } else if (code < nextCode) {
      length = lengths[code];
      const size_t n = length <= outSize - pos ? length : outSize - pos;
      std::memcpy(out + pos, out + offsets[code], n);
      pos += n;
    } else if (code == nextCode) {
      // The string being defined by this very code: the previous one plus its first byte.
      length = previousLength + 1;
      const size_t n = length <= outSize - pos ? length : outSize - pos;
      const uint8_t* source = out + previous;
      for (size_t i = 0; i < n; ++i) {
        out[pos + i] = i < previousLength ? source[i] : source[0];
      }
      pos += n;
    } else {
      result.corrupt = true;
      break;
    }
    if (previous >= 0 && nextCode < 4096) {
      offsets[nextCode] = static_cast<uint32_t>(previous);
      lengths[nextCode] = static_cast<uint16_t>(previousLength + 1);
      ++nextCode;
      if (nextCode >= (1u << width) - 1 && width < kMaxWidth) {
        ++width;
      }
    }
    previous = static_cast<int64_t>(start);
    previousLength = length;
  }
  result.produced = pos;
  return result;
}

}  // namespace vlm::imaging
