// The JPEG decoder core: sequential and progressive Huffman-coded frames with any sampling,
// decoded from memory into an image's working area. Every read is checked against the end of
// the data; damaged data ends the decode with what was decoded so far.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imaging/jpeg_codec.h"
#include "imaging/jpeg_entropy.h"
#include "imaging/jpeg_kernels.h"

namespace vlm::imaging::jpeg {
namespace {

// Scale factors of the AAN inverse DCT per frequency index. SetDequant folds them into each
// dequantisation table, so the transform kernel needs no scaling of its own.
constexpr float kAanScale[8] = {1.0f, 1.387039845f, 1.306562965f, 1.175875602f,
                                1.0f, 0.785694958f, 0.541196100f, 0.275899379f};

// Builds a canonical Huffman decoder. Codes are given out in order of length, each length's codes
// following the previous one shifted left by one. For example, counts of 0 then 2 give the codes
// 00 and 01. maxCode and valueOffset serve codes of any length; lookup and fast serve codes of up
// to kLookBits. Returns false when the counts need more codes than a length holds.
bool BuildHuffman(const uint8_t counts[16], const uint8_t* symbols, int total, bool ac,
                  HuffmanTable& t) {
  // A lookup entry left at 0 means the code is longer than kLookBits or invalid, so decoding takes
  // the slow path.
  std::memset(t.lookup, 0, sizeof(t.lookup));
  std::memset(t.symbols, 0, sizeof(t.symbols));
  std::memcpy(t.symbols, symbols, static_cast<size_t>(total));
  int32_t code = 0;
  int k = 0;
  for (int length = 1; length <= 16; ++length) {
    const int n = counts[length - 1];
    // code + valueOffset[length] is the index of the code's symbol. maxCode is -1 for an empty
    // length, so no code of that length matches.
    t.valueOffset[length] = k - code;
    t.maxCode[length] = n ? code + n - 1 : -1;
    for (int i = 0; i < n; ++i, ++code, ++k) {
      if (code >= (1 << length)) {
        return false;  // more codes than the length can hold
      }
      // A short code fills every entry whose top bits equal it, which is 2^(kLookBits - length)
      // entries.
      if (length <= kLookBits) {
        const int shift = kLookBits - length;
        for (int j = 0; j < (1 << shift); ++j) {
          t.lookup[(code << shift) | j] = static_cast<uint16_t>((length << 8) | symbols[k]);
        }
      }
    }
    code <<= 1;
  }
  // fast holds the whole result when a code and its magnitude bits fit in kLookBits: the signed
  // value in the upper 16 bits, the zero run in bits 8 to 15, and the bits consumed at the bottom.
  // EOB and ZRL symbols (size 0), DC symbols above 15 and longer codes stay 0 and use the slow
  // path.
  for (int i = 0; i < (1 << kLookBits); ++i) {
    t.fast[i] = 0;
    const int entry = t.lookup[i];
    const int length = entry >> 8;
    const int size = entry & 15;
    const int run = ac ? (entry >> 4) & 15 : 0;
    if (entry == 0 || (ac && size == 0) || length + size > kLookBits || (!ac && entry & 0xF0)) {
      continue;
    }
    int value = 0;
    if (size != 0) {
      const int bits = (i >> (kLookBits - length - size)) & ((1 << size) - 1);
      // JPEG sign extension: magnitude bits whose top bit is clear are negative, value = bits -
      // (2^size - 1). Size 3, bits 010 gives 2 - 7 = -5; bits 110 gives 6.
      value = bits < (1 << (size - 1)) ? bits - (1 << size) + 1 : bits;
    }
    t.fast[i] = (static_cast<uint32_t>(static_cast<uint16_t>(value)) << 16) |
                static_cast<uint32_t>(run << 8) | static_cast<uint32_t>(length + size);
  }
  t.defined = true;
  return true;
}

inline uint8_t ClampSample(float v) {
  // Adds the 128 level shift plus 0.5, so the truncation below rounds. The clamp comes first, so
  // the conversion is always in range.
  v += 128.5f;
  v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
  return static_cast<uint8_t>(static_cast<int>(v));
}

// A block with only a DC coefficient is one flat value. dequant[0] already holds the 1/8 DC scale,
// so one multiplication gives the sample.
void FlatBlock(int dc, const float* dequant, uint8_t* out, size_t stride) {
  const uint8_t v = ClampSample(static_cast<float>(dc) * dequant[0]);
  for (int r = 0; r < 8; ++r) {
    std::memset(out + r * stride, v, 8);
  }
}

void GreyToBgrRow(const uint8_t* __restrict grey, uint8_t* __restrict dst, int width) {
  for (int x = 0; x < width; ++x) {
    dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = grey[x];
  }
}

// One frame component. The frame geometry is filled by ParseFrame, the tables by StartScan, and
// the plane by AllocatePlanes. The decoded rows are read back by UpsampleRow.
struct Component {
  int id = 0;
  int h = 1, v = 1;
  int quantTable = 0;
  int dcTable = 0, acTable = 0;
  int width = 0, height = 0;           // samples, ceil(frame size * factor / max factor)
  int blocksWide = 0, blocksHigh = 0;  // in the frame padded to whole MCUs
  int dcPredictor = 0;
  std::vector<int16_t> coefficients;  // progressive frames only, transposed blocks
  // Decoded samples of the rows the output needs: all of them, or when rows are put out as
  // they are decoded, the last few in a ring.
  std::vector<uint8_t> plane;
  size_t stride = 0;
  int planeRows = 0;
  int ringRows = 0;
  int rowsDecoded = 0;
  // In a ring, row y reuses the storage of row y - ringRows. With whole planes ringRows equals
  // planeRows, so rows inside the plane map to themselves.
  uint8_t* Row(int y) { return plane.data() + static_cast<size_t>(y % ringRows) * stride; }
  // Stored transposed (col * 8 + row), matching the transposed coefficient layout the kernels use.
  alignas(16) float dequant[64];
};

enum class ColourModel { kGrey, kYCbCr, kRgb, kCmyk, kYcck };

// A single-use decoder. Run walks the markers in order, and each table, frame and scan segment
// updates the state below before the scan data that uses it.
class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size, ColourSpace colours)
      : data_(data), size_(size), colours_(colours), kernels_(ActiveKernels()) {}

  int Run(ImageDescriptor* image, FrameInfo* info);

 private:
  int NextMarker();
  int Segment(const uint8_t** payload, size_t* length);
  int ParseQuantTables(const uint8_t* p, size_t n);
  int ParseHuffmanTables(const uint8_t* p, size_t n);
  int ParseFrame(int marker, const uint8_t* p, size_t n);
  void ParseJfif(const uint8_t* p, size_t n);
  void ParseExif(const uint8_t* p, size_t n);
  int StartScan(const uint8_t* p, size_t n);
  int DecodeScan();
  bool SetDequant(Component& c);
  void DecodeSequentialBlock(Component& c, uint8_t* out);
  void DecodeDcFirst(Component& c, int16_t* block);
  void DecodeDcRefine(int16_t* block);
  void DecodeAcFirst(int16_t* block);
  void DecodeAcRefine(int16_t* block);
  int FinishProgressive();
  void AllocatePlanes();
  bool RowReady(int y) const;
  void BeginOutput();
  void OutputRow(int y);
  void OutputReadyRows();
  void FinishOutput();
  void UpsampleRow(const Component& c, int y, uint8_t* out, const uint8_t** row);
  std::vector<int16_t> sums_;  // column sums of the triangle filter

  const uint8_t* data_;
  size_t size_;
  ColourSpace colours_;
  size_t pos_ = 0;
  ImageDescriptor* image_ = nullptr;
  FrameInfo* info_ = nullptr;

  // Tables persist across segments, so a later DQT replaces one before the scan that uses it.
  uint16_t quant_[4][64] = {};  // natural order
  bool quantDefined_[4] = {};
  HuffmanTable dc_[4], ac_[4];
  int restartInterval_ = 0;
  bool adobe_ = false;
  // -1 until an Adobe segment gives a transform value.
  int adobeTransform_ = -1;

  bool frameSeen_ = false;
  bool progressive_ = false;
  int width_ = 0, height_ = 0;
  int componentCount_ = 0;
  Component components_[4];
  int hMax_ = 1, vMax_ = 1;
  int mcusWide_ = 0, mcusHigh_ = 0;
  int outWidth_ = 0, outHeight_ = 0;
  // MCU rows the output needs, one more for upsampling, capped at the frame.
  int neededMcuRows_ = 0;
  bool scanStarted_ = false;

  // Current scan.
  int scanCount_ = 0;
  int scanComponents_[4] = {};
  int spectralStart_ = 0, spectralEnd_ = 63, approxHigh_ = 0, approxLow_ = 0;
  int eobRun_ = 0;
  bool corrupt_ = false;
  // Total blocks of the frame, the basis of the limit on progressive work.
  uint64_t totalBlocks_ = 0;
  // Summed over all scans of a progressive frame.
  uint64_t progressiveWork_ = 0;
  BitReader bits_;
  const Kernels& kernels_;

  bool planesAllocated_ = false;
  bool streaming_ = false;  // rows are put out while the scan is decoded
  bool outputBegun_ = false;
  int rowsOutput_ = 0;
  ColourModel model_ = ColourModel::kGrey;
  std::vector<uint8_t> outRows_[4];
};

// Bytes other than 0xFF are skipped, and runs of 0xFF fill bytes collapse. 0xFF00 is a stuffed
// data byte, not a marker. Returns the marker byte with pos_ just past it, or -1 at the end.
int Decoder::NextMarker() {
  while (pos_ < size_) {
    if (data_[pos_] != 0xFF) {
      ++pos_;  // stray bytes between segments are skipped
      continue;
    }
    while (pos_ + 1 < size_ && data_[pos_ + 1] == 0xFF) {
      ++pos_;
    }
    if (pos_ + 1 >= size_) {
      pos_ = size_;
      return -1;
    }
    const int marker = data_[pos_ + 1];
    pos_ += 2;
    if (marker != 0) {
      return marker;
    }
  }
  return -1;
}

int Decoder::Segment(const uint8_t** payload, size_t* length) {
  // The two-byte length counts itself: it must be at least 2 and reach no further than the data.
  // pos_ moves past the whole segment.
  if (size_ - pos_ < 2) {
    return IMG_E_JPEG_UNSUPPORTED;
  }
  const size_t n = (static_cast<size_t>(data_[pos_]) << 8) | data_[pos_ + 1];
  if (n < 2 || n > size_ - pos_) {
    return IMG_E_JPEG_UNSUPPORTED;
  }
  *payload = data_ + pos_ + 2;
  *length = n - 2;
  pos_ += n;
  return IMG_OK;
}

// Each table is a precision/id byte, then 64 entries of 8 or 16 bits in zig-zag order, stored here
// in natural order. An 8-bit table takes 65 bytes and a 16-bit one 129. One segment may hold
// several.
int Decoder::ParseQuantTables(const uint8_t* p, size_t n) {
  while (n > 0) {
    const int precision = p[0] >> 4;
    const int id = p[0] & 15;
    const size_t need = 1 + 64 * static_cast<size_t>(precision + 1);
    if (precision > 1 || id > 3 || n < need) {
      return IMG_E_JPEG_UNSUPPORTED;
    }
    for (int z = 0; z < 64; ++z) {
      quant_[id][kZigzagToNatural[z]] =
          precision ? static_cast<uint16_t>((p[1 + 2 * z] << 8) | p[2 + 2 * z]) : p[1 + z];
    }
    quantDefined_[id] = true;
    p += need;
    n -= need;
  }
  return IMG_OK;
}

int Decoder::ParseHuffmanTables(const uint8_t* p, size_t n) {
  // Each table is a class/id byte, 16 code counts, then the symbols. A total above 256 is refused.
  while (n > 0) {
    if (n < 17) {
      return IMG_E_JPEG_UNSUPPORTED;
    }
    const int tableClass = p[0] >> 4;
    const int id = p[0] & 15;
    int total = 0;
    for (int i = 0; i < 16; ++i) {
      total += p[1 + i];
    }
    if (tableClass > 1 || id > 3 || total > 256 || n < 17 + static_cast<size_t>(total)) {
      return IMG_E_JPEG_UNSUPPORTED;
    }
    HuffmanTable& t = tableClass ? ac_[id] : dc_[id];
    if (!BuildHuffman(p + 1, p + 17, total, tableClass == 1, t)) {
      return IMG_E_JPEG_UNSUPPORTED;
    }
    p += 17 + total;
    n -= 17 + static_cast<size_t>(total);
  }
  return IMG_OK;
}

// The frame header. info is filled before the support checks, so a refused frame still describes
// its size.
int Decoder::ParseFrame(int marker, const uint8_t* p, size_t n) {
  if (frameSeen_ || n < 6) {
    return IMG_E_JPEG_UNSUPPORTED;
  }
  const int precision = p[0];
  height_ = (p[1] << 8) | p[2];
  width_ = (p[3] << 8) | p[4];
  componentCount_ = p[5];
  if (componentCount_ < 1 || componentCount_ > 4 ||
      n < 6 + 3 * static_cast<size_t>(componentCount_)) {
    return IMG_E_JPEG_UNSUPPORTED;
  }
  info_->width = static_cast<uint32_t>(width_);
  info_->height = static_cast<uint32_t>(height_);
  info_->components = componentCount_;
  info_->progressive = marker == 0xC2;
  // Lossless and arithmetic-coded frames are recognised but not decoded; a height of zero
  // would need the DNL marker, which nothing we meet writes.
  if (marker > 0xC2 || precision != 8 || width_ == 0 || height_ == 0) {
    return IMG_E_JPEG_UNSUPPORTED;
  }
  frameSeen_ = true;
  progressive_ = marker == 0xC2;
  hMax_ = vMax_ = 1;
  for (int i = 0; i < componentCount_; ++i) {
    Component& c = components_[i];
    c.id = p[6 + 3 * i];
    c.h = p[7 + 3 * i] >> 4;
    c.v = p[7 + 3 * i] & 15;
    c.quantTable = p[8 + 3 * i];
    // Only the table number is checked here. Whether that table exists is checked when SetDequant
    // needs it.
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.quantTable > 3) {
      return IMG_E_JPEG_UNSUPPORTED;
    }
    for (int j = 0; j < i; ++j) {
      if (components_[j].id == c.id) {
        return IMG_E_JPEG_UNSUPPORTED;
      }
    }
    if (componentCount_ == 1) {
      c.h = c.v = 1;  // a lone component is never interleaved
    }
    hMax_ = std::max(hMax_, c.h);
    vMax_ = std::max(vMax_, c.v);
  }
  // Example: width 100 with hMax 2 gives (100 + 15) / 16 = 7 MCUs across.
  mcusWide_ = (width_ + 8 * hMax_ - 1) / (8 * hMax_);
  mcusHigh_ = (height_ + 8 * vMax_ - 1) / (8 * vMax_);
  uint64_t blocks = 0;
  for (int i = 0; i < componentCount_; ++i) {
    Component& c = components_[i];
    if (hMax_ % c.h != 0 || vMax_ % c.v != 0) {
      return IMG_E_JPEG_UNSUPPORTED;
    }
    // Sizes round up: a width of 101 with h 1 of hMax 2 gives 51 samples.
    c.width = (width_ * c.h + hMax_ - 1) / hMax_;
    c.height = (height_ * c.v + vMax_ - 1) / vMax_;
    c.blocksWide = mcusWide_ * c.h;
    c.blocksHigh = mcusHigh_ * c.v;
    blocks += static_cast<uint64_t>(c.blocksWide) * static_cast<uint64_t>(c.blocksHigh);
  }
  // Every coded block costs at least a bit of input, so a file claiming far more blocks than
  // its size can carry is refused before anything is allocated for it.
  totalBlocks_ = blocks;
  // The cap is 2^29 pixels. A 1000-byte file may claim at most 8 * 1000 + 4096 = 12096 blocks.
  if (static_cast<uint64_t>(width_) * static_cast<uint64_t>(height_) > kMaxPixels ||
      blocks > kBlocksPerInputByte * size_ + kBlockAllowance) {
    return IMG_E_JPEG_UNSUPPORTED;
  }
  // A header-only decode stops here, before any per-image sizes or storage.
  if (image_ == nullptr) {
    return IMG_OK;
  }
  const int areaWidth = static_cast<int>(image_->endX - image_->startX + 1);
  const int areaHeight = static_cast<int>(image_->endY - image_->startY + 1);
  // The output is clipped to whichever is smaller, the frame or the working area.
  outWidth_ = std::min(width_, areaWidth);
  outHeight_ = std::min(height_, areaHeight);
  // One MCU row beyond the output gives the chroma upsampling its lower neighbour.
  neededMcuRows_ = std::min(mcusHigh_, (outHeight_ + 8 * vMax_ - 1) / (8 * vMax_) + 1);
  for (int i = 0; i < componentCount_; ++i) {
    Component& c = components_[i];
    c.stride = static_cast<size_t>(c.blocksWide) * 8;
    c.planeRows = neededMcuRows_ * c.v * 8;
    if (progressive_) {
      // Coefficients are kept for every block of the padded frame, because progressive scans may
      // revisit any of them.
      c.coefficients.assign(
          static_cast<size_t>(c.blocksWide) * static_cast<size_t>(c.blocksHigh) * 64, 0);
    }
  }
  return IMG_OK;
}

void Decoder::ParseJfif(const uint8_t* p, size_t n) {
  // After the identifier come two version bytes, the unit at byte 7 and the big-endian densities
  // at bytes 8 to 11. A unit above 2 is ignored.
  if (n >= 12 && std::memcmp(p, "JFIF\0", 5) == 0 && p[7] <= 2) {
    info_->densityFound = true;
    info_->density.unit = p[7];
    info_->density.x = (p[8] << 8) | p[9];
    info_->density.y = (p[10] << 8) | p[11];
  }
  // A JFXX extension carries only a thumbnail, which the library has no use for.
}

// Reads the first IFD of an Exif APP1 segment for the TIFF resolution unit (0x0128) and the X and
// Y resolutions (0x011A, 0x011B).
void Decoder::ParseExif(const uint8_t* p, size_t n) {
  if (n < 6 || std::memcmp(p, "Exif", 4) != 0) {
    return;
  }
  // The TIFF header sits within the first bytes after the identifier.
  size_t start = 0;
  bool found = false;
  // Offsets 4 to 15 are searched for a little- or big-endian TIFF header. The i + 8 bound makes
  // the read of the IFD offset at u32(4) stay in range.
  for (size_t i = 4; i + 8 <= n && i < 16; ++i) {
    if ((p[i] == 'I' && p[i + 1] == 'I' && p[i + 2] == 42 && p[i + 3] == 0) ||
        (p[i] == 'M' && p[i + 1] == 'M' && p[i + 2] == 0 && p[i + 3] == 42)) {
      start = i;
      found = true;
      break;
    }
  }
  if (!found) {
    return;
  }
  const uint8_t* tiff = p + start;
  const size_t size = n - start;
  const bool little = tiff[0] == 'I';
  auto u16 = [&](size_t at) -> uint32_t {
    return little ? tiff[at] | (tiff[at + 1] << 8) : (tiff[at] << 8) | tiff[at + 1];
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return little ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
  };
  const size_t ifd = u32(4);
  // The IFD must hold at least its two-byte entry count.
  if (ifd > size || size - ifd < 2) {
    return;
  }
  const size_t entries = u16(ifd);
  int unit = -1;
  int density[2] = {0, 0};
  for (size_t e = 0; e < entries; ++e) {
    const size_t at = ifd + 2 + 12 * e;
    // A truncated entry ends the loop, keeping what was read so far.
    if (at > size || size - at < 12) {
      break;
    }
    const uint32_t tag = u16(at);
    const uint32_t type = u16(at + 2);
    if (tag == 0x0128 && type == 3) {
      // A SHORT value sits in the first two bytes of the entry's value field.
      unit = static_cast<int>(u16(at + 8));
    } else if ((tag == 0x011A || tag == 0x011B) && type == 5) {
      // A RATIONAL value field is an offset to a numerator and denominator. They are rounded to
      // the nearest whole number and capped at 65535: 300/2 gives 150 and 1/3 gives 0.
      const size_t value = u32(at + 8);
      if (value <= size && size - value >= 8) {
        const uint32_t numerator = u32(value);
        const uint32_t denominator = u32(value + 4);
        if (denominator != 0) {
          const uint64_t d = (static_cast<uint64_t>(numerator) + denominator / 2) / denominator;
          // tag - 0x011A is 0 for X and 1 for Y.
          density[tag - 0x011A] = static_cast<int>(std::min<uint64_t>(d, 65535));
        }
      }
    }
  }
  // TIFF units 1 to 3 (none, inch, centimetre) become JFIF units 0 to 2. A zero density on either
  // axis discards the result.
  if (unit >= 1 && unit <= 3 && density[0] > 0 && density[1] > 0) {
    info_->densityFound = true;
    info_->density.unit = unit - 1;
    info_->density.x = density[0];
    info_->density.y = density[1];
  }
}

// Each entry is q * scale[row] * scale[col] / 8, stored transposed: a table value of 16 at (0,0)
// becomes 2. Returns false when the table was never defined. Sequential scans call this per scan,
// so a table redefined between scans applies.
bool Decoder::SetDequant(Component& c) {
  if (!quantDefined_[c.quantTable]) {
    return false;
  }
  const uint16_t* q = quant_[c.quantTable];
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      c.dequant[col * 8 + row] =
          static_cast<float>(q[row * 8 + col]) * kAanScale[row] * kAanScale[col] / 8.0f;
    }
  }
  return true;
}

// Checks a scan header and records its components, tables and spectral parameters. The entropy
// data is left for DecodeScan.
int Decoder::StartScan(const uint8_t* p, size_t n) {
  if (!frameSeen_ || n < 1) {
    return IMG_E_JPEG_UNSUPPORTED;
  }
  scanCount_ = p[0];
  if (scanCount_ < 1 || scanCount_ > componentCount_ ||
      n < 4 + 2 * static_cast<size_t>(scanCount_)) {
    return IMG_E_JPEG_UNSUPPORTED;
  }
  int blocksPerMcu = 0;
  for (int i = 0; i < scanCount_; ++i) {
    const int id = p[1 + 2 * i];
    int index = -1;
    // Components are found by id. A component named twice in one scan is refused by resetting its
    // index to -1.
    for (int j = 0; j < componentCount_; ++j) {
      if (components_[j].id == id) {
        index = j;
      }
    }
    for (int j = 0; j < i; ++j) {
      if (scanComponents_[j] == index) {
        index = -1;
      }
    }
    if (index < 0) {
      return IMG_E_JPEG_UNSUPPORTED;
    }
    scanComponents_[i] = index;
    Component& c = components_[index];
    c.dcTable = p[2 + 2 * i] >> 4;
    c.acTable = p[2 + 2 * i] & 15;
    if (c.dcTable > 3 || c.acTable > 3) {
      return IMG_E_JPEG_UNSUPPORTED;
    }
    blocksPerMcu += c.h * c.v;
  }
  const uint8_t* tail = p + 1 + 2 * scanCount_;
  spectralStart_ = tail[0];
  spectralEnd_ = tail[1];
  approxHigh_ = tail[2] >> 4;
  approxLow_ = tail[2] & 15;
  // An interleaved scan may hold at most 10 blocks per MCU.
  if (scanCount_ > 1 && blocksPerMcu > 10) {
    return IMG_E_JPEG_UNSUPPORTED;
  }
  if (progressive_) {
    // Refinement scans can revisit every coefficient for a few bits of input; a file that
    // asks for more passes over its coefficients than any encoder makes is refused.
    uint64_t blocks = 0;
    for (int i = 0; i < scanCount_; ++i) {
      const Component& c = components_[scanComponents_[i]];
      blocks += static_cast<uint64_t>(c.blocksWide) * static_cast<uint64_t>(c.blocksHigh);
    }
    // An inverted band counts as 1 here, and the checks below refuse it.
    const int band = spectralEnd_ >= spectralStart_ ? spectralEnd_ - spectralStart_ + 1 : 1;
    progressiveWork_ += blocks * static_cast<uint64_t>(band);
    // Example: 1000 blocks allow 16 * 64 * 1000 coefficient visits plus 2^20.
    if (progressiveWork_ > kMaxCoefficientPasses * 64 * totalBlocks_ + (uint64_t{1} << 20)) {
      return IMG_E_JPEG_UNSUPPORTED;
    }
  }
  for (int i = 0; i < scanCount_; ++i) {
    const Component& c = components_[scanComponents_[i]];
    bool needDc, needAc;
    if (progressive_) {
      // DC scans (start 0) must end at 0, and AC scans hold a single component.
      if (spectralStart_ > spectralEnd_ || spectralEnd_ > 63 || approxLow_ > 13 ||
          approxHigh_ > 13 || (spectralStart_ == 0 && spectralEnd_ != 0) ||
          (spectralStart_ > 0 && scanCount_ != 1)) {
        return IMG_E_JPEG_UNSUPPORTED;
      }
      // A DC refinement reads raw bits, so only first DC scans and AC scans need their Huffman
      // table defined.
      needDc = spectralStart_ == 0 && approxHigh_ == 0;
      needAc = spectralStart_ > 0;
    } else {
      needDc = needAc = true;
    }
    if ((needDc && !dc_[c.dcTable].defined) || (needAc && !ac_[c.acTable].defined)) {
      return IMG_E_JPEG_UNSUPPORTED;
    }
  }
  return IMG_OK;
}

// A null out means the block lies past the rows the output needs. It is still decoded, to advance
// the bit stream and the DC predictor.
void Decoder::DecodeSequentialBlock(Component& c, uint8_t* out) {
  alignas(32) int16_t block[64];
  // Zeroed in vector stores: the compiler's choice for an initialised array is a string
  // instruction that starts slowly.
#if defined(__SSE2__)
  for (int i = 0; i < 64; i += 8) {
    _mm_store_si128(reinterpret_cast<__m128i*>(block + i), _mm_setzero_si128());
  }
#else
  std::memset(block, 0, sizeof(block));
#endif
  const bool any =
      kernels_.decodeBlock(bits_, dc_[c.dcTable], ac_[c.acTable], c.dcPredictor, block, corrupt_);
  if (out == nullptr) {
    return;
  }
  // When the kernel returns false, only block[0] is used and the block is filled flat.
  if (!any) {
    FlatBlock(block[0], c.dequant, out, c.stride);
  } else {
    kernels_.inverseDct(block, c.dequant, out, c.stride);
  }
}

// The Huffman-coded difference is added to the predictor, which wraps at 16 bits. The sum is
// stored shifted up by approxLow for later refinement.
void Decoder::DecodeDcFirst(Component& c, int16_t* block) {
  const int s = bits_.Decode(dc_[c.dcTable], corrupt_);
  const int diff = bits_.Extend(s & 15);
  c.dcPredictor = static_cast<int16_t>(c.dcPredictor + diff);
  block[0] = static_cast<int16_t>(c.dcPredictor * (1 << approxLow_));
}

void Decoder::DecodeDcRefine(int16_t* block) {
  // One raw bit is ORed in at position approxLow.
  if (bits_.Bit()) {
    block[0] = static_cast<int16_t>(block[0] | (1 << approxLow_));
  }
}

// Inside an end-of-band run the block stays zero and only the run counts down. An EOBn symbol with
// r = 2 and extra bits 01 covers 4 + 1 = 5 blocks: this one and 4 more.
void Decoder::DecodeAcFirst(int16_t* block) {
  if (eobRun_ > 0) {
    --eobRun_;
    return;
  }
  const HuffmanTable& ac = ac_[components_[scanComponents_[0]].acTable];
  for (int k = spectralStart_; k <= spectralEnd_; ++k) {
    const int rs = bits_.Decode(ac, corrupt_);
    const int r = rs >> 4;
    const int size = rs & 15;
    if (size != 0) {
      k += r;
      if (k > 63) {
        corrupt_ = true;
      }
      block[kOrder.index[k]] = static_cast<int16_t>(bits_.Extend(size) * (1 << approxLow_));
    } else if (r == 15) {
      k += 15;
    } else {
      eobRun_ = 1 << r;
      if (r != 0) {
        bits_.Ensure(r);
        eobRun_ += static_cast<int>(bits_.Bits(r));
      }
      --eobRun_;
      break;
    }
  }
}

void Decoder::DecodeAcRefine(int16_t* block) {
  const int plus = 1 << approxLow_;
  const int minus = -plus;
  const HuffmanTable& ac = ac_[components_[scanComponents_[0]].acTable];
  int k = spectralStart_;
  // A correction bit moves an existing coefficient one step of plus away from zero, but only when
  // that bit is not set yet.
  auto refine = [&](int16_t& coefficient) {
    if (bits_.Bit() && (coefficient & plus) == 0) {
      coefficient = static_cast<int16_t>(coefficient + (coefficient >= 0 ? plus : minus));
    }
  };
  if (eobRun_ == 0) {
    for (; k <= spectralEnd_; ++k) {
      const int rs = bits_.Decode(ac, corrupt_);
      int r = rs >> 4;
      int value = 0;
      if ((rs & 15) != 0) {
        value = bits_.Bit() ? plus : minus;  // a new coefficient is always of size 1
      } else if (r != 15) {
        eobRun_ = 1 << r;
        if (r != 0) {
          bits_.Ensure(r);
          eobRun_ += static_cast<int>(bits_.Bits(r));
        }
        break;
      }
      // Skip r zero-history coefficients, refining the non-zero ones passed on the way.
      while (k <= spectralEnd_) {
        int16_t& coefficient = block[kOrder.index[k]];
        if (coefficient != 0) {
          refine(coefficient);
        } else {
          if (r == 0) {
            break;
          }
          --r;
        }
        ++k;
      }
      // The new coefficient goes at the first zero-history position after the r skipped ones.
      if (value != 0) {
        if (k > spectralEnd_) {
          corrupt_ = true;
          return;
        }
        block[kOrder.index[k]] = static_cast<int16_t>(value);
      }
    }
  }
  if (eobRun_ > 0) {
    // Inside an end-of-band run, only correction bits for coefficients that are already non-zero
    // are read.
    for (; k <= spectralEnd_; ++k) {
      int16_t& coefficient = block[kOrder.index[k]];
      if (coefficient != 0) {
        refine(coefficient);
      }
    }
    --eobRun_;
  }
}

// A sequential file whose first scan holds every component is put out while it is decoded, a
// few rows behind, so that each row is still in the cache when it is converted and the planes
// need only a ring of three rows of blocks. Other files keep whole planes until the end.
void Decoder::AllocatePlanes() {
  planesAllocated_ = true;
  // Only a sequential first scan that holds every component can stream. Otherwise StartScan has
  // already refused the frame, or planes are kept whole.
  streaming_ = !progressive_ && scanCount_ == componentCount_;
  for (int i = 0; i < componentCount_; ++i) {
    Component& c = components_[i];
    // A lone component is coded block by block, so each MCU row is one row of blocks.
    const int blockRows = componentCount_ == 1 ? 1 : c.v;
    c.ringRows = streaming_ ? std::min(c.planeRows, 3 * 8 * blockRows) : c.planeRows;
    // At least one row is kept, so Row never takes a modulus of zero.
    c.plane.assign(c.stride * static_cast<size_t>(std::max(c.ringRows, 1)), 0);
    c.ringRows = std::max(c.ringRows, 1);
  }
}

// Decodes the entropy data after a scan header. pos_ ends where the bit reader stopped, so
// NextMarker resumes after the data.
int Decoder::DecodeScan() {
  scanStarted_ = true;
  if (!planesAllocated_) {
    AllocatePlanes();
  }
  bits_.Start(data_ + pos_, data_ + size_);
  eobRun_ = 0;
  corrupt_ = false;
  for (int i = 0; i < scanCount_; ++i) {
    Component& c = components_[scanComponents_[i]];
    c.dcPredictor = 0;
    if (!progressive_ && !SetDequant(c)) {
      return IMG_E_JPEG_UNSUPPORTED;
    }
  }
  int mcusWide, mcusHigh, rowsToDecode;
  const bool single = scanCount_ == 1;
  if (single) {
    const Component& c = components_[scanComponents_[0]];
    // A one-component scan uses the component's own size, not the padded frame: 51 samples give 7
    // blocks across.
    mcusWide = (c.width + 7) / 8;
    mcusHigh = (c.height + 7) / 8;
    // A sequential scan stops at the rows the plane keeps. A progressive one covers every row,
    // since its coefficients are kept for the whole frame.
    rowsToDecode = progressive_ ? mcusHigh : std::min(mcusHigh, c.planeRows / 8);
  } else {
    mcusWide = mcusWide_;
    mcusHigh = mcusHigh_;
    rowsToDecode = progressive_ ? mcusHigh : std::min(mcusHigh, neededMcuRows_);
  }

  int result = IMG_OK;
  int restartsToGo = restartInterval_;
  int nextRestart = 0;
  for (int my = 0; my < rowsToDecode && result == IMG_OK; ++my) {
    // Where each row of blocks of this MCU row goes, null past the rows the output needs.
    uint8_t* rowStart[4][4] = {};
    for (int i = 0; i < scanCount_ && !progressive_; ++i) {
      Component& c = components_[scanComponents_[i]];
      const int bh = single ? 1 : c.v;
      for (int v = 0; v < bh; ++v) {
        const int y = (my * bh + v) * 8;
        // Block rows past planeRows get null, and their blocks are decoded but dropped.
        rowStart[i][v] = y < c.planeRows ? c.Row(y) : nullptr;
      }
    }
    for (int mx = 0; mx < mcusWide; ++mx) {
      // Every restartInterval_ MCUs an RSTn marker is expected, n cycling 0 to 7. It resets the DC
      // predictors and the end-of-band run. The counter starts full, so no marker comes before the
      // first MCU.
      if (restartInterval_ != 0) {
        if (restartsToGo == 0) {
          if (!bits_.Restart(nextRestart)) {
            result = IMG_E_JPEG_UNSUPPORTED;
            break;
          }
          nextRestart = (nextRestart + 1) & 7;
          restartsToGo = restartInterval_;
          eobRun_ = 0;
          for (int i = 0; i < scanCount_; ++i) {
            components_[scanComponents_[i]].dcPredictor = 0;
          }
        }
        --restartsToGo;
      }
      for (int i = 0; i < scanCount_; ++i) {
        Component& c = components_[scanComponents_[i]];
        const int bw = single ? 1 : c.h;
        const int bh = single ? 1 : c.v;
        for (int v = 0; v < bh; ++v) {
          for (int h = 0; h < bw; ++h) {
            const int bx = mx * bw + h;
            const int by = my * bh + v;
            if (!progressive_) {
              uint8_t* out =
                  rowStart[i][v] ? rowStart[i][v] + static_cast<size_t>(bx) * 8 : nullptr;
              DecodeSequentialBlock(c, out);
              continue;
            }
            // Progressive blocks are addressed in the coefficient array by block row and column.
            int16_t* block =
                c.coefficients.data() +
                (static_cast<size_t>(by) * c.blocksWide + static_cast<size_t>(bx)) * 64;
            if (spectralStart_ == 0) {
              if (approxHigh_ == 0) {
                DecodeDcFirst(c, block);
              } else {
                DecodeDcRefine(block);
              }
            } else if (approxHigh_ == 0) {
              DecodeAcFirst(block);
            } else {
              DecodeAcRefine(block);
            }
          }
        }
      }
      // Damage is checked once per MCU, and the decode then stops.
      if (corrupt_ || bits_.Overran()) {
        result = IMG_E_JPEG_UNSUPPORTED;
        break;
      }
    }
    // A row of blocks that broke off counts as not decoded, so that it is never put out.
    if (!progressive_ && result == IMG_OK) {
      for (int i = 0; i < scanCount_; ++i) {
        Component& c = components_[scanComponents_[i]];
        // Counted in sample rows and capped at the plane, so rows of padding blocks are not
        // counted past it.
        c.rowsDecoded = std::min(c.planeRows, (my + 1) * (single ? 1 : c.v) * 8);
      }
      if (streaming_) {
        OutputReadyRows();
      }
    }
  }
  pos_ = static_cast<size_t>(bits_.Position() - data_);
  return result;
}

// After all scans, each stored block in the rows the plane holds is dequantised and transformed
// into the plane.
int Decoder::FinishProgressive() {
  for (int i = 0; i < componentCount_; ++i) {
    Component& c = components_[i];
    if (!SetDequant(c)) {
      return IMG_E_JPEG_UNSUPPORTED;
    }
    const int rows = std::min(c.blocksHigh, c.planeRows / 8);
    for (int by = 0; by < rows; ++by) {
      for (int bx = 0; bx < c.blocksWide; ++bx) {
        kernels_.inverseDct(
            c.coefficients.data() +
                (static_cast<size_t>(by) * c.blocksWide + static_cast<size_t>(bx)) * 64,
            c.dequant, c.Row(by * 8) + static_cast<size_t>(bx) * 8, c.stride);
      }
    }
    // All rows count as decoded. Coefficients no scan supplied stay zero.
    c.rowsDecoded = c.planeRows;
  }
  return IMG_OK;
}

// One output row of a component at full resolution. Halved components use the triangle
// filter that other decoders use by default, so that both decode a file alike.
void Decoder::UpsampleRow(const Component& c, int y, uint8_t* out, const uint8_t** row) {
  // Whole-number ratios, since ParseFrame refuses factors that do not divide the maxima.
  const int fh = hMax_ / c.h;
  const int fv = vMax_ / c.v;
  const int lastRow = std::min(c.height, c.planeRows) - 1;
  // Rows past the component's real height repeat its last row.
  const int cy = std::min(y / fv, lastRow);
  const uint8_t* near = const_cast<Component&>(c).Row(cy);
  if (fh == 1 && fv == 1) {
    *row = near;
    return;
  }
  *row = out;
  const int cw = c.width;
  if (fv == 2 && (fh == 2 || fh == 1)) {
    // Vertical triangle filter: three quarters of the near row plus a quarter of the far one,
    // which is the row above for even y and below for odd y. Biases of 1 and 2 alternate the
    // rounding. Edges clamp to the first and last rows.
    const int farY = std::clamp(y % 2 == 0 ? cy - 1 : cy + 1, 0, lastRow);
    const uint8_t* far = const_cast<Component&>(c).Row(farY);
    if (fh == 1) {
      const int bias = y % 2 == 0 ? 1 : 2;
      for (int x = 0; x < cw; ++x) {
        out[x] = static_cast<uint8_t>((3 * near[x] + far[x] + bias) >> 2);
      }
      return;
    }
    if (cw > 2) {
      // The kernel does both directions, using sums_ as scratch. A width of 2 or less falls
      // through to the nearest-sample path.
      kernels_.upsampleH2V2(near, far, sums_.data(), out, cw);
      return;
    }
  }
  // Horizontal triangle filter: each sample makes two outputs, weighted 3:1 towards its left and
  // then its right neighbour. The outer edges copy the end samples.
  if (fh == 2 && fv == 1 && cw > 2) {
    out[0] = near[0];
    for (int x = 1; x < cw - 1; ++x) {
      out[2 * x] = static_cast<uint8_t>((3 * near[x] + near[x - 1] + 1) >> 2);
      out[2 * x + 1] = static_cast<uint8_t>((3 * near[x] + near[x + 1] + 2) >> 2);
    }
    out[1] = static_cast<uint8_t>((3 * near[0] + near[1] + 2) >> 2);
    out[2 * (cw - 1)] = static_cast<uint8_t>((3 * near[cw - 1] + near[cw - 2] + 1) >> 2);
    out[2 * (cw - 1) + 1] = near[cw - 1];
    return;
  }
  // Other ratios repeat the nearest sample. The vertical choice was already made through cy.
  for (int x = 0; x < outWidth_; ++x) {
    out[x] = near[x / fh];
  }
}

inline uint8_t Clamp255(int v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Three components are RGB when Adobe transform 0 says so or the ids are 'R', 'G', 'B', and YCbCr
// otherwise. A container's ColourSpace overrides both. Four components are YCCK under Adobe
// transform 2, otherwise CMYK. Any other count is grey.
void Decoder::BeginOutput() {
  outputBegun_ = true;
  ColourModel& model = model_;
  model = ColourModel::kGrey;
  if (componentCount_ == 3) {
    const bool rgbIds =
        components_[0].id == 'R' && components_[1].id == 'G' && components_[2].id == 'B';
    model = (adobe_ && adobeTransform_ == 0) || rgbIds ? ColourModel::kRgb : ColourModel::kYCbCr;
    if (colours_ == ColourSpace::kRgb) {
      model = ColourModel::kRgb;
    } else if (colours_ == ColourSpace::kYCbCr) {
      model = ColourModel::kYCbCr;
    }
  } else if (componentCount_ == 4) {
    model = adobe_ && adobeTransform_ == 2 ? ColourModel::kYcck : ColourModel::kCmyk;
  }

  // Wide enough for a padded MCU row at full resolution, plus 16 bytes.
  const size_t rowSize = static_cast<size_t>(mcusWide_) * 8 * static_cast<size_t>(hMax_) + 16;
  for (int i = 0; i < componentCount_; ++i) {
    outRows_[i].resize(rowSize);
  }
  sums_.resize(rowSize);
}

// Whether every row that output row y is made from has been decoded.
bool Decoder::RowReady(int y) const {
  // The row each component contributes and the next one, which the upsampler may read, must both
  // be decoded. They are clamped to the last real row.
  for (int i = 0; i < componentCount_; ++i) {
    const Component& c = components_[i];
    const int lastRow = std::min(c.height, c.planeRows) - 1;
    const int cy = std::min(y / (vMax_ / c.v), lastRow);
    if (std::min(cy + 1, lastRow) >= c.rowsDecoded) {
      return false;
    }
  }
  return true;
}

void Decoder::OutputReadyRows() {
  if (!outputBegun_) {
    BeginOutput();
  }
  // Rows go out strictly in order, stopping at the first one not yet ready.
  while (rowsOutput_ < outHeight_ && RowReady(rowsOutput_)) {
    OutputRow(rowsOutput_++);
  }
}

void Decoder::OutputRow(int y) {
  const ColourModel model = model_;
  const bool colourImage = image_->bitmapInfo->biBitCount == 24;
  const int imageHeight = image_->bitmapInfo->biHeight;
  const uint8_t* row[4] = {};
  for (int i = 0; i < componentCount_; ++i) {
    UpsampleRow(components_[i], y, outRows_[i].data(), &row[i]);
  }
  // The image buffer is stored bottom-up: with height 100 and startY 10, output row 0 goes to
  // buffer row 89.
  const size_t imageRow =
      static_cast<size_t>(imageHeight - 1 - static_cast<int>(image_->startY) - y);
  uint8_t* dst = image_->buffer + imageRow * image_->bytesPerRow +
                 static_cast<size_t>(image_->startX) * (colourImage ? 3 : 1);
  if (colourImage && model == ColourModel::kYCbCr) {
    kernels_.yCbCrToBgr(row[0], row[1], row[2], dst, outWidth_);
    return;
  }
  // An 8-bit target takes the luma plane directly, and a grey frame is copied into each channel of
  // a 24-bit one.
  if (model == ColourModel::kGrey || (!colourImage && model == ColourModel::kYCbCr)) {
    if (colourImage) {
      GreyToBgrRow(row[0], dst, outWidth_);
    } else {
      std::memcpy(dst, row[0], static_cast<size_t>(outWidth_));
    }
    return;
  }
  for (int x = 0; x < outWidth_; ++x) {
    int red, green, blue;
    switch (model) {
      case ColourModel::kGrey:
        red = green = blue = row[0][x];
        break;
      case ColourModel::kRgb:
        red = row[0][x], green = row[1][x], blue = row[2][x];
        break;
      default: {
        const int luma = row[0][x];
        const int cb = row[1][x] - 128;
        const int cr = row[2][x] - 128;
        // JFIF YCbCr-to-RGB conversion in fixed point with 16 fraction bits, rounded by adding
        // half before the shift.
        red = luma + ((91881 * cr + 32768) >> 16);
        green = luma + ((-22554 * cb - 46802 * cr + 32768) >> 16);
        blue = luma + ((116130 * cb + 32768) >> 16);
        if (model == ColourModel::kYcck || model == ColourModel::kCmyk) {
          int cyan = row[0][x], magenta = row[1][x], yellow = row[2][x];
          if (model == ColourModel::kYcck) {
            cyan = 255 - Clamp255(red), magenta = 255 - Clamp255(green),
            yellow = 255 - Clamp255(blue);
          }
          // Files marked by Adobe store the inks inverted.
          int key = row[3][x];
          if (!adobe_) {
            cyan = 255 - cyan, magenta = 255 - magenta, yellow = 255 - yellow, key = 255 - key;
          }
          // Each ink complement is scaled by the key: a channel of 255 with key 128 gives 128.
          red = cyan * key / 255, green = magenta * key / 255, blue = yellow * key / 255;
        }
        break;
      }
    }
    if (colourImage) {
      dst[3 * x] = Clamp255(blue);
      dst[3 * x + 1] = Clamp255(green);
      dst[3 * x + 2] = Clamp255(red);
    } else if (model == ColourModel::kGrey || model == ColourModel::kYCbCr) {
      dst[x] = row[0][x];
    } else {
      // Luma weights with 16 fraction bits that sum to 65536, so 255 on every channel stays 255.
      dst[x] = static_cast<uint8_t>(
          (19595 * Clamp255(red) + 38470 * Clamp255(green) + 7471 * Clamp255(blue) + 32768) >> 16);
    }
  }
}

void Decoder::FinishOutput() {
  const bool colourImage = image_->bitmapInfo->biBitCount == 24;
  // An 8-bit target gets a grey ramp palette, capped by biClrUsed: 0 or 256 and above give 256
  // entries, and 16 gives 16.
  if (!colourImage && image_->palette != nullptr) {
    // The table is written only as far as the image's block holds it.
    const uint32_t capacity = image_->bitmapInfo->biClrUsed;
    const int entries = capacity == 0 || capacity >= 256 ? 256 : static_cast<int>(capacity);
    for (int i = 0; i < entries; ++i) {
      image_->palette[4 * i] = image_->palette[4 * i + 1] = image_->palette[4 * i + 2] =
          static_cast<uint8_t>(i);
      image_->palette[4 * i + 3] = 0;
    }
    image_->colorCount = entries;
    image_->imageFlags |= 1;
  }
}

// Needs the SOI marker first, then handles segments until EOI, the end of the data, an error, or a
// complete sequential scan.
int Decoder::Run(ImageDescriptor* image, FrameInfo* info) {
  image_ = image;
  info_ = info;
  if (size_ < 2 || data_[0] != 0xFF || data_[1] != 0xD8) {
    return IMG_E_JPEG_UNSUPPORTED;
  }
  pos_ = 2;
  int result = IMG_OK;
  bool done = false;
  while (!done && result == IMG_OK) {
    const int marker = NextMarker();
    if (marker < 0) {
      // The data ended without EOI: what the scans gave is kept, but the file is incomplete.
      result = IMG_E_JPEG_UNSUPPORTED;
      break;
    }
    // SOI, TEM and RST markers carry no segment, so they are skipped.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      continue;
    }
    if (marker == 0xD9) {
      if (!scanStarted_) {
        result = IMG_E_JPEG_UNSUPPORTED;
      }
      break;
    }
    const uint8_t* p = nullptr;
    size_t n = 0;
    result = Segment(&p, &n);
    if (result != IMG_OK) {
      break;
    }
    switch (marker) {
      case 0xC4:
        result = ParseHuffmanTables(p, n);
        break;
      case 0xDB:
        result = ParseQuantTables(p, n);
        break;
      case 0xDD:
        if (n < 2) {
          result = IMG_E_JPEG_UNSUPPORTED;
        } else {
          restartInterval_ = (p[0] << 8) | p[1];
        }
        break;
      case 0xE0:
        ParseJfif(p, n);
        break;
      case 0xE1:
        ParseExif(p, n);
        break;
      case 0xEE:
        if (n >= 12 && std::memcmp(p, "Adobe", 5) == 0) {
          adobe_ = true;
          adobeTransform_ = p[11];
        }
        break;
      case 0xDA:
        // A header-only decode stops at the first scan. It succeeds only when a frame header came
        // before it.
        if (image_ == nullptr) {
          return frameSeen_ ? IMG_OK : IMG_E_JPEG_UNSUPPORTED;
        }
        result = StartScan(p, n);
        if (result == IMG_OK) {
          result = DecodeScan();
        }
        // A sequential scan of every component is the whole image.
        if (result == IMG_OK && !progressive_ && scanCount_ == componentCount_) {
          done = true;
        }
        break;
      default:
        // C0 to CF are frame headers, except C4 (DHT), C8 and CC (DAC).
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
          result = ParseFrame(marker, p, n);
        }
        break;
    }
  }
  // With no scan decoded, no planes exist and nothing is put out.
  if (!scanStarted_) {
    return result;
  }
  if (progressive_) {
    const int finish = FinishProgressive();
    if (result == IMG_OK) {
      result = finish;
    }
  } else {
    for (int i = 0; i < componentCount_; ++i) {
      const Component& c = components_[i];
      // A component must reach its height rounded up to whole blocks, or the end of its plane.
      const int rowsWanted = std::min(c.planeRows, (c.height + 7) / 8 * 8);
      if (c.rowsDecoded < rowsWanted && result == IMG_OK) {
        result = IMG_E_JPEG_UNSUPPORTED;  // a component never got all its rows
      }
    }
  }
  if (streaming_) {
    OutputReadyRows();  // rows whose data never came are left as they were
  } else {
    // Without streaming, all rows are converted once decoding is over.
    BeginOutput();
    for (int y = 0; y < outHeight_; ++y) {
      OutputRow(y);
    }
  }
  // The palette is written even after an error, since rows may already have been put out.
  FinishOutput();
  return result;
}

}  // namespace

int Decode(const uint8_t* data, size_t size, ImageDescriptor* image, FrameInfo* info,
           ColourSpace colours) {
  // A null info is replaced by a local one, so the decoder can always write to it.
  FrameInfo local;
  if (info == nullptr) {
    info = &local;
  }
  if (data == nullptr) {
    return IMG_E_JPEG_UNSUPPORTED;
  }
  try {
    // The decoder lives on the heap. An allocation failure anywhere in Run becomes IMG_E_MEMORY.
    auto decoder = std::make_unique<Decoder>(data, size, colours);
    return decoder->Run(image, info);
  } catch (const std::bad_alloc&) {
    return IMG_E_MEMORY;
  }
}

}  // namespace vlm::imaging::jpeg
