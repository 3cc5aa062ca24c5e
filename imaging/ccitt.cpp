#include "imaging/ccitt.h"

#include <algorithm>
#include <cstring>

namespace vlm::imaging {

namespace {

struct Code {
  uint16_t run;
  const char* bits;
};

// Terminating codes, run lengths 0 to 63.
constexpr const char* kWhiteTerminating[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};
constexpr const char* kBlackTerminating[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111"};
// Make-up codes, run lengths 64 to 1728 in steps of 64.
constexpr const char* kWhiteMakeup[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011"};
constexpr const char* kBlackMakeup[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",
    "000000110100",  "000000110101",  "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101"};
// Make-up codes shared by both colours, run lengths 1792 to 2560.
constexpr const char* kExtendedMakeup[13] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111"};

constexpr uint32_t kEol = 1;  // 000000000001
constexpr uint32_t kEolLength = 12;
constexpr uint32_t kMaxRun = 2560;

struct BitCode {
  uint16_t value;
  uint8_t length;
};

BitCode Parse(const char* bits) {
  BitCode code{0, 0};
  for (; *bits; ++bits) {
    code.value = static_cast<uint16_t>((code.value << 1) | (*bits == '1'));
    ++code.length;
  }
  return code;
}

enum : uint8_t { kInvalid = 0, kTerminating, kMakeup, kEndOfLine };

// Run codes decoded by a look-up of the next 13 bits, the longest code, for both colours. An
// entry packs the code length (bits 0..3, 0 for no code), the kind (bits 4..5) and the run
// (bits 6..15, in units of 64 for make-up codes) into 16 bits, so the tables stay small.
constexpr uint32_t kLookupBits = 13;

inline uint32_t EntryLength(uint16_t e) {
  return e & 15u;
}
inline uint32_t EntryKind(uint16_t e) {
  return (e >> 4) & 3u;
}
inline uint32_t EntryRun(uint16_t e) {
  return EntryKind(e) == kMakeup ? (uint32_t{e} >> 6) * 64 : uint32_t{e} >> 6;
}

}  // namespace

struct FaxTables {
  BitCode terminating[2][64];
  BitCode makeup[2][40];  // index run / 64 - 1, up to 2560
  uint16_t white[1u << kLookupBits];
  uint16_t black[1u << kLookupBits];
  // A white terminating code and the black one after it when both lie in the next 13 bits:
  // black run << 16 | white run << 8 | both lengths; 0 when they do not. Text rows are mostly
  // such short pairs, and one look-up for two runs halves the chain of dependent reads.
  uint32_t pairs[1u << kLookupBits];
  // The whole code of each run below kMaxRun + 64, make-up and terminating code together:
  // bits << 5 | length, at most 25 bits.
  uint32_t runs[2][kMaxRun + 64];

  FaxTables() {
    std::memset(white, 0, sizeof white);
    std::memset(black, 0, sizeof black);
    std::memset(pairs, 0, sizeof pairs);
    for (int colour = 0; colour < 2; ++colour) {
      const char* const* term = colour ? kBlackTerminating : kWhiteTerminating;
      const char* const* make = colour ? kBlackMakeup : kWhiteMakeup;
      for (int i = 0; i < 64; ++i) {
        terminating[colour][i] = Parse(term[i]);
        Fill(colour, terminating[colour][i], static_cast<uint32_t>(i), kTerminating);
      }
      for (int i = 0; i < 27; ++i) {
        makeup[colour][i] = Parse(make[i]);
        Fill(colour, makeup[colour][i], static_cast<uint32_t>(i + 1), kMakeup);
      }
      for (int i = 0; i < 13; ++i) {
        makeup[colour][27 + i] = Parse(kExtendedMakeup[i]);
        Fill(colour, makeup[colour][27 + i], static_cast<uint32_t>(28 + i), kMakeup);
      }
      Fill(colour, BitCode{kEol, kEolLength}, 0, kEndOfLine);
    }
    for (int colour = 0; colour < 2; ++colour) {
      for (uint32_t run = 0; run < kMaxRun + 64; ++run) {
        const BitCode end = terminating[colour][run % 64];
        uint32_t value = end.value;
        uint32_t length = end.length;
        if (run >= 64) {
          const BitCode head = makeup[colour][run / 64 - 1];
          value |= static_cast<uint32_t>(head.value) << end.length;
          length += head.length;
        }
        runs[colour][run] = value << 5 | length;
      }
    }
    for (uint32_t bits = 0; bits < (1u << kLookupBits); ++bits) {
      const uint16_t first = white[bits];
      if (EntryKind(first) != kTerminating) {
        continue;
      }
      const uint32_t used = EntryLength(first);
      const uint16_t second = black[(bits << used) & ((1u << kLookupBits) - 1)];
      if (EntryKind(second) == kTerminating && used + EntryLength(second) <= kLookupBits) {
        pairs[bits] = EntryRun(second) << 16 | EntryRun(first) << 8 | (used + EntryLength(second));
      }
    }
  }

  void Fill(int colour, BitCode code, uint32_t value, uint32_t kind) {
    uint16_t* table = colour ? black : white;
    const uint32_t shift = kLookupBits - code.length;
    const uint32_t first = static_cast<uint32_t>(code.value) << shift;
    const uint16_t entry = static_cast<uint16_t>(value << 6 | kind << 4 | code.length);
    for (uint32_t i = 0; i < (1u << shift); ++i) {
      table[first + i] = entry;
    }
  }
};

namespace {

const FaxTables& GetTables() {
  static const FaxTables tables;
  return tables;
}

// Two-dimensional mode codes, looked up by the next 7 bits; vertical modes carry their offset
// so that the common case needs no dispatch. An entry packs the code length (bits 0..2), the
// mode (bits 3..4) and the offset + 3 (bits 5..7) into one byte.
enum Mode : uint8_t { kModeInvalid, kModePass, kModeHorizontal, kModeVertical };

constexpr uint8_t ModeEntry(Mode mode, int delta, uint32_t length) {
  return static_cast<uint8_t>(length | mode << 3 | (delta + 3) << 5);
}
inline uint32_t ModeLength(uint8_t e) {
  return e & 7u;
}
inline uint32_t ModeOf(uint8_t e) {
  return (e >> 3) & 3u;
}
inline int32_t ModeDelta(uint8_t e) {
  return static_cast<int32_t>(e >> 5) - 3;
}

struct ModeTable {
  uint8_t entries[128];
  ModeTable() {
    for (uint32_t v = 0; v < 128; ++v) {
      uint8_t e = ModeEntry(kModeInvalid, 0, 0);
      if (v & 0x40) {
        e = ModeEntry(kModeVertical, 0, 1);
      } else if ((v >> 4) == 3) {
        e = ModeEntry(kModeVertical, 1, 3);
      } else if ((v >> 4) == 2) {
        e = ModeEntry(kModeVertical, -1, 3);
      } else if ((v >> 4) == 1) {
        e = ModeEntry(kModeHorizontal, 0, 3);
      } else if ((v >> 3) == 1) {
        e = ModeEntry(kModePass, 0, 4);
      } else if ((v >> 1) == 3) {
        e = ModeEntry(kModeVertical, 2, 6);
      } else if ((v >> 1) == 2) {
        e = ModeEntry(kModeVertical, -2, 6);
      } else if (v == 3) {
        e = ModeEntry(kModeVertical, 3, 7);
      } else if (v == 2) {
        e = ModeEntry(kModeVertical, -3, 7);
      }
      entries[v] = e;
    }
  }
};

const ModeTable& GetModeTable() {
  static const ModeTable table;
  return table;
}

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Stores the positions where the colour changes (white to black first), given rows whose
// black pixels are 1 bits once flipped with flip, and returns their number (at most width);
// padded holds the row with at least 8 spare bytes.
uint32_t FindChanges(const uint8_t* padded, uint32_t width, uint64_t flip, uint32_t* changes) {
  uint32_t count = 0;
  uint64_t previousBit = 0;
  const uint32_t words = (width + 63) / 64;
  for (uint32_t w = 0; w < words; ++w) {
    const uint64_t word = LoadBigEndian64(padded + w * 8) ^ flip;
    uint64_t transitions = word ^ ((word >> 1) | (previousBit << 63));
    previousBit = word & 1;
    while (transitions) {
      const uint32_t bit = static_cast<uint32_t>(__builtin_clzll(transitions));
      const uint32_t position = w * 64 + bit;
      if (position >= width) {
        break;
      }
      changes[count++] = position;
      transitions &= ~(uint64_t{1} << (63 - bit));
    }
  }
  return count;
}

}  // namespace

FaxEncoder::FaxEncoder(FaxScheme scheme, uint32_t width, int blackBit, std::vector<uint8_t>& out)
    : scheme_(scheme),
      width_(width),
      flip_(blackBit ? 0x00 : 0xFF),
      out_(out),
      padded_(((width + 63) / 64) * 8 + 8, 0),
      // The changes of a row and three copies of the width after them.
      reference_(size_t{width} + 4, width),
      coding_(size_t{width} + 4, width),
      // A row codes at most one run a pixel; no run or mode takes 64 bits a pixel.
      rowCodes_(8 * (size_t{width} + 8)) {
  GetTables();
}

FaxEncoder::BitWriter FaxEncoder::StartRow() {
  return BitWriter{rowCodes_.data(), bits_, bitCount_};
}

void FaxEncoder::EndRow(const BitWriter& writer) {
  out_.insert(out_.end(), rowCodes_.data(), writer.out);
  bits_ = writer.bits;
  bitCount_ = writer.count;
}

namespace {

// Puts the codes of one run; inlined so that the writer stays in registers.
template <typename Writer>
inline void PutRun(Writer& writer, const FaxTables& t, uint32_t run, int black) {
  while (run >= kMaxRun + 64) {
    const BitCode c = t.makeup[black][kMaxRun / 64 - 1];
    writer.Put(c.value, c.length);
    run -= kMaxRun;
  }
  const uint32_t code = t.runs[black][run];
  writer.Put(code >> 5, code & 31);
}

}  // namespace

void FaxEncoder::EncodeRow(const uint8_t* row) {
  // A copy with spare bytes behind it, read a word at a time; what lies past the width is
  // never taken for a change.
  std::memcpy(padded_.data(), row, (width_ + 7) / 8);
  uint32_t* const coding = coding_.data();
  const uint32_t changes = FindChanges(padded_.data(), width_, flip_ ? ~uint64_t{0} : 0, coding);
  const FaxTables& tables = GetTables();
  BitWriter writer = StartRow();

  if (scheme_ != FaxScheme::kGroup4) {
    if (scheme_ == FaxScheme::kGroup3OneDimensional) {
      writer.Put(kEol, kEolLength);
    }
    uint32_t position = 0;
    int black = 0;
    for (uint32_t i = 0; i < changes; ++i) {
      PutRun(writer, tables, coding[i] - position, black);
      position = coding[i];
      black ^= 1;
    }
    PutRun(writer, tables, width_ - position, black);
    if (scheme_ == FaxScheme::kModifiedHuffman) {
      writer.FlushToByte();
    }
    EndRow(writer);
    return;
  }

  coding[changes] = width_;
  coding[changes + 1] = width_;
  coding[changes + 2] = width_;
  const int32_t width = static_cast<int32_t>(width_);
  const uint32_t* ref = reference_.data();
  const uint32_t* cur = coding;
  int32_t a0 = -1;
  int color = 0;
  size_t ci = 0;
  size_t ri = 0;
  while (a0 < width) {
    while (static_cast<int32_t>(cur[ci]) <= a0) {
      ++ci;
    }
    while (static_cast<int32_t>(ref[ri]) <= a0) {
      ++ri;
    }
    const size_t k = ri + ((ri & 1) != static_cast<size_t>(color) ? 1 : 0);
    const int32_t a1 = static_cast<int32_t>(cur[ci]);
    const int32_t b1 = static_cast<int32_t>(ref[k]);
    const int32_t b2 = static_cast<int32_t>(ref[k + 1]);
    if (b2 < a1) {
      writer.Put(1, 4);  // pass
      a0 = b2;
      continue;
    }
    const int32_t d = a1 - b1;
    if (d >= -3 && d <= 3) {
      static constexpr BitCode kVertical[7] = {{2, 7}, {2, 6}, {2, 3}, {1, 1},
                                               {3, 3}, {3, 6}, {3, 7}};
      writer.Put(kVertical[d + 3].value, kVertical[d + 3].length);
      a0 = a1;
      color ^= 1;
      continue;
    }
    const int32_t a2 = static_cast<int32_t>(cur[ci + 1]);
    writer.Put(1, 3);  // horizontal
    PutRun(writer, tables, static_cast<uint32_t>(a1 - std::max(a0, 0)), color);
    PutRun(writer, tables, static_cast<uint32_t>(a2 - a1), color ^ 1);
    a0 = a2;
  }
  EndRow(writer);
  reference_.swap(coding_);
}

void FaxEncoder::Finish() {
  BitWriter writer = StartRow();
  if (scheme_ == FaxScheme::kGroup4) {
    writer.Put(kEol, kEolLength);
    writer.Put(kEol, kEolLength);
  }
  writer.FlushToByte();
  EndRow(writer);
}

FaxDecoder::FaxDecoder(FaxScheme scheme, uint32_t width, uint32_t t4Options, const uint8_t* data,
                       size_t size)
    : scheme_(scheme),
      width_(width),
      t4Options_(t4Options),
      reader_{data, size},
      // A row has at most width changes, and each takes at least one coded bit.
      capacity_(static_cast<uint32_t>(std::min<uint64_t>(width, uint64_t{size} * 8 + 8))),
      referenceStore_(size_t{capacity_} + 4, width),
      codingStore_(size_t{capacity_} + 4, width) {
  tables_ = &GetTables();
  GetModeTable();
  reference_ = referenceStore_.data();
  coding_ = codingStore_.data();
}

void FaxDecoder::BitReader::Refill() {
  if (nextByte + 8 <= size) {
    // Whole bytes only: the bits of a byte that do not fit yet come in again next time.
    window |= LoadBigEndian64(data + nextByte) >> count;
    nextByte += (63 - count) >> 3;
    count |= 56;
    return;
  }
  while (count <= 56) {
    const uint64_t byte = nextByte < size ? data[nextByte] : 0;
    window |= byte << (56 - count);
    count += 8;
    ++nextByte;
  }
}

namespace {

// Reads one run length (make-up codes and the terminating code) with table; -1 for no valid
// code. Make-up codes add at least 64 each, so a damaged sequence of them ends at limit;
// past the end of the data the zeros read as no code.
template <typename Reader>
inline int64_t ReadRun(Reader& bits, const uint16_t* table, uint32_t limit) {
  uint32_t total = 0;
  for (;;) {
    const uint16_t e = static_cast<uint16_t>(table[bits.Peek(kLookupBits)]);
    const uint32_t kind = EntryKind(e);
    if (kind == kTerminating) [[likely]] {
      bits.Skip(EntryLength(e));
      return total + EntryRun(e);
    }
    if (kind != kMakeup || total > limit) {
      return -1;
    }
    bits.Skip(EntryLength(e));
    total += EntryRun(e);
  }
}

}  // namespace

bool FaxDecoder::DecodeOneDimensional() {
  BitReader bits = reader_;
  const uint16_t* tables[2] = {tables_->white, tables_->black};
  const uint32_t width = width_;
  const uint32_t limit = width + kMaxRun;
  uint32_t* coding = coding_;
  uint32_t changes = 0;
  const uint32_t* pairs = tables_->pairs;
  uint32_t position = 0;
  int black = 0;
  bool ok = true;
  // A run of no pixels inside the row cancels the change before it.
  const uint32_t capacity = capacity_;
  auto change = [&] {
    if (changes > 0 && coding[changes - 1] == position) {
      --changes;
      return true;
    }
    if (changes == capacity) {
      return false;
    }
    coding[changes++] = position;
    return true;
  };
  while (position < width) {
    if (!black) {
      const uint32_t pair = pairs[bits.Peek(kLookupBits)];
      const uint32_t whiteRun = (pair >> 8) & 0xFF;
      const uint32_t blackRun = pair >> 16;
      // Both changes inside the row; the row's last runs go one at a time.
      if (pair != 0 && whiteRun + blackRun < width - position) {
        bits.Skip(pair & 0xFF);
        position += whiteRun;
        const bool first = change();
        position += blackRun;
        if (!first || !change()) {
          ok = false;
          break;
        }
        continue;
      }
    }
    const int64_t run = ReadRun(bits, tables[black], limit);
    if (run < 0 || run > width - position) {
      ok = false;
      break;
    }
    position += static_cast<uint32_t>(run);
    if (position < width && !change()) {
      ok = false;
      break;
    }
    black ^= 1;
  }
  reader_ = bits;
  changes_ = changes;
  return ok;
}

bool FaxDecoder::DecodeTwoDimensional() {
  BitReader bits = reader_;
  const uint16_t* tables[2] = {tables_->white, tables_->black};
  const uint32_t limit = width_ + kMaxRun;
  const uint8_t* modes = GetModeTable().entries;
  const uint32_t* ref = reference_;
  uint32_t* coding = coding_;
  uint32_t changes = 0;
  const int32_t width = static_cast<int32_t>(width_);
  int32_t a0 = -1;
  uint32_t color = 0;
  // The index of b1, the first change right of a0 from the colour of a0 to the other one:
  // even indices go from white to black, so its parity is the colour's.
  uint32_t bi = 0;
  // Changes only move right, so an equal one undoes the one before it.
  const uint32_t capacity = capacity_;
  auto change = [&](int32_t position) {
    if (changes > 0 && coding[changes - 1] == static_cast<uint32_t>(position)) {
      --changes;
      return true;
    }
    if (changes == capacity) {
      return false;
    }
    coding[changes++] = static_cast<uint32_t>(position);
    return true;
  };
  // Every mode takes at least one bit and the zeros past the end of the data are no mode, so
  // the loop ends with the data.
  bool ok = true;
  while (a0 < width) {
    while (static_cast<int32_t>(ref[bi]) <= a0) {
      bi += 2;
    }
    const int32_t b1 = static_cast<int32_t>(ref[bi]);
    const uint8_t m = modes[bits.Peek(7)];
    bits.Skip(ModeLength(m));
    const uint32_t mode = ModeOf(m);
    if (mode == kModeVertical) [[likely]] {
      const int32_t a1 = b1 + ModeDelta(m);
      if (a1 < std::max(a0, 0) || a1 > width || (a1 < width && !change(a1))) {
        ok = false;
        break;
      }
      a0 = a1;
      color ^= 1;
      // The colour changed: b1 is now of the other parity, and the change just before the
      // old b1 may still lie right of a0 (a0 moved at most to the old b1 + 3).
      bi = bi > 0 ? bi - 1 : 1;
      continue;
    }
    if (mode == kModePass) {
      a0 = static_cast<int32_t>(ref[bi + 1]);
      continue;
    }
    if (mode != kModeHorizontal) {
      ok = false;
      break;
    }
    const int64_t run1 = ReadRun(bits, tables[color], limit);
    const int64_t run2 = run1 < 0 ? -1 : ReadRun(bits, tables[color ^ 1], limit);
    if (run2 < 0) {
      ok = false;
      break;
    }
    const int64_t a1 = std::max(a0, 0) + run1;
    const int64_t a2 = a1 + run2;
    if (a2 > width || (a1 < width && !change(static_cast<int32_t>(a1))) ||
        (a2 < width && !change(static_cast<int32_t>(a2)))) {
      ok = false;
      break;
    }
    a0 = static_cast<int32_t>(a2);
  }
  reader_ = bits;
  changes_ = changes;
  return ok;
}

// Sets the black runs (from each even change to the next) in 64-bit words held in a register
// while they fill, then writes the row out as bytes with blackBit as the value of black.
void FaxDecoder::FillRow(uint8_t* row, int blackBit) {
  const uint64_t flip = blackBit ? 0 : ~uint64_t{0};
  const uint32_t count = (width_ + 63) / 64;
  const uint32_t bytes = (width_ + 7) / 8;
  // Word w goes out as bytes 8w to 8w + 7, the last one only as far as the row reaches.
  auto store = [&](uint32_t w, uint64_t value) {
    const uint64_t big = __builtin_bswap64(value ^ flip);
    std::memcpy(row + 8 * w, &big, 8 * (w + 1) <= bytes ? 8 : bytes - 8 * w);
  };
  uint32_t current = 0;  // the word in acc
  uint64_t acc = 0;
  for (uint32_t i = 0; i < changes_; i += 2) {
    const uint32_t from = coding_[i];
    const uint32_t to = i + 1 < changes_ ? coding_[i + 1] : width_;
    const uint32_t first = from >> 6;
    if (first != current) {
      store(current, acc);
      for (uint32_t w = current + 1; w < first; ++w) {
        store(w, 0);
      }
      current = first;
      acc = 0;
    }
    const uint32_t last = (to - 1) >> 6;
    const uint64_t head = ~uint64_t{0} >> (from & 63);
    const uint64_t tail = ~uint64_t{0} << (63 - ((to - 1) & 63));
    if (last == first) {
      acc |= head & tail;
      continue;
    }
    store(current, acc | head);
    for (uint32_t w = current + 1; w < last; ++w) {
      store(w, ~uint64_t{0});
    }
    current = last;
    acc = tail;
  }
  store(current, acc);
  for (uint32_t w = current + 1; w < count; ++w) {
    store(w, 0);
  }
}

bool FaxDecoder::DecodeRow(uint8_t* row, int blackBit) {
  bool twoDimensional = scheme_ == FaxScheme::kGroup4;
  if (scheme_ == FaxScheme::kModifiedHuffman) {
    if (!firstRow_) {
      reader_.Peek(8);
      reader_.Skip(static_cast<uint32_t>((8 - reader_.Consumed() % 8) % 8));
    }
  } else if (scheme_ == FaxScheme::kGroup3OneDimensional) {
    // An EOL, possibly after fill bits, may precede each row.
    if (reader_.Peek(11) == 0) {
      while (reader_.Peek(1) == 0) {
        reader_.Skip(1);
        if (reader_.Overrun()) {
          return false;
        }
      }
      reader_.Skip(1);
    }
    if (t4Options_ & 1) {
      twoDimensional = reader_.Peek(1) == 0;
      reader_.Skip(1);
    }
  }
  firstRow_ = false;
  const bool ok = twoDimensional ? DecodeTwoDimensional() : DecodeOneDimensional();
  if (!ok || reader_.Overrun()) {
    return false;
  }
  FillRow(row, blackBit);
  std::swap(reference_, coding_);
  // Three copies of the width end the row above for the look-ups of the next row.
  reference_[changes_] = width_;
  reference_[changes_ + 1] = width_;
  reference_[changes_ + 2] = width_;
  return true;
}

}  // namespace vlm::imaging
