#include "imaging/lzw.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vlm::imaging {

namespace {
constexpr uint32_t kClear = 256;
constexpr uint32_t kEndOfInformation = 257;
constexpr uint32_t kFirstFree = 258;
constexpr uint32_t kMaxWidth = 12;
// The table is restarted one code before it is full, as every common reader expects.
constexpr uint32_t kTableFull = 4094;
// Stands in the key of code 0, which marks a free slot, and matches no string.
constexpr uint32_t kNoKey = 0xFFFFFFFFu;
// Input is coded in pieces of this size into a buffer on the stack: every byte emits at most
// one code of at most 12 bits, plus a Clear code now and then, and each code is stored as a
// whole eight-byte word.
constexpr size_t kPiece = 4096;
constexpr size_t kPieceOutput = kPiece * 3 / 2 + 64;
constexpr uint64_t kEveryByte = 0x0101010101010101ull;

// The end of the run of c that starts at p, at most stop; eight bytes compared at a time.
const uint8_t* RunEnd(const uint8_t* p, const uint8_t* stop, uint8_t c) {
  const uint64_t pattern = c * kEveryByte;
  while (p + 8 <= stop) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    word ^= pattern;
    if (word != 0) {
      return p + (__builtin_ctzll(word) >> 3);
    }
    p += 8;
  }
  while (p < stop && *p == c) {
    ++p;
  }
  return p;
}

// Spreads the byte of a key over the bits of a slot.
constexpr std::array<uint16_t, 256> ByteHashes(uint32_t tableBits) {
  std::array<uint16_t, 256> hashes{};
  for (uint32_t c = 0; c < 256; ++c) {
    hashes[c] = static_cast<uint16_t>(((c * 0x9E5u) << (tableBits - 12)) & ((1u << tableBits) - 1));
  }
  return hashes;
}
}  // namespace

LzwEncoder::LzwEncoder(std::vector<uint8_t>& out)
    : out_(out), table_(kTableSize, 0), keys_(4096, kNoKey), runCodes_(256 * kMaxRun, 0) {
  // One copy of a byte is the byte's own code, in every table.
  for (uint32_t c = 0; c < 256; ++c) {
    runCodes_[c * kMaxRun] = static_cast<uint16_t>(c);
  }
}

void LzwEncoder::ResetTable() {
  nextCode_ = kFirstFree;
  codeWidth_ = 9;
  std::fill(table_.begin(), table_.end(), uint16_t{0});
  for (uint32_t c = 0; c < 256; ++c) {
    runLength_[c] = 1;
    runTail_[c] = static_cast<uint16_t>(c);
  }
}

void LzwEncoder::PutCode(uint32_t code) {
  bits_ |= uint64_t{code} << (64 - bitCount_ - codeWidth_);
  bitCount_ += codeWidth_;
  while (bitCount_ >= 8) {
    out_.push_back(static_cast<uint8_t>(bits_ >> 56));
    bits_ <<= 8;
    bitCount_ -= 8;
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
  size_t done = 0;
  while (done < size) {
    done += WritePiece(data + done, std::min(size - done, kPiece), size - done);
  }
}

size_t LzwEncoder::WritePiece(const uint8_t* data, size_t size, size_t available) {
  const uint8_t* p = data;
  const uint8_t* const end = data + size;
  const uint8_t* const limit = data + available;
  uint32_t prefix;
  if (prefix_ < 0) {
    prefix = *p++;
  } else {
    prefix = static_cast<uint32_t>(prefix_);
    // A run that the last piece ended in goes on as far as the table knows longer runs. The
    // codes of the runs of a byte grow with their length, so the prefix's length is found by
    // halving.
    const uint32_t c = *p;
    const uint16_t* const runs = runCodes_.data() + c * kMaxRun;
    uint32_t low = 0;
    uint32_t high = runLength_[c];
    while (high - low > 1) {
      const uint32_t middle = (low + high) / 2;
      (runs[middle] <= prefix ? low : high) = middle;
    }
    if (runs[low] == prefix) {
      const uint32_t length = low + 1;
      const uint8_t* const stop =
          p + std::min<size_t>(static_cast<size_t>(limit - p), runLength_[c] - length);
      const uint8_t* const q = RunEnd(p, stop, static_cast<uint8_t>(c));
      prefix = runs[low + static_cast<size_t>(q - p)];
      p = q;
    }
  }
  uint8_t buffer[kPieceOutput];
  uint8_t* out = buffer;
  // Locals keep the hot loop in registers.
  uint64_t bits = bits_;
  uint32_t bitCount = bitCount_;
  uint32_t width = codeWidth_;
  uint32_t nextCode = nextCode_;
  // The next code at which the width grows or the table restarts: one comparison a code.
  uint32_t event = std::min(1u << width, kTableFull);
  uint16_t* const table = table_.data();
  uint32_t* const keys = keys_.data();
  uint16_t* const runCodes = runCodes_.data();
  constexpr uint32_t kMask = kTableSize - 1;
  constexpr uint32_t kProbeStep = 0x9E5;  // odd: every slot in turn
  static_assert(kTableBits >= 12, "codes index the table directly");
  static constexpr std::array<uint16_t, 256> kByteHash = ByteHashes(kTableBits);

  // Fewer than eight bits stay pending after each code, so one unconditional eight-byte store
  // takes the code out without a data-dependent branch.
  auto put = [&](uint32_t code) {
    bits |= uint64_t{code} << (64 - bitCount - width);
    bitCount += width;
    const uint64_t word = __builtin_bswap64(bits);
    std::memcpy(out, &word, 8);
    out += bitCount >> 3;
    bits <<= bitCount & ~7u;
    bitCount &= 7;
  };

  // The code of prefix + c, or 0 with slot at the free slot for it. The byte's part of the
  // hash does not wait for the previous look-up, and both parts stay below the table size.
  auto find = [&](uint32_t c, uint32_t key, uint32_t& slot) -> uint32_t {
    slot = prefix ^ kByteHash[c];
    uint32_t code = table[slot];
    if (keys[code] == key) {
      return code;
    }
    // Neighbouring slots hold neighbouring codes, so collisions step far away.
    while (code != 0) {
      slot = (slot + kProbeStep) & kMask;
      code = table[slot];
      if (keys[code] == key) {
        return code;
      }
    }
    return 0;
  };

  while (p < end) {
    uint32_t c = *p;
    uint32_t key = (prefix << 8) | c;
    uint32_t slot;
    uint32_t code = find(c, key, slot);
    if (code != 0) {
      // The string goes on. Its first step and the ones after have branches of their own,
      // which the processor predicts better than one branch for both.
      bool ended = false;
      do {
        prefix = code;
        if (++p == end) {
          ended = true;
          break;
        }
        c = *p;
        key = (prefix << 8) | c;
        code = find(c, key, slot);
      } while (code != 0);
      if (ended) {
        break;
      }
    }
    put(prefix);
    table[slot] = static_cast<uint16_t>(nextCode);
    keys[nextCode] = key;
    if (runTail_[c] == prefix) {
      // The longest run of c so far, extended by one more c.
      const uint32_t length = runLength_[c];
      runCodes[c * kMaxRun + length] = static_cast<uint16_t>(nextCode);
      runLength_[c] = static_cast<uint16_t>(length + 1);
      runTail_[c] = length + 1 < kMaxRun ? static_cast<uint16_t>(nextCode) : uint16_t{0xFFFF};
    }
    if (++nextCode == event) {
      if (nextCode == kTableFull) {
        put(kClear);
        ResetTable();
        nextCode = nextCode_;
        width = codeWidth_;
      } else {
        ++width;
      }
      event = std::min(1u << width, kTableFull);
    }
    // The next string starts with c. Every shorter run of c is in the table, so when c
    // repeats, matching byte by byte would end on the longest known run that fits. A run may
    // go on past the piece: it emits no code there.
    ++p;
    prefix = c;
    if (p < limit && *p == c && runLength_[c] > 1) {
      const uint8_t* const stop =
          p + std::min<size_t>(static_cast<size_t>(limit - p), runLength_[c] - 1u);
      const uint8_t* const q = RunEnd(p + 1, stop, static_cast<uint8_t>(c));
      prefix = runCodes[c * kMaxRun + static_cast<size_t>(q - p)];
      p = q;
    }
  }
  bits_ = bits;
  bitCount_ = bitCount;
  codeWidth_ = width;
  nextCode_ = nextCode;
  prefix_ = static_cast<int32_t>(prefix);
  out_.insert(out_.end(), buffer, out);
  return static_cast<size_t>(p - data);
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
    out_.push_back(static_cast<uint8_t>(bits_ >> 56));
    bits_ = 0;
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

namespace {

// One stream of LzwEncodePair: plain greedy LZW with the codes and widths of LzwEncoder, so the
// two give the same bytes. A slot holds a string's key (prefix << 8 | byte) above its code, so a
// look-up is one load; a new table clears only the slots its codes took.
constexpr uint32_t kLaneSlotBits = 15;
constexpr uint32_t kLaneSlots = 1u << kLaneSlotBits;

struct Lane {
  const uint8_t* p;
  const uint8_t* end;
  uint8_t* at;  // output
  uint64_t bits;
  uint32_t count;
  uint32_t width;
  uint32_t next;
  uint32_t event;
  uint32_t* slots;
  uint16_t* slotOf;  // each code's slot
};

[[gnu::always_inline]] inline void LanePut(Lane& l, uint32_t code) {
  l.bits |= uint64_t{code} << (64 - l.count - l.width);
  l.count += l.width;
  const uint64_t word = __builtin_bswap64(l.bits);
  std::memcpy(l.at, &word, 8);
  l.at += l.count >> 3;
  l.bits <<= l.count & ~7u;
  l.count &= 7;
}

[[gnu::always_inline]] inline void LaneReset(Lane& l) {
  for (uint32_t code = kFirstFree; code < l.next; ++code) {
    l.slots[l.slotOf[code]] = 0;
  }
  l.next = kFirstFree;
  l.width = 9;
  l.event = 1u << 9;
}

// Takes in one byte: the string goes on when the table knows it, else its code goes out and
// the longer string becomes the next code. Whether a string goes on follows the data, which on
// scanned pages no branch predictor guesses; so both outcomes are computed and selected.
// `prefix` is the code of the string taken in so far.
[[gnu::always_inline]] inline void LaneByte(Lane& l, uint32_t& prefix) {
  static constexpr std::array<uint16_t, 256> kByteHash = ByteHashes(kLaneSlotBits);
  constexpr uint32_t kMask = kLaneSlots - 1;
  constexpr uint32_t kProbeStep = 0x9E5;
  const uint32_t c = *l.p++;
  const uint32_t key = (prefix << 8) | c;
  uint32_t slot = prefix ^ kByteHash[c];
  uint32_t value = l.slots[slot];
  while (value != 0 && (value >> 12) != key)
    [[unlikely]] {
      slot = (slot + kProbeStep) & kMask;
      value = l.slots[slot];
    }
  const bool found = value != 0;
  const uint32_t width = found ? 0 : l.width;
  l.bits |= (uint64_t{prefix} << 32 << (32 - l.count - l.width)) & (found ? 0 : ~uint64_t{0});
  l.count += width;
  const uint64_t word = __builtin_bswap64(l.bits);
  std::memcpy(l.at, &word, 8);
  l.at += l.count >> 3;
  l.bits <<= l.count & ~7u;
  l.count &= 7;
  l.slots[slot] = found ? value : (key << 12) | l.next;
  l.slotOf[l.next] = static_cast<uint16_t>(slot);
  l.next += found ? 0 : 1;
  prefix = found ? value & 0xFFF : c;
  if (l.next == l.event) [[unlikely]] {
    if (l.next == kTableFull) {
      LanePut(l, kClear);
      LaneReset(l);
    } else {
      ++l.width;
      l.event = std::min(1u << l.width, kTableFull);
    }
  }
}

// The code of the last string, and the entry a reader makes for it.
[[gnu::always_inline]] inline void LaneEnd(Lane& l, uint32_t prefix) {
  LanePut(l, prefix);
  if (++l.next == kTableFull) {
    LanePut(l, kClear);
    LaneReset(l);
  } else if (l.next > (1u << l.width) - 1 && l.width < kMaxWidth) {
    ++l.width;
  }
  LanePut(l, kEndOfInformation);
  if (l.count > 0) {
    *l.at++ = static_cast<uint8_t>(l.bits >> 56);
  }
  LaneReset(l);
}

}  // namespace

void LzwEncodePair(const uint8_t* a, size_t aSize, std::vector<uint8_t>& aOut, const uint8_t* b,
                   size_t bSize, std::vector<uint8_t>& bOut) {
  // Every byte emits at most one code of at most 12 bits, a Clear code comes with each new
  // table, and each code is stored as a whole eight-byte word.
  const auto room = [](size_t size) { return size * 3 / 2 + size / 2048 * 2 + 64; };
  const size_t aStart = aOut.size();
  const size_t bStart = bOut.size();
  aOut.resize(aStart + room(aSize));
  bOut.resize(bStart + room(bSize));
  // The tables stay with the thread, cleared as they are left, so that a page's many strips
  // neither allocate nor clear whole tables.
  thread_local std::vector<uint32_t> slots(2 * size_t{kLaneSlots}, 0);
  thread_local std::vector<uint16_t> slotOf(2 * 4096);
  Lane first{a,   a + aSize,    aOut.data() + aStart, 0, 0, 9, kFirstFree,
             512, slots.data(), slotOf.data()};
  Lane second{b,
              b + bSize,
              bOut.data() + bStart,
              0,
              0,
              9,
              kFirstFree,
              512,
              slots.data() + kLaneSlots,
              slotOf.data() + 4096};
  LanePut(first, kClear);
  LanePut(second, kClear);
  // Each lane's look-ups wait on its previous ones; taking a byte into each in turn lets the
  // processor work on both at once.
  uint32_t firstPrefix = aSize > 0 ? *first.p++ : 0;
  uint32_t secondPrefix = bSize > 0 ? *second.p++ : 0;
  while (first.p < first.end && second.p < second.end) {
    LaneByte(first, firstPrefix);
    LaneByte(second, secondPrefix);
  }
  while (first.p < first.end) {
    LaneByte(first, firstPrefix);
  }
  while (second.p < second.end) {
    LaneByte(second, secondPrefix);
  }
  if (aSize > 0) {
    LaneEnd(first, firstPrefix);
  } else {
    LanePut(first, kEndOfInformation);
    if (first.count > 0) {
      *first.at++ = static_cast<uint8_t>(first.bits >> 56);
    }
  }
  if (bSize > 0) {
    LaneEnd(second, secondPrefix);
  } else {
    LanePut(second, kEndOfInformation);
    if (second.count > 0) {
      *second.at++ = static_cast<uint8_t>(second.bits >> 56);
    }
  }
  aOut.resize(static_cast<size_t>(first.at - aOut.data()));
  bOut.resize(static_cast<size_t>(second.at - bOut.data()));
}

LzwDecodeResult LzwDecode(const uint8_t* data, size_t size, uint8_t* out, size_t outSize) {
  // Each table entry is a string already present in the output: its offset and length.
  // An entry is the previous string plus the first byte of the next, which directly follows
  // it in the output, so no string is ever stored twice.
  static_assert(kMaxWidth == 12);
  uint32_t offsets[4096];
  uint16_t lengths[4096];
  size_t pos = 0;
  // The next bits at the top of a word, refilled eight bytes at a time while they last; the
  // bits of a byte that does not fit yet come in again with the next refill.
  size_t in = 0;
  uint64_t window = 0;
  uint32_t count = 0;
  uint64_t bitsLeft = uint64_t{size} * 8;
  uint32_t width = 9;
  uint32_t nextCode = kFirstFree;
  int64_t previous = -1;  // offset of the previous string, -1 right after a Clear
  uint32_t previousLength = 0;
  LzwDecodeResult result{0, false};

  while (pos < outSize) {
    if (bitsLeft < width) {
      result.produced = pos;
      return result;
    }
    if (count < width) {
      if (in + 8 <= size) {
        uint64_t word;
        std::memcpy(&word, data + in, 8);
        window |= __builtin_bswap64(word) >> count;
        in += (63 - count) >> 3;
        count |= 56;
      } else {
        while (count <= 56 && in < size) {
          window |= uint64_t{data[in++]} << (56 - count);
          count += 8;
        }
      }
    }
    const uint32_t code = static_cast<uint32_t>(window >> (64 - width));
    window <<= width;
    count -= width;
    bitsLeft -= width;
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
      const uint8_t* source = out + offsets[code];
      if (length <= 16 && outSize - pos >= 16) {
        // Short strings, the common case, move as two words; the string lies wholly before
        // pos, and bytes copied past its end are overwritten by what follows.
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, source, 8);
        std::memcpy(&b, source + 8, 8);
        std::memcpy(out + pos, &a, 8);
        std::memcpy(out + pos + 8, &b, 8);
        pos += length;
      } else {
        const size_t n = length <= outSize - pos ? length : outSize - pos;
        std::memcpy(out + pos, source, n);
        pos += n;
      }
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
