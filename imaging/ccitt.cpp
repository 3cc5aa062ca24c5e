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

// Run codes decoded by a look-up of the next 12 (white) or 13 (black) bits. An entry packs
// the code length (bits 0..3, 0 for no code), the kind (bits 4..5) and the run (bits 6..15,
// in units of 64 for make-up codes) into 16 bits, so both tables stay in the first-level cache.
constexpr uint32_t kWhiteLookupBits = 12;
constexpr uint32_t kBlackLookupBits = 13;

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
  uint16_t white[1u << kWhiteLookupBits];
  uint16_t black[1u << kBlackLookupBits];

  FaxTables() {
    std::memset(white, 0, sizeof white);
    std::memset(black, 0, sizeof black);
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
  }

  void Fill(int colour, BitCode code, uint32_t value, uint32_t kind) {
    const uint32_t bits = colour ? kBlackLookupBits : kWhiteLookupBits;
    uint16_t* table = colour ? black : white;
    const uint32_t shift = bits - code.length;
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
// so that the common case needs no dispatch.
enum Mode : uint8_t { kModeInvalid, kModePass, kModeHorizontal, kModeVertical };

struct ModeEntry {
  uint8_t mode;
  int8_t delta;
  uint8_t length;
};

struct ModeTable {
  ModeEntry entries[128];
  ModeTable() {
    for (uint32_t v = 0; v < 128; ++v) {
      ModeEntry e{kModeInvalid, 0, 0};
      if (v & 0x40) {
        e = {kModeVertical, 0, 1};
      } else if ((v >> 4) == 3) {
        e = {kModeVertical, 1, 3};
      } else if ((v >> 4) == 2) {
        e = {kModeVertical, -1, 3};
      } else if ((v >> 4) == 1) {
        e = {kModeHorizontal, 0, 3};
      } else if ((v >> 3) == 1) {
        e = {kModePass, 0, 4};
      } else if ((v >> 1) == 3) {
        e = {kModeVertical, 2, 6};
      } else if ((v >> 1) == 2) {
        e = {kModeVertical, -2, 6};
      } else if (v == 3) {
        e = {kModeVertical, 3, 7};
      } else if (v == 2) {
        e = {kModeVertical, -3, 7};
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

// Appends the positions where the colour changes (white to black first), given rows whose
// black pixels are 1 bits; padded holds the row with at least 8 spare bytes.
void FindChanges(const uint8_t* padded, uint32_t width, std::vector<uint32_t>& changes) {
  changes.clear();
  uint64_t previousBit = 0;
  const uint32_t words = (width + 63) / 64;
  for (uint32_t w = 0; w < words; ++w) {
    const uint64_t word = LoadBigEndian64(padded + w * 8);
    uint64_t transitions = word ^ ((word >> 1) | (previousBit << 63));
    previousBit = word & 1;
    while (transitions) {
      const uint32_t bit = static_cast<uint32_t>(__builtin_clzll(transitions));
      const uint32_t position = w * 64 + bit;
      if (position >= width) {
        break;
      }
      changes.push_back(position);
      transitions &= ~(uint64_t{1} << (63 - bit));
    }
  }
}

void AddSentinels(std::vector<uint32_t>& changes, uint32_t width) {
  changes.push_back(width);
  changes.push_back(width);
  changes.push_back(width);
}

// Sets bits [from, to) of a row, most significant bit first.
void SetBits(uint8_t* row, uint32_t from, uint32_t to) {
  if (from >= to) {
    return;
  }
  uint32_t firstByte = from >> 3;
  const uint32_t lastByte = (to - 1) >> 3;
  const uint8_t headMask = static_cast<uint8_t>(0xFF >> (from & 7));
  const uint8_t tailMask = static_cast<uint8_t>(0xFF << (7 - ((to - 1) & 7)));
  if (firstByte == lastByte) {
    row[firstByte] |= headMask & tailMask;
    return;
  }
  row[firstByte] |= headMask;
  ++firstByte;
  if (lastByte > firstByte) {
    std::memset(row + firstByte, 0xFF, lastByte - firstByte);
  }
  row[lastByte] |= tailMask;
}

}  // namespace

FaxEncoder::FaxEncoder(FaxScheme scheme, uint32_t width, int blackBit, std::vector<uint8_t>& out)
    : scheme_(scheme),
      width_(width),
      flip_(blackBit ? 0x00 : 0xFF),
      out_(out),
      padded_(((width + 63) / 64) * 8 + 8, 0) {
  GetTables();
  AddSentinels(reference_, width_);
}

void FaxEncoder::PutBits(uint32_t code, uint32_t length) {
  bits_ = (bits_ << length) | code;
  bitCount_ += length;
  while (bitCount_ >= 8) {
    bitCount_ -= 8;
    out_.push_back(static_cast<uint8_t>(bits_ >> bitCount_));
  }
}

void FaxEncoder::FlushToByte() {
  if (bitCount_ > 0) {
    out_.push_back(static_cast<uint8_t>(bits_ << (8 - bitCount_)));
    bitCount_ = 0;
  }
}

void FaxEncoder::PutRun(uint32_t run, int black) {
  const FaxTables& t = GetTables();
  while (run >= kMaxRun + 64) {
    const BitCode c = t.makeup[black][kMaxRun / 64 - 1];
    PutBits(c.value, c.length);
    run -= kMaxRun;
  }
  if (run >= 64) {
    const BitCode c = t.makeup[black][run / 64 - 1];
    PutBits(c.value, c.length);
    run %= 64;
  }
  const BitCode c = t.terminating[black][run];
  PutBits(c.value, c.length);
}

void FaxEncoder::EncodeRow(const uint8_t* row) {
  const uint32_t bytes = (width_ + 7) / 8;
  for (uint32_t i = 0; i < bytes; ++i) {
    padded_[i] = row[i] ^ flip_;
  }
  FindChanges(padded_.data(), width_, coding_);

  if (scheme_ != FaxScheme::kGroup4) {
    if (scheme_ == FaxScheme::kGroup3OneDimensional) {
      PutBits(kEol, kEolLength);
    }
    uint32_t position = 0;
    int black = 0;
    for (uint32_t change : coding_) {
      PutRun(change - position, black);
      position = change;
      black ^= 1;
    }
    PutRun(width_ - position, black);
    if (scheme_ == FaxScheme::kModifiedHuffman) {
      FlushToByte();
    }
    return;
  }

  AddSentinels(coding_, width_);
  const int32_t width = static_cast<int32_t>(width_);
  const uint32_t* ref = reference_.data();
  const uint32_t* cur = coding_.data();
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
      PutBits(1, 4);  // pass
      a0 = b2;
      continue;
    }
    const int32_t d = a1 - b1;
    if (d >= -3 && d <= 3) {
      static constexpr BitCode kVertical[7] = {{2, 7}, {2, 6}, {2, 3}, {1, 1},
                                               {3, 3}, {3, 6}, {3, 7}};
      PutBits(kVertical[d + 3].value, kVertical[d + 3].length);
      a0 = a1;
      color ^= 1;
      continue;
    }
    const int32_t a2 = static_cast<int32_t>(cur[ci + 1]);
    PutBits(1, 3);  // horizontal
    PutRun(static_cast<uint32_t>(a1 - std::max(a0, 0)), color);
    PutRun(static_cast<uint32_t>(a2 - a1), color ^ 1);
    a0 = a2;
  }
  reference_.swap(coding_);
}

void FaxEncoder::Finish() {
  if (scheme_ == FaxScheme::kGroup4) {
    PutBits(kEol, kEolLength);
    PutBits(kEol, kEolLength);
  }
  FlushToByte();
}

FaxDecoder::FaxDecoder(FaxScheme scheme, uint32_t width, uint32_t t4Options, const uint8_t* data,
                       size_t size)
    : scheme_(scheme), width_(width), t4Options_(t4Options), data_(data), size_(size) {
  tables_ = &GetTables();
  GetModeTable();
  AddSentinels(reference_, width_);
}

void FaxDecoder::Refill() {
  while (windowBits_ <= 56) {
    const uint64_t byte = nextByte_ < size_ ? data_[nextByte_] : 0;
    window_ |= byte << (56 - windowBits_);
    windowBits_ += 8;
    ++nextByte_;
  }
}

bool FaxDecoder::ReadRun(int black, uint32_t& run) {
  const FaxTables& tables = *tables_;
  const uint16_t* table = black ? tables.black : tables.white;
  const uint32_t bits = black ? kBlackLookupBits : kWhiteLookupBits;
  // Bit window and sum in locals: the result reference could alias the members.
  uint64_t window = window_;
  uint32_t windowBits = windowBits_;
  uint32_t total = 0;
  bool ok = false;
  for (;;) {
    if (windowBits < bits) {
      window_ = window;
      windowBits_ = windowBits;
      Refill();
      window = window_;
      windowBits = windowBits_;
    }
    const uint16_t e = table[window >> (64 - bits)];
    const uint32_t kind = EntryKind(e);
    const uint32_t length = EntryLength(e);
    if (length == 0 || kind == kEndOfLine) {
      break;
    }
    window <<= length;
    windowBits -= length;
    total += EntryRun(e);
    if (kind == kTerminating) {
      ok = true;
      break;
    }
    if (total > width_ + kMaxRun || uint64_t{nextByte_} * 8 - windowBits > uint64_t{size_} * 8) {
      break;
    }
  }
  window_ = window;
  windowBits_ = windowBits;
  run = total;
  return ok;
}

bool FaxDecoder::DecodeOneDimensional() {
  coding_.clear();
  uint32_t position = 0;
  int black = 0;
  while (position < width_) {
    uint32_t run;
    if (!ReadRun(black, run) || run > width_ - position) {
      return false;
    }
    position += run;
    if (position < width_) {
      coding_.push_back(position);
    }
    black ^= 1;
  }
  return true;
}

bool FaxDecoder::DecodeTwoDimensional() {
  coding_.clear();
  const ModeEntry* modes = GetModeTable().entries;
  const uint32_t* ref = reference_.data();
  const int32_t width = static_cast<int32_t>(width_);
  int32_t a0 = -1;
  int color = 0;
  size_t ri = 0;
  while (a0 < width) {
    if (Overrun()) {
      return false;
    }
    while (static_cast<int32_t>(ref[ri]) <= a0) {
      ++ri;
    }
    const size_t k = ri + ((ri & 1) != static_cast<size_t>(color) ? 1 : 0);
    const int32_t b1 = static_cast<int32_t>(ref[k]);
    const int32_t b2 = static_cast<int32_t>(ref[k + 1]);
    const ModeEntry m = modes[Peek(7)];
    Skip(m.length);
    if (m.mode != kModeVertical) {
      if (m.mode == kModePass) {
        a0 = b2;
        continue;
      }
      if (m.mode != kModeHorizontal) {
        return false;
      }
      uint32_t run1;
      uint32_t run2;
      if (!ReadRun(color, run1) || !ReadRun(color ^ 1, run2)) {
        return false;
      }
      const int64_t a1 = std::max(a0, 0) + static_cast<int64_t>(run1);
      const int64_t a2 = a1 + run2;
      if (a2 > width) {
        return false;
      }
      if (a1 < width) {
        coding_.push_back(static_cast<uint32_t>(a1));
      }
      if (a2 < width) {
        coding_.push_back(static_cast<uint32_t>(a2));
      }
      a0 = static_cast<int32_t>(a2);
      continue;
    }
    const int32_t d = m.delta;
    const int32_t a1 = b1 + d;
    if (a1 < std::max(a0, 0) || a1 > width) {
      return false;
    }
    if (a1 < width) {
      coding_.push_back(static_cast<uint32_t>(a1));
    }
    a0 = a1;
    color ^= 1;
  }
  return true;
}

bool FaxDecoder::DecodeRow(uint8_t* row, int blackBit) {
  bool twoDimensional = scheme_ == FaxScheme::kGroup4;
  if (scheme_ == FaxScheme::kModifiedHuffman) {
    if (!firstRow_) {
      Peek(8);
      Skip(static_cast<uint32_t>((8 - Consumed() % 8) % 8));
    }
  } else if (scheme_ == FaxScheme::kGroup3OneDimensional) {
    // An EOL, possibly after fill bits, may precede each row.
    if (Peek(11) == 0) {
      while (Peek(1) == 0) {
        Skip(1);
        if (Overrun()) {
          return false;
        }
      }
      Skip(1);
    }
    if (t4Options_ & 1) {
      twoDimensional = Peek(1) == 0;
      Skip(1);
    }
  }
  firstRow_ = false;
  const bool ok = twoDimensional ? DecodeTwoDimensional() : DecodeOneDimensional();
  if (!ok || Overrun()) {
    return false;
  }
  const uint32_t bytes = (width_ + 7) / 8;
  std::memset(row, 0, bytes);
  for (size_t i = 0; i < coding_.size(); i += 2) {
    SetBits(row, coding_[i], i + 1 < coding_.size() ? coding_[i + 1] : width_);
  }
  if (!blackBit) {
    for (uint32_t i = 0; i < bytes; ++i) {
      row[i] = static_cast<uint8_t>(~row[i]);
    }
  }
  reference_.swap(coding_);
  AddSentinels(reference_, width_);
  return true;
}

}  // namespace vlm::imaging
