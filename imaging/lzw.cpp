#include "imaging/lzw.h"

#include <algorithm>
#include <cstring>

namespace vlm::imaging {

namespace {
constexpr uint32_t kClear = 256;
constexpr uint32_t kEndOfInformation = 257;
constexpr uint32_t kFirstFree = 258;
constexpr uint32_t kMaxWidth = 12;
// The table is restarted one code before it is full, as every common reader expects.
constexpr uint32_t kTableFull = 4094;
// The last-child cache tags entries with a 12-bit generation so that a reset need not clear it.
constexpr uint32_t kMaxGeneration = (1u << 12) - 1;

inline uint32_t Slot(uint32_t key) {
  return (key * 2654435761u) >> (32 - 13);
}  // 13 = table bits
}  // namespace

LzwEncoder::LzwEncoder(std::vector<uint8_t>& out)
    : out_(out), table_(kTableSize, 0), lastChild_(4096, 0), runCodes_(256 * kMaxRun, 0) {}

void LzwEncoder::ResetTable() {
  nextCode_ = kFirstFree;
  codeWidth_ = 9;
  std::fill(table_.begin(), table_.end(), 0u);
  if (++generation_ > kMaxGeneration) {
    std::fill(lastChild_.begin(), lastChild_.end(), 0u);
    generation_ = 1;
  }
  for (uint32_t c = 0; c < 256; ++c) {
    runLength_[c] = 1;
    runCodes_[c * kMaxRun] = static_cast<uint16_t>(c);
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
  // Locals keep the hot loop in registers. Every input byte emits at most one code of at most
  // 12 bits, plus a Clear code now and then, so the output is sized once up front.
  const size_t base = out_.size();
  out_.resize(base + size + size / 2 + 16);
  uint8_t* out = out_.data() + base;
  uint64_t bits = bits_;
  uint32_t bitCount = bitCount_;
  uint32_t width = codeWidth_;
  uint32_t nextCode = nextCode_;
  uint32_t* table = table_.data();
  uint16_t* runCodes = runCodes_.data();

  auto put = [&](uint32_t code) {
    bits = (bits << width) | code;
    bitCount += width;
    while (bitCount >= 8) {
      bitCount -= 8;
      *out++ = static_cast<uint8_t>(bits >> bitCount);
    }
  };

  uint32_t* lastChild = lastChild_.data();
  uint32_t childTag = generation_ << 8;
  while (i < size) {
    const uint32_t c = data[i];
    const uint32_t cached = lastChild[prefix];
    if ((cached >> 12) == (childTag | c)) {
      prefix = cached & 0xFFF;
      ++i;
      continue;
    }
    const uint32_t key = (prefix << 8) | c;
    uint32_t slot = Slot(key);
    uint32_t entry;
    while ((entry = table[slot]) != 0 && (entry >> 12) != key) {
      slot = (slot + 1) & (kTableSize - 1);
    }
    if (entry != 0) {
      lastChild[prefix] = ((childTag | c) << 12) | (entry & 0xFFF);
      prefix = entry & 0xFFF;
      ++i;
      continue;
    }
    put(prefix);
    table[slot] = (key << 12) | nextCode;
    lastChild[prefix] = ((childTag | c) << 12) | nextCode;
    // A new longest run of c: the prefix was the longest run so far and c extends it.
    const uint32_t known = runLength_[c];
    if (known < kMaxRun && runCodes[c * kMaxRun + known - 1] == prefix) {
      runCodes[c * kMaxRun + known] = static_cast<uint16_t>(nextCode);
      runLength_[c] = static_cast<uint16_t>(known + 1);
    }
    ++nextCode;
    if (nextCode == kTableFull) {
      put(kClear);
      nextCode_ = nextCode;
      ResetTable();
      nextCode = nextCode_;
      width = codeWidth_;
      childTag = generation_ << 8;
    } else if (nextCode > (1u << width) - 1) {
      ++width;
    }
    // The next string starts with c; when c repeats, every shorter run of it is in the table,
    // so matching one byte at a time would end on the longest known run that fits.
    prefix = c;
    ++i;
    const uint32_t longest = runLength_[c];
    if (longest > 1 && i < size && data[i] == c) {
      const size_t start = i - 1;
      const size_t limit = std::min<size_t>(longest, size - start);
      size_t n = 2;
      while (n < limit && data[start + n] == c) {
        ++n;
      }
      prefix = runCodes[c * kMaxRun + n - 1];
      i = start + n;
    }
  }
  bits_ = bits;
  bitCount_ = bitCount;
  codeWidth_ = width;
  nextCode_ = nextCode;
  out_.resize(static_cast<size_t>(out - out_.data()));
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
