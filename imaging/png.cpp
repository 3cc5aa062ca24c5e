// PNG writer: palette, grey and truecolour images, adaptive or fixed row filters, optional
// Adam7 interlacing, one zlib stream cut into IDAT chunks of 8192 bytes.
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/writer_support.h"

namespace vlm::imaging {
namespace {

using detail::Area;
using detail::ByteSink;

// The eight bytes every PNG file starts with, written before the IHDR chunk.
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The size of the one compressor output buffer and so the largest IDAT payload; only the last IDAT
// of a stream can be shorter.
constexpr size_t kIdatSize = 8192;
constexpr uint32_t kPixelsPerMetre = 11812;  // 300 dots per inch

// Values 0 to 4 are the filter-type bytes written before each row; kAdaptive is no PNG type and
// means all five are tried for each row and the cheapest is kept.
enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4, kAdaptive = 5 };

// Writes length, type, data and CRC, the numbers big-endian; the CRC covers the type and data but
// not the length, and the result is the sink's answer to the CRC write.
bool WriteChunk(ByteSink& sink, const char type[4], const uint8_t* data, uint32_t size) {
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  if (size > 0) {
    crc = crc32(crc, data, size);
  }
  sink.PutBe32(size);
  sink.Write(type, 4);
  if (size > 0) {
    sink.Write(data, size);
  }
  return sink.PutBe32(static_cast<uint32_t>(crc));
}

// Colour types and bit depths that PNG allows together.
bool ValidCombination(int colourType, int depth) {
  switch (colourType) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

// The absolute value of the byte read as signed, e.g. 5 gives 5, 0xFF gives 1 and 0x80 gives 128;
// a smaller sum over a row tends to deflate better.
inline uint32_t Magnitude(uint8_t b) {
  return b < 128 ? b : 256u - b;
}

// Ties go to a, then to b. Example a=10, b=20, c=15: p=15, pa=5, pb=5, pc=0, so c is chosen.
inline uint8_t PaethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) {
    return static_cast<uint8_t>(a);
  }
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

#if defined(__SSE2__)
// Sixteen bytes at a time; each returns the index where the scalar loop takes over.

inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Stops once fewer than 16 bytes are left; the byte subtraction wraps modulo 256 like the scalar
// casts, so both paths give the same bytes.
template <typename Predict>
size_t FilterVector(const uint8_t* raw, size_t from, size_t n, uint8_t* out, Predict predict) {
  size_t i = from;
  for (; i + 16 <= n; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(Load(raw + i), predict(i)));
  }
  return i;
}

// Lanes hold differences of bytes, at most 510 in size, so negating never overflows 16 bits.
inline __m128i Abs16(__m128i x) {
  return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
}

// Lanes where the mask is all ones take `yes`, the rest take `no`.
inline __m128i Select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Paeth predictor of 8 pixels bytes held as 16-bit lanes.
inline __m128i Paeth16(__m128i a, __m128i b, __m128i c) {
  // Because p - a = b - c and p - b = a - c, pa, pb and pc need no p; pc is |bc + ac|. notA and
  // notB follow the scalar tie order.
  const __m128i bc = _mm_sub_epi16(b, c);
  const __m128i ac = _mm_sub_epi16(a, c);
  const __m128i pa = Abs16(bc);
  const __m128i pb = Abs16(ac);
  const __m128i pc = Abs16(_mm_add_epi16(bc, ac));
  const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i notB = _mm_cmpgt_epi16(pb, pc);
  return Select(notA, Select(notB, c, b), a);
}

inline __m128i Paeth8(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low =
      Paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
  const __m128i high =
      Paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
  // Every lane is one of a, b or c, so within 0..255 and left unchanged by the saturating pack.
  return _mm_packus_epi16(low, high);
}

// Sum of min(b, 256 - b) over the bytes, which is the magnitude of b as a signed byte.
size_t CostVector(const uint8_t* out, size_t n, uint32_t& cost) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = Load(out + i);
    // For v = 0xFF, 0 - v is 0x01 and the minimum is 1; the SAD against zero sums eight such bytes
    // into each 64-bit half.
    sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
  }
  // Adds the sums of the two 64-bit halves.
  cost = static_cast<uint32_t>(_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
  return i;
}
#endif

// Filters `raw` (n bytes, `bpp` bytes a pixel) against `prior` into out[0..n) and returns the
// sum of the filtered bytes taken as magnitudes of signed bytes, when `measure` asks for it.
uint32_t FilterRow(Filter type, const uint8_t* raw, const uint8_t* prior, size_t n, size_t bpp,
                   uint8_t* out, bool measure) {
  // The first bpp bytes have no left neighbour, which PNG counts as zero; the clamp covers rows
  // shorter than one pixel.
  const size_t head = bpp < n ? bpp : n;
  size_t i = 0;
  switch (type) {
    case kNone:
      std::memcpy(out, raw, n);
      break;
    case kSub:
      for (; i < head; ++i) {
        out[i] = raw[i];
      }
#if defined(__SSE2__)
      i = FilterVector(raw, i, n, out, [&](size_t k) { return Load(raw + k - bpp); });
#endif
      for (; i < n; ++i) {
        out[i] = static_cast<uint8_t>(raw[i] - raw[i - bpp]);
      }
      break;
    case kUp:
#if defined(__SSE2__)
      // For the first row of each pass the caller has zeroed prior, so Up then copies the row.
      i = FilterVector(raw, i, n, out, [&](size_t k) { return Load(prior + k); });
#endif
      for (; i < n; ++i) {
        out[i] = static_cast<uint8_t>(raw[i] - prior[i]);
      }
      break;
    case kAverage:
      for (; i < head; ++i) {
        // With a zero left neighbour the average is just half the byte above, rounded down.
        out[i] = static_cast<uint8_t>(raw[i] - (prior[i] >> 1));
      }
#if defined(__SSE2__)
      i = FilterVector(raw, i, n, out, [&](size_t k) {
        const __m128i a = Load(raw + k - bpp);
        const __m128i b = Load(prior + k);
        // The rounded-up average minus the carried-off low bit is the floor.
        return _mm_sub_epi8(_mm_avg_epu8(a, b),
                            _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
      });
#endif
      for (; i < n; ++i) {
        out[i] = static_cast<uint8_t>(raw[i] - ((raw[i - bpp] + prior[i]) >> 1));
      }
      break;
    case kPaeth:
      for (; i < head; ++i) {
        // With a and c both zero the Paeth predictor reduces to b, the byte above.
        out[i] = static_cast<uint8_t>(raw[i] - prior[i]);
      }
#if defined(__SSE2__)
      i = FilterVector(raw, i, n, out, [&](size_t k) {
        return Paeth8(Load(raw + k - bpp), Load(prior + k), Load(prior + k - bpp));
      });
#endif
      for (; i < n; ++i) {
        out[i] =
            static_cast<uint8_t>(raw[i] - PaethPredictor(raw[i - bpp], prior[i], prior[i - bpp]));
      }
      break;
    case kAdaptive:
      // WritePngData only passes types 0 to 4 here.
      break;
  }
  if (!measure) {
    return 0;
  }
  uint32_t cost = 0;
  i = 0;
#if defined(__SSE2__)
  // The vector sum covers whole 16-byte blocks and the scalar loop adds the remaining bytes.
  i = CostVector(out, n, cost);
#endif
  for (; i < n; ++i) {
    cost += Magnitude(out[i]);
  }
  return cost;
}

// Deflates filtered rows into IDAT chunks of kIdatSize bytes of compressor output.
class IdatWriter {
 public:
  // out_ is reused for every chunk, reset after each write.
  explicit IdatWriter(ByteSink& sink) : sink_(sink), out_(kIdatSize) {}
  // deflateEnd only runs for a stream that deflateInit2 accepted.
  ~IdatWriter() {
    if (ready_) {
      deflateEnd(&z_);
    }
  }

  // Level 6, a 15-bit window with the zlib header PNG expects, memory level 8; the strategy is
  // chosen by the caller.
  int Init(int strategy) {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, 6, Z_DEFLATED, 15, 8, strategy) != Z_OK) {
      return IMG_E_MEMORY;
    }
    ready_ = true;
    z_.next_out = out_.data();
    z_.avail_out = kIdatSize;
    return IMG_OK;
  }

  int Feed(const uint8_t* data, size_t size) { return Run(data, size, Z_NO_FLUSH); }
  int Finish() { return Run(nullptr, 0, Z_FINISH); }

 private:
  // Calls deflate until the input is consumed (Z_NO_FLUSH) or the stream ends (Z_FINISH), writing
  // an IDAT each time the buffer fills.
  int Run(const uint8_t* data, size_t size, int flush) {
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    for (;;) {
      const int rc = deflate(&z_, flush);
      // Z_BUF_ERROR only means no progress in this call and is judged below.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return kDeflateError;
      }
      const bool full = z_.avail_out == 0;
      // At stream end a buffer with no output in it is not written, so no empty IDAT follows the
      // last full one.
      if (full || (rc == Z_STREAM_END && z_.avail_out < kIdatSize)) {
        if (!WriteChunk(sink_, "IDAT", out_.data(), kIdatSize - z_.avail_out)) {
          return IMG_E_WRITE;
        }
        z_.next_out = out_.data();
        z_.avail_out = kIdatSize;
      }
      if (rc == Z_STREAM_END) {
        return IMG_OK;
      }
      // A full buffer may mean deflate still holds output, so the loop goes on even with the input
      // used up.
      if (flush == Z_NO_FLUSH && z_.avail_in == 0 && !full) {
        return IMG_OK;
      }
      // A Z_BUF_ERROR with output room left means deflate can make no progress, and the loop would
      // never end.
      if (rc == Z_BUF_ERROR && !full) {
        return kDeflateError;  // no progress possible although there is room for output
      }
    }
  }

  static constexpr int kDeflateError = IMG_E_PNG_COMPRESSOR;
  ByteSink& sink_;
  std::vector<uint8_t> out_;
  z_stream z_;
  bool ready_ = false;
};

// Starting column and row of a pass and its column and row steps; {0, 0, 1, 1} is the whole image.
struct Pass {
  uint32_t x0, y0, dx, dy;
};
// The seven Adam7 passes in the order PNG requires.
constexpr std::array<Pass, 7> kAdam7 = {{{0, 0, 8, 8},
                                         {4, 0, 8, 8},
                                         {0, 4, 4, 8},
                                         {2, 0, 4, 4},
                                         {0, 2, 2, 4},
                                         {1, 0, 2, 2},
                                         {0, 1, 1, 2}}};

// Converts pass columns x0, x0+dx, ... of area row y to PNG pixel order in `out`.
void ConvertRow(const Area& area, uint32_t y, const Pass& pass, uint32_t columns, uint8_t* out) {
  // 24-bit pixels have their three bytes reversed on the way out, so the image's third byte
  // becomes the PNG red sample.
  const uint8_t* row = area.Row(y);
  const uint32_t first = area.left + pass.x0;
  if (area.bits == 1) {
    if (pass.dx == 1) {
      detail::GatherBits(row, first, columns, out);
      return;
    }
    // Bits are only ORed in below, so the (columns + 7) / 8 output bytes are cleared first.
    std::memset(out, 0, (columns + 7) / 8);
    for (uint32_t i = 0; i < columns; ++i) {
      const uint32_t x = first + i * pass.dx;
      // Bits are taken most significant first: x = 10 is byte 1, mask 0x20.
      if (row[x / 8] & (0x80 >> (x % 8))) {
        out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
      }
    }
  } else if (area.bits == 8) {
    if (pass.dx == 1) {
      std::memcpy(out, row + first, columns);
      return;
    }
    for (uint32_t i = 0; i < columns; ++i) {
      out[i] = row[first + i * pass.dx];
    }
  } else {
    const uint8_t* src = row + 3 * static_cast<size_t>(first);
    const size_t step = 3 * static_cast<size_t>(pass.dx);
    for (uint32_t i = 0; i < columns; ++i, src += step, out += 3) {
      out[0] = src[2];
      out[1] = src[1];
      out[2] = src[0];
    }
  }
}

int WritePngData(const Area& area, bool interlaced, Filter filter, int strategy, ByteSink& sink) {
  IdatWriter idat(sink);
  int rc = idat.Init(strategy);
  if (rc != IMG_OK) {
    return rc;
  }
  // Filter distance in bytes; PNG uses 1 for depths below 8 bits.
  const size_t bpp = area.bits == 24 ? 3 : 1;
  // Bytes in a full-width row, e.g. width 10 gives 2 bytes at 1 bit and 30 at 24 bits.
  const size_t maxBytes = (static_cast<size_t>(area.width) * area.bits + 7) / 8;
  std::vector<uint8_t> raw(maxBytes), prior(maxBytes);
  // One filter byte plus row for each candidate type.
  std::vector<uint8_t> candidates(5 * (maxBytes + 1));

  const Pass whole{0, 0, 1, 1};
  const Pass* passes = interlaced ? kAdam7.data() : &whole;
  const size_t passCount = interlaced ? kAdam7.size() : 1;
  for (size_t p = 0; p < passCount; ++p) {
    const Pass& pass = passes[p];
    // PNG writes neither rows nor filter bytes for an empty pass; a 3-pixel-wide image, for
    // instance, has no pixels in pass 1 (x0 = 4).
    if (pass.x0 >= area.width || pass.y0 >= area.height) {
      continue;  // an empty pass has no rows at all
    }
    // Columns x0, x0+dx, ... below width: for width 10 and pass 1 (x0 = 4, dx = 8) this is (10 - 4
    // + 7) / 8 = 1.
    const uint32_t columns = (area.width - pass.x0 + pass.dx - 1) / pass.dx;
    const size_t n = (static_cast<size_t>(columns) * area.bits + 7) / 8;
    // Each pass is filtered as an image of its own, so its first row sees a zero row above.
    std::memset(prior.data(), 0, n);
    for (uint32_t y = pass.y0; y < area.height; y += pass.dy) {
      ConvertRow(area, y, pass, columns, raw.data());
      uint8_t* chosen = candidates.data();
      if (filter == kAdaptive) {
        uint32_t best = 0;
        for (int t = kNone; t <= kPaeth; ++t) {
          // Each candidate has its own slot of filter byte plus row, so the best so far stays
          // intact while later types are tried.
          uint8_t* out = candidates.data() + t * (maxBytes + 1);
          out[0] = static_cast<uint8_t>(t);
          const uint32_t cost =
              FilterRow(static_cast<Filter>(t), raw.data(), prior.data(), n, bpp, out + 1, true);
          // Strict less-than keeps the lower type on equal costs; kNone always seeds best.
          if (t == kNone || cost < best) {  // the lower type wins a tie
            best = cost;
            chosen = out;
          }
        }
      } else {
        chosen[0] = filter;
        FilterRow(filter, raw.data(), prior.data(), n, bpp, chosen + 1, false);
      }
      rc = idat.Feed(chosen, n + 1);
      if (rc != IMG_OK) {
        return rc;
      }
      // The unfiltered row becomes the prior for the next one, as PNG filters against raw bytes;
      // the old prior buffer is overwritten by the next ConvertRow.
      raw.swap(prior);
    }
  }
  // Flushes deflate and writes the last, possibly short, IDAT.
  return idat.Finish();
}

int EncodePng(const ImageDescriptor& image, int options, ByteSink& sink) {
  const Area area(image);
  int colourType;
  int depth = 8;
  if (area.bits == 1) {
    colourType = 3;
    depth = 1;
  } else if (area.bits == 8) {
    // Bit 0 of imageFlags chooses greyscale for 8-bit images; otherwise they are written as
    // palette images.
    colourType = (image.imageFlags & 1) ? 0 : 3;
  } else {
    colourType = 2;
  }
  if (!ValidCombination(colourType, depth)) {
    return IMG_E_PNG_COMBINATION;
  }
  if (colourType == 3 && !detail::HasColourTable(image)) {
    return IMG_E_VALUE;  // a palette image cannot be written without its palette
  }

  // Bit 0 of a non-negative options value asks for Adam7; bits 1 to 3 select the filter from
  // kByOption. Example 5: interlaced, index 2, kSub; 11 gives index 5, kPaeth. Negative options
  // give neither.
  const bool interlaced = options >= 0 && (options & 1);
  // Palette images and images below 8 bits gain nothing from prediction.
  Filter filter = kNone;
  // The 0 to 11 bound keeps the index at most 5, inside the table.
  if (colourType != 3 && options >= 0 && options <= 11) {
    static constexpr Filter kByOption[6] = {kAdaptive, kNone, kSub, kUp, kAverage, kPaeth};
    filter = kByOption[(options >> 1) & 7];
  }
  // Filtered rows are deflated with Z_FILTERED; unfiltered ones with the default strategy.
  const int strategy = filter == kNone ? Z_DEFAULT_STRATEGY : Z_FILTERED;

  sink.Write(kSignature, sizeof kSignature);
  // Bytes 10 and 11, compression and filter method, stay 0, the only values PNG defines.
  uint8_t ihdr[13] = {};
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<uint8_t>(area.width >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<uint8_t>(area.height >> (24 - 8 * i));
  }
  ihdr[8] = static_cast<uint8_t>(depth);
  ihdr[9] = static_cast<uint8_t>(colourType);
  ihdr[12] = interlaced ? 1 : 0;
  WriteChunk(sink, "IHDR", ihdr, sizeof ihdr);

  if (colourType == 3) {
    // The palette is cut to what the depth can index: 2 entries at 1 bit, 256 at 8.
    const uint32_t capacity = 1u << depth;
    const uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(image.colorCount), capacity);
    const auto table = detail::ColourTable(image, count);
    std::vector<uint8_t> plte;
    for (const auto& c : table) {
      plte.insert(plte.end(), {c.red, c.green, c.blue});
    }
    WriteChunk(sink, "PLTE", plte.data(), static_cast<uint32_t>(plte.size()));
  }

  // The image's own resolution when its header holds one, else the nominal 300 dpi.
  const int32_t xPels = image.bitmapInfo->biXPelsPerMeter;
  const int32_t yPels = image.bitmapInfo->biYPelsPerMeter;
  // Zero or negative resolutions fall back to the 300 dpi default.
  const uint32_t x = xPels > 0 ? static_cast<uint32_t>(xPels) : kPixelsPerMetre;
  const uint32_t y = yPels > 0 ? static_cast<uint32_t>(yPels) : kPixelsPerMetre;
  uint8_t phys[9] = {};
  for (int i = 0; i < 4; ++i) {
    phys[i] = static_cast<uint8_t>(x >> (24 - 8 * i));
    phys[4 + i] = static_cast<uint8_t>(y >> (24 - 8 * i));
  }
  // Unit byte 1 means the values are pixels per metre.
  phys[8] = 1;
  if (!WriteChunk(sink, "pHYs", phys, sizeof phys)) {
    return IMG_E_WRITE;
  }

  const int rc = WritePngData(area, interlaced, filter, strategy, sink);
  if (rc != IMG_OK) {
    return rc;
  }
  return WriteChunk(sink, "IEND", nullptr, 0) ? IMG_OK : IMG_E_WRITE;
}

// Shared by every SavePng call, so only one encode runs at a time in the process.
std::mutex& PngLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// Checks the image, then encodes it under the lock through a file sink with a 131072-byte buffer;
// options are passed on to EncodePng.
int SavePng(const char* path, ImageDescriptor* image, int options) {
  int rc = ValidateImage(image, {1, 8, 24});
  if (rc != IMG_OK) {
    return rc;
  }
  std::lock_guard<std::mutex> guard(PngLock());
  return detail::WriteFileThroughSink(
      path, 131072, [&](detail::FileSink& file) { return EncodePng(*image, options, file); });
}

}  // namespace vlm::imaging
