// The JPEG encoder core: baseline (or extended, for 16-bit tables) sequential Huffman coding of
// one interleaved scan, written to a byte sink.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include <cstring>
#include <vector>

#include "imaging/jpeg_codec.h"
#include "imaging/jpeg_kernels.h"

namespace vlm::imaging::jpeg {
namespace {

// Scale factors of the separable AAN transform: cos(k * pi / 16) * sqrt(2), 1 for k = 0.
constexpr float kAanScale[8] = {1.0f, 1.387039845f, 1.306562965f, 1.175875602f,
                                1.0f, 0.785694958f, 0.541196100f, 0.275899379f};

// Assigns canonical Huffman codes: codes of each length are consecutive, and the running code
// doubles when the length grows. For example, one code of length 2 and five of length 3 give 00,
// then 010 to 110, and the next length starts at 1110. Symbols absent from the table keep size 0.
// `both` packs code above size, so code 2 of size 3 becomes 0x203.
void BuildCodes(const StandardHuffman& table, HuffmanCodes& out) {
  std::memset(&out, 0, sizeof(out));
  int code = 0;
  int k = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < table.counts[length - 1]; ++i) {
      const uint8_t symbol = table.symbols[k++];
      out.code[symbol] = static_cast<uint16_t>(code++);
      out.size[symbol] = static_cast<uint8_t>(length);
    }
    code <<= 1;
  }
  for (int i = 0; i < 256; ++i) {
    out.both[i] = static_cast<uint32_t>(out.code[i]) << 8 | out.size[i];
  }
}

class Encoder {
 public:
  // The buffer holds kFlushAt bytes plus 8 KiB of headroom, so writes after a Reserve that left
  // less than kFlushAt bytes pending still fit.
  Encoder(ByteSink& sink)
      : sink_(sink), out_(kFlushAt + kBlockReserve * 8), kernels_(ActiveKernels()) {
    w_.p = out_.data();
  }

  int Run(const ImageDescriptor& image, int quality, const Density& density);

 private:
  static constexpr size_t kFlushAt = 1 << 16;
  static constexpr size_t kBlockReserve = 1024;  // far above the largest coded block

  // Per quantisation table: reciprocals of the divisors in the transposed layout that the
  // second DCT pass leaves, and the zig-zag gather order from that layout.
  struct Quantiser {
    alignas(16) float reciprocal[64];
    uint16_t table[64];  // natural order, as written
  };

  void Byte(uint8_t b) { *w_.p++ = b; }
  void Word(int w) {
    Byte(static_cast<uint8_t>(w >> 8));
    Byte(static_cast<uint8_t>(w));
  }
  // Empties the buffer even when writing fails, so output after a failure is dropped. Once a write
  // fails, every later call returns false.
  bool Flush() {
    const size_t n = static_cast<size_t>(w_.p - out_.data());
    w_.p = out_.data();
    if (n != 0 && !sinkFailed_ && !sink_.Write(out_.data(), n)) {
      sinkFailed_ = true;
    }
    return !sinkFailed_;
  }
  // Called before each block, so a block always starts with more than 8 KiB of free buffer.
  void Reserve() {
    if (static_cast<size_t>(w_.p - out_.data()) >= kFlushAt) {
      Flush();
    }
  }

  // Pads the bit accumulator to a byte boundary with one bits, then emits the whole bytes that
  // remain. For example, 3 pending bits get 5 ones (0x1F ORed in), making one byte. Any 0xFF byte
  // is followed by a stuffed 0 so it cannot be read as a marker.
  void FinishBits() {
    const int pad = (8 - w_.bits % 8) % 8;
    w_.acc = (w_.acc << pad) | ((1u << pad) - 1);  // padding bits are ones
    w_.bits += pad;
    while (w_.bits >= 8) {
      w_.bits -= 8;
      const uint8_t b = static_cast<uint8_t>(w_.acc >> w_.bits);
      *w_.p++ = b;
      if (b == 0xFF) {
        *w_.p++ = 0;
      }
    }
  }

  void SetupQuantiser(Quantiser& q, const uint8_t base[64], int quality);
  void WriteHeaders(int width, int height, bool grey, const Density& density);
  void CodeBlock(const uint8_t* src, int stride, const Quantiser& q, int& lastDc,
                 const HuffmanCodes& dc, const HuffmanCodes& ac);

  ByteSink& sink_;
  std::vector<uint8_t> out_;
  BitWriter w_;
  const Kernels& kernels_;
  bool sinkFailed_ = false;
  Quantiser quant_[2];
  HuffmanCodes dc_[2], ac_[2];
};

// Folds the divisor, both AAN factors and the transform's factor of 8 into one multiplier, so the
// DCT kernel quantises by multiplying. An entry of 16 at (0,0) gives 1/(16·1·1·8) = 1/128.
void Encoder::SetupQuantiser(Quantiser& q, const uint8_t base[64], int quality) {
  BuildQuantTable(base, quality, q.table);
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      // The transform leaves coefficient (row, col) at col * 8 + row, scaled by 8 and the
      // AAN factors of its row and column.
      q.reciprocal[col * 8 + row] = 1.0f / (static_cast<float>(q.table[row * 8 + col]) *
                                            kAanScale[row] * kAanScale[col] * 8.0f);
    }
  }
}

// Emits SOI, JFIF APP0, DQT, SOF, DHT and SOS in that order. The quantiser tables must already be
// set up, because their values decide the table precision.
void Encoder::WriteHeaders(int width, int height, bool grey, const Density& density) {
  const int tables = grey ? 1 : 2;
  // A table with any divisor of 256 or more needs 16-bit entries, which baseline JPEG does not
  // allow.
  bool wide[2] = {false, false};
  for (int t = 0; t < tables; ++t) {
    for (int i = 0; i < 64; ++i) {
      wide[t] = wide[t] || quant_[t].table[i] >= 256;
    }
  }

  Byte(0xFF), Byte(0xD8);

  Byte(0xFF), Byte(0xE0), Word(16);
  for (char ch : {'J', 'F', 'I', 'F', '\0'}) {
    Byte(static_cast<uint8_t>(ch));
  }
  // JFIF version 1.02. The last two bytes give a 0×0 thumbnail.
  Byte(1), Byte(2);
  Byte(static_cast<uint8_t>(density.unit)), Word(density.x), Word(density.y);
  Byte(0), Byte(0);

  int length = 2;
  for (int t = 0; t < tables; ++t) {
    // Each table costs one Pq/Tq byte plus 64 entries; two 8-bit tables give 2 + 2·65 = 132.
    length += 1 + 64 * (wide[t] ? 2 : 1);
  }
  Byte(0xFF), Byte(0xDB), Word(length);
  for (int t = 0; t < tables; ++t) {
    // High nibble 1 marks 16-bit entries; low nibble is the table id. Entries go out in zig-zag
    // order.
    Byte(static_cast<uint8_t>((wide[t] ? 0x10 : 0x00) | t));
    for (int z = 0; z < 64; ++z) {
      const int v = quant_[t].table[kZigzagToNatural[z]];
      if (wide[t]) {
        Word(v);
      } else {
        Byte(static_cast<uint8_t>(v));
      }
    }
  }

  const int components = grey ? 1 : 3;
  // SOF1 (extended sequential) replaces SOF0 when either table is wide.
  Byte(0xFF), Byte((wide[0] || wide[1]) ? 0xC1 : 0xC0), Word(8 + 3 * components);
  Byte(8), Word(height), Word(width), Byte(static_cast<uint8_t>(components));
  for (int c = 0; c < components; ++c) {
    Byte(static_cast<uint8_t>(c + 1));
    // In colour, luma samples at 2×2 and chroma at 1×1 (4:2:0), matching the four-Y-then-Cb-Cr
    // order used in Run.
    Byte(grey ? 0x11 : (c == 0 ? 0x22 : 0x11));
    Byte(c == 0 ? 0 : 1);
  }

  const StandardHuffman* huffman[4] = {&kDcLuminance, &kAcLuminance, &kDcChrominance,
                                       &kAcChrominance};
  const int huffmanTables = grey ? 2 : 4;
  length = 2;
  for (int t = 0; t < huffmanTables; ++t) {
    length += 17 + huffman[t]->symbolCount;
  }
  Byte(0xFF), Byte(0xC4), Word(length);
  for (int t = 0; t < huffmanTables; ++t) {
    // t & 1 selects the class (0 DC, 1 AC) and t >> 1 the id, giving 0x00, 0x10, 0x01, 0x11 for
    // the four tables in array order.
    Byte(static_cast<uint8_t>(((t & 1) << 4) | (t >> 1)));
    for (int i = 0; i < 16; ++i) {
      Byte(huffman[t]->counts[i]);
    }
    for (int i = 0; i < huffman[t]->symbolCount; ++i) {
      Byte(huffman[t]->symbols[i]);
    }
  }

  Byte(0xFF), Byte(0xDA), Word(6 + 2 * components), Byte(static_cast<uint8_t>(components));
  for (int c = 0; c < components; ++c) {
    Byte(static_cast<uint8_t>(c + 1));
    // Luma uses DC/AC tables 0; both chroma components use tables 1.
    Byte(c == 0 ? 0x00 : 0x11);
  }
  // Spectral range 0–63 with no successive approximation: a single sequential scan.
  Byte(0), Byte(63), Byte(0);
}

void Encoder::CodeBlock(const uint8_t* src, int stride, const Quantiser& q, int& lastDc,
                        const HuffmanCodes& dc, const HuffmanCodes& ac) {
  alignas(32) int16_t scaled[64];
  // Produces quantised coefficients from the 8×8 pixels at src.
  kernels_.forwardDct(src, stride, q.reciprocal, scaled);

  Reserve();

  // Updates lastDc, because each DC value is coded as a difference from the previous block of the
  // same component.
  kernels_.encodeBlock(scaled, lastDc, dc, ac, w_);
}

int Encoder::Run(const ImageDescriptor& image, int quality, const Density& density) {
  // Coordinates are inclusive, so startX 0 and endX 99 give a width of 100.
  const int width = static_cast<int>(image.endX - image.startX + 1);
  const int height = static_cast<int>(image.endY - image.startY + 1);
  const int bits = image.bitmapInfo->biBitCount;
  const int imageHeight = image.bitmapInfo->biHeight;
  // An 8-bit image is coded as single-component greyscale only when bit 0 of the flags is set;
  // otherwise its indices go through the palette.
  const bool grey = bits == 8 && (image.imageFlags & 1) != 0;

  SetupQuantiser(quant_[0], kBaseLuminance, quality);
  SetupQuantiser(quant_[1], kBaseChrominance, quality);
  BuildCodes(kDcLuminance, dc_[0]);
  BuildCodes(kAcLuminance, ac_[0]);
  BuildCodes(kDcChrominance, dc_[1]);
  BuildCodes(kAcChrominance, ac_[1]);

  WriteHeaders(width, height, grey, density);
  if (!Flush()) {
    return IMG_E_WRITE;
  }

  auto sourceRow = [&](int y) {
    // Rows past the bottom of the area repeat its last row, so that partial blocks code flat.
    const int row = static_cast<int>(image.startY) + (y < height ? y : height - 1);
    // Row 0 of the area lies imageHeight − 1 − row rows into the buffer, so the buffer is stored
    // bottom-up.
    return image.buffer + static_cast<size_t>(imageHeight - 1 - row) * image.bytesPerRow;
  };

  if (grey) {
    // Rounds up to whole blocks, for example 100 to 104. The extra columns copy the last pixel of
    // each row.
    const int paddedWidth = (width + 7) & ~7;
    std::vector<uint8_t> strip(static_cast<size_t>(paddedWidth) * 8);
    int lastDc = 0;
    for (int y0 = 0; y0 < height; y0 += 8) {
      for (int r = 0; r < 8; ++r) {
        uint8_t* dst = strip.data() + static_cast<size_t>(r) * paddedWidth;
        std::memcpy(dst, sourceRow(y0 + r) + image.startX, static_cast<size_t>(width));
        std::memset(dst + width, dst[width - 1], static_cast<size_t>(paddedWidth - width));
      }
      for (int x = 0; x < paddedWidth; x += 8) {
        CodeBlock(strip.data() + x, paddedWidth, quant_[0], lastDc, dc_[0], ac_[0]);
      }
    }
  } else {
    // Colour works in 16×16 units, so 100 rounds to 112, with 56 chroma columns.
    const int paddedWidth = (width + 15) & ~15;
    const int chromaWidth = paddedWidth / 2;
    std::vector<uint8_t> luma(static_cast<size_t>(paddedWidth) * 16);
    std::vector<uint8_t> cb(static_cast<size_t>(chromaWidth) * 8);
    std::vector<uint8_t> cr(static_cast<size_t>(chromaWidth) * 8);

    // An 8-bit colour image is made into blue, green, red rows first.
    const bool indexed = bits == 8;
    uint8_t palette[256][3] = {};
    std::vector<uint8_t> expanded[2];
    if (indexed) {
      // Without a valid count and palette pointer, every index maps to black.
      const int entries =
          image.colorCount > 0 && image.colorCount <= 256 && image.palette ? image.colorCount : 0;
      for (int i = 0; i < entries; ++i) {
        // Palette entries are 4 bytes apart; only the first three are used.
        std::memcpy(palette[i], image.palette + 4 * i, 3);
      }
      expanded[0].resize(static_cast<size_t>(width) * 3);
      expanded[1].resize(static_cast<size_t>(width) * 3);
    }

    // Separate DC predictors for Y, Cb and Cr, although Cb and Cr share tables.
    int lastDc[3] = {0, 0, 0};
    for (int y0 = 0; y0 < height; y0 += 16) {
      for (int r = 0; r < 16; r += 2) {
        const uint8_t* src[2];
        for (int k = 0; k < 2; ++k) {
          src[k] = sourceRow(y0 + r + k);
          if (indexed) {
            for (int x = 0; x < width; ++x) {
              std::memcpy(&expanded[k][3 * static_cast<size_t>(x)],
                          palette[src[k][image.startX + x]], 3);
            }
            src[k] = expanded[k].data();
          } else {
            src[k] += static_cast<size_t>(image.startX) * 3;
          }
        }
        uint8_t* yRow = luma.data() + static_cast<size_t>(r) * paddedWidth;
        // Each call turns two source rows into two luma rows and one subsampled chroma row.
        kernels_.bgrToYCbCr420(src[0], src[1], width, paddedWidth, yRow, yRow + paddedWidth,
                               cb.data() + static_cast<size_t>(r / 2) * chromaWidth,
                               cr.data() + static_cast<size_t>(r / 2) * chromaWidth);
      }
      // Each unit codes its four luma blocks in raster order, then one Cb and one Cr block.
      for (int x = 0; x < paddedWidth; x += 16) {
        const uint8_t* y = luma.data() + x;
        CodeBlock(y, paddedWidth, quant_[0], lastDc[0], dc_[0], ac_[0]);
        CodeBlock(y + 8, paddedWidth, quant_[0], lastDc[0], dc_[0], ac_[0]);
        CodeBlock(y + 8 * paddedWidth, paddedWidth, quant_[0], lastDc[0], dc_[0], ac_[0]);
        CodeBlock(y + 8 * paddedWidth + 8, paddedWidth, quant_[0], lastDc[0], dc_[0], ac_[0]);
        CodeBlock(cb.data() + x / 2, chromaWidth, quant_[1], lastDc[1], dc_[1], ac_[1]);
        CodeBlock(cr.data() + x / 2, chromaWidth, quant_[1], lastDc[2], dc_[1], ac_[1]);
      }
      // Stops after the current row of units once the sink has failed, rather than coding the
      // rest.
      if (sinkFailed_) {
        return IMG_E_WRITE;
      }
    }
  }

  // The bit stream must be byte-aligned before the EOI marker is written.
  FinishBits();
  Byte(0xFF), Byte(0xD9);
  return Flush() ? IMG_OK : IMG_E_WRITE;
}

}  // namespace

// Allocation failures in the encoder's buffers are reported as IMG_E_MEMORY instead of
// propagating.
int Encode(const ImageDescriptor& image, int quality, const Density& density, ByteSink& sink) {
  try {
    Encoder encoder(sink);
    return encoder.Run(image, quality, density);
  } catch (const std::bad_alloc&) {
    return IMG_E_MEMORY;
  }
}

}  // namespace vlm::imaging::jpeg
