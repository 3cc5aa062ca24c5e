// TIFF pages: the writer lays out one fixed IFD block per page followed by its strips; the
// reader takes one page of any byte order back into an allocated image.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "imaging/ccitt.h"
#include "imaging/image_rows.h"
#include "imaging/imaging.h"
#include "imaging/jpeg_codec.h"
#include "imaging/lzw.h"
#include "imaging/packbits.h"

namespace vlm::imaging {

namespace {

using detail::AreaHeight;
using detail::AreaWidth;
using detail::Bits;
using detail::Row;

// All TIFF work is serialised, as callers have always been able to rely on.
std::mutex& TiffLock() {
  // A function-local static is constructed on first use, so the writer, loader and page counter
  // all lock the same mutex, whichever of them runs first.
  static std::mutex lock;
  return lock;
}

// The most uncompressed bytes in one strip unless one strip is asked for. PlanPage divides this by
// the row size: a 2000-pixel 24-bit row is 6000 bytes, so 16384 / 6000 gives 2 rows per strip.
constexpr uint32_t kStripLimit = 16384;
// The largest signed 32-bit value, so a one-strip page is split only when its raw rows would pass
// it.
constexpr uint32_t kOneStripLimit = 2147483647;
// Chunk size for file copies, the flush threshold of OutputBuffer and the size of the reader's
// strip window.
constexpr size_t kIoChunk = 98304;
// Target size of one LZW batch in WritePage. A row longer than this still gets a batch of one row.
constexpr uint32_t kBatchBytes = 65536;
// Rows of at least this many bytes that PrepareRow leaves in the image go to the LZW coder
// straight from the image, not through the batch buffer.
constexpr uint32_t kDirectRow = 2048;
// 2 + 22 × 12 + 4 = 270 bytes: the entry count, the entries and the next-IFD offset. Any
// out-of-line value is placed after it.
constexpr uint32_t kEntryArea = 270;  // count, 22 entries, next-IFD offset
// The number of 12-byte entries that kEntryArea leaves room for. Adding entries to BuildBlock must
// keep within this count, or they overwrite the values placed after the entry area.
constexpr uint32_t kMaxEntries = 22;

// Reader limits: a page beyond this many pixels is refused, and the decoded output may not
// exceed a floor plus a multiple of the file size, so a small file cannot claim gigabytes.
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;
// 16 MiB that any file may decode to, whatever its size.
constexpr uint64_t kOutputFloor = uint64_t{16} << 20;
// Per byte of file, the output allowed above the floor. A 200,000-byte file may claim 16,777,216 +
// 204,800,000 bytes of decoded rows.
constexpr uint64_t kOutputPerInputByte = 1024;
// WalkChain refuses a chain longer than this, and it also bounds the pages the appender and the
// counter look at.
constexpr int kMaxPages = 65536;

// TIFF tag numbers. Ifd stores entries by tag number, and BuildBlock must add its entries in
// ascending tag order, which is the order listed here.
enum Tag : uint16_t {
  kNewSubfileType = 254,
  kSubfileType = 255,
  kImageWidth = 256,
  kImageLength = 257,
  kBitsPerSample = 258,
  kCompression = 259,
  kPhotometric = 262,
  kFillOrder = 266,
  kDocumentName = 269,
  kImageDescription = 270,
  kStripOffsets = 273,
  kOrientation = 274,
  kSamplesPerPixel = 277,
  kRowsPerStrip = 278,
  kStripByteCounts = 279,
  kXResolution = 282,
  kYResolution = 283,
  kPlanarConfiguration = 284,
  kT4Options = 292,
  kT6Options = 293,
  kResolutionUnit = 296,
  kPageNumber = 297,
  kPredictor = 317,
  kColorMap = 320,
  kTileWidth = 322,
  kTileOffsets = 324,
  kSampleFormat = 339,
  kJpegTables = 347,
  kJpegInterchangeFormat = 513,
  kJpegInterchangeFormatLength = 514,
  kYCbCrSubSampling = 530,
};

// TIFF field types. TypeSize gives their widths in bytes, and only these types are written or
// read.
enum Type : uint16_t {
  kByte = 1,
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kUndefined = 7
};

// Swaps the two nibbles, then the bit pairs in each nibble, then the single bits in each pair. For
// 0x01 that gives 0x10, then 0x40, then 0x80.
uint8_t ReverseBits(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Built once on the first call. The lambda fills 256 entries, and the static keeps them for the
// rest of the run.
const uint8_t* ReverseTable() {
  static const auto table = [] {
    std::vector<uint8_t> t(256);
    for (int i = 0; i < 256; ++i) {
      t[i] = ReverseBits(static_cast<uint8_t>(i));
    }
    return t;
  }();
  return table.data();
}

// Applies FillOrder 2. The writer reverses each strip after coding it, and the reader reverses a
// strip before decoding it.
void ReverseAll(uint8_t* data, size_t size) {
  const uint8_t* table = ReverseTable();
  for (size_t i = 0; i < size; ++i) {
    data[i] = table[data[i]];
  }
}

// Little-endian, to match the "II" header the writer emits. The appender refuses big-endian files,
// so these helpers suit every write made here.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// The low half goes first, so 0x00010002 becomes the bytes 02 00 01 00.
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

// Whole-buffer positional I/O that retries short transfers.
bool WriteAt(int fd, const uint8_t* data, size_t size, uint64_t offset) {
  // pwrite does not move the descriptor's offset, so writes at many positions need no seeking. An
  // error or a zero-byte write stops the loop with false.
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Returns how many bytes arrived; end of file or an error ends the loop early. Callers treat any
// count short of size as a failure.
size_t ReadAt(int fd, uint8_t* data, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Copies size bytes from one descriptor to another in chunks.
int CopyFileContent(int from, int to, uint64_t size) {
  // Both files use the same offsets, so a restore puts each byte back where it was. A source
  // shorter than size gives IMG_E_READ part-way through.
  std::vector<uint8_t> chunk(kIoChunk);
  for (uint64_t offset = 0; offset < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kIoChunk, size - offset));
    if (ReadAt(from, chunk.data(), n, offset) != n) {
      return IMG_E_READ;
    }
    if (!WriteAt(to, chunk.data(), n, offset)) {
      return IMG_E_WRITE;
    }
    offset += n;
  }
  return IMG_OK;
}

// ---------------------------------------------------------------------------------------------
// Writer

struct PageLayout {
  // Bits per pixel of the image: 1, 8, 16 or 24.
  int bits = 0;
  // The TIFF Compression value chosen by the index, not the caller's index itself.
  uint16_t compression = 1;
  // TIFF Photometric value. PlanPage sets it from the depth, the coding and the palette.
  uint16_t photometric = 1;
  bool lsbFirst = false;
  bool colorMap = false;
  bool invert = false;  // 1-bit rows are flipped so that a 0 bit is black
  uint32_t width = 0;
  uint32_t rows = 0;
  // Bytes of one row as stored in the file. Packed bits are rounded up to whole bytes.
  uint32_t rowBytes = 0;
  uint32_t rowsPerStrip = 0;
  uint32_t strips = 0;
  // Bytes of the IFD block at the page's position: the entry area plus every out-of-line value.
  // BuildBlock must lay them out in exactly the amounts summed here.
  uint32_t blockSize = 0;
  bool jpeg = false;
  bool colourJpeg = false;          // three components: 24-bit or palette images
  std::vector<uint8_t> jpegTables;  // Compression 7: SOI, DQT and DHT segments, EOI
};

constexpr int kJpegQuality = 75;

// The output sink for EncodeJpeg. It appends the bytes to the std::vector passed as context and
// never reports failure.
bool AppendBytes(void* context, const uint8_t* data, uint32_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), data, data + size);
  return true;
}

// The quantisation and Huffman tables of a stream, framed as a tables-only stream. They depend
// only on the quality and the number of components, so a small image gives the same tables
// as the page.
int JpegTablesFor(bool colour, std::vector<uint8_t>& tables) {
  ImageDescriptor sample{};
  int result = AllocImage(&sample, 16, 16, colour ? 24 : 8);
  if (result != IMG_OK) {
    return result;
  }
  std::vector<uint8_t> stream;
  result = EncodeJpeg(&sample, kJpegQuality, AppendBytes, &stream);
  FreeImage(&sample);
  if (result != IMG_OK) {
    return result;
  }
  // Keeps the SOI marker and copies only the DQT (0xDB) and DHT (0xC4) segments, then closes the
  // stream with EOI. The encoded sample pixels never reach the tables.
  tables = {0xFF, 0xD8};
  size_t at = 2;
  // Each segment is 0xFF, a marker byte and a big-endian length that counts its own two bytes. A
  // DQT whose length is 67 therefore spans 69 bytes. The walk stops at the start of scan (0xDA),
  // at a truncated segment or at a byte that is not 0xFF.
  while (at + 4 <= stream.size() && stream[at] == 0xFF) {
    const uint8_t marker = stream[at + 1];
    const size_t length = size_t{stream[at + 2]} << 8 | stream[at + 3];
    if (marker == 0xDA || at + 2 + length > stream.size()) {
      break;
    }
    if (marker == 0xDB || marker == 0xC4) {
      tables.insert(tables.end(), stream.begin() + at, stream.begin() + at + 2 + length);
    }
    at += 2 + length;
  }
  tables.push_back(0xFF);
  tables.push_back(0xD9);
  return IMG_OK;
}

uint16_t TiffCompressionCode(int index) {
  // Index 0 to 7 selects none, LZW, PackBits, modified Huffman, Group 4, Group 3, old-style JPEG
  // and JPEG. PlanPage checks that the index is at most 7 before this lookup.
  static constexpr uint16_t kCodes[8] = {1, 5, 32773, 2, 4, 3, 6, 7};
  return kCodes[index];
}

// Which codings each depth may use. 16-bit pages are stored only uncompressed, JPEG needs 8 or 24
// bits, and the fax codings are for 1-bit pages only.
bool AllowedFor(int bits, uint16_t code) {
  switch (bits) {
    case 1:
      return code == 1 || code == 32773 || code == 2 || code == 4 || code == 5 || code == 3;
    case 8:
      return code == 1 || code == 5 || code == 32773 || code == 6 || code == 7;
    case 16:
      return code == 1;
    case 24:
      return code == 1 || code == 5 || code == 6 || code == 7;
    default:
      return false;
  }
}

int PlanPage(ImageDescriptor* image, int compression, PageLayout& layout) {
  // The low four bits are the coding index and the higher bits carry flags such as kTiffOneStrip
  // and kTiffLsbFirst. A negative value is refused before any bit is looked at.
  if (compression < 0 || (compression & 0x0F) > 7) {
    return IMG_E_COMPRESSION;
  }
  int index = compression & 0x0F;
  bool oneStrip = (compression & kTiffOneStrip) != 0;
  layout.bits = Bits(image);
  layout.compression = TiffCompressionCode(index);
  if (!AllowedFor(layout.bits, layout.compression)) {
    return IMG_E_COMPRESSION;
  }
  layout.jpeg = layout.compression == 6 || layout.compression == 7;
  // Group 4 pages go in one strip: every strip starts its coding afresh against a white line
  // and ends in its own end-of-block code, which on a nearly blank page more than doubles the
  // file, and a PDF takes one strip as it is.
  if (index == 6 || layout.compression == 4) {
    oneStrip = true;
  }
  layout.width = AreaWidth(image);
  layout.rows = AreaHeight(image);
  // Both sides of the area must fit in 16 bits.
  if (layout.width > 65535 || layout.rows > 65535) {
    return IMG_E_TOO_LARGE;
  }
  // Bit order is only offered for 1-bit pages; other depths keep the default order whatever the
  // flag says.
  layout.lsbFirst = layout.bits == 1 && (compression & kTiffLsbFirst) != 0;
  const bool ccitt = layout.compression == 2 || layout.compression == 3 || layout.compression == 4;
  switch (layout.bits) {
    case 1:
      // Fax data marks black as 1, so those pages are WhiteIsZero (0); uncompressed, LZW and
      // PackBits line art is BlackIsZero (1).
      layout.photometric = ccitt ? 0 : 1;
      // If palette entry 0 is not black, for example (255, 255, 255), rows are flipped, so that in
      // the file a 0 bit always means black.
      layout.invert = image->palette != nullptr && image->colorCount > 0 &&
                      (image->palette[0] | image->palette[1] | image->palette[2]) != 0;
      layout.rowBytes = (layout.width + 7) / 8;
      break;
    case 8:
      // A grey palette is stored as BlackIsZero with no map. Any other palette goes out as a
      // ColorMap with Photometric 3.
      layout.colorMap = !IsGreyPalette(image);
      layout.photometric = layout.colorMap ? 3 : 1;
      layout.rowBytes = layout.width;
      if (layout.jpeg) {
        // A colour palette goes out as a colour JPEG, grey as one component.
        layout.colourJpeg = layout.colorMap;
        layout.colorMap = false;
        layout.photometric = layout.colourJpeg ? 6 : 1;
      }
      break;
    case 16:
      layout.photometric = 1;
      layout.rowBytes = layout.width * 2;
      break;
    default:
      layout.photometric = 2;
      layout.rowBytes = layout.width * 3;
      if (layout.jpeg) {
        layout.colourJpeg = true;
        layout.photometric = 6;
      }
      break;
  }
  // The total is the number of raw row bytes, not coded bytes, so the strip plan is known before
  // any coding.
  const uint64_t limit = oneStrip ? kOneStripLimit : kStripLimit;
  const uint64_t total = uint64_t{layout.rows} * layout.rowBytes;
  if (total > limit) {
    // For example, 3000 columns at 8 bits over 4000 rows give 12,000,000 bytes, which is above
    // 16384. That makes 5 rows per strip and 800 strips. For grey JPEG the 5 is rounded up to 8,
    // which gives 500 strips of 24,000 bytes.
    layout.rowsPerStrip = std::max<uint32_t>(1, static_cast<uint32_t>(limit / layout.rowBytes));
    if (layout.jpeg) {
      // Whole blocks of the sampling grid in every strip.
      const uint32_t block = layout.colourJpeg ? 16 : 8;
      layout.rowsPerStrip = (layout.rowsPerStrip + block - 1) / block * block;
    }
    const uint64_t stripBytes = uint64_t{layout.rowsPerStrip} * layout.rowBytes;
    // Rounding up, so the last strip may hold fewer rows than rowsPerStrip.
    layout.strips = static_cast<uint32_t>((total + stripBytes - 1) / stripBytes);
  } else {
    layout.rowsPerStrip = layout.rows;
    layout.strips = 1;
  }
  // Only Compression 7 keeps its tables in the IFD. They are made here so that their size can join
  // blockSize.
  if (layout.compression == 7) {
    const int result = JpegTablesFor(layout.colourJpeg, layout.jpegTables);
    if (result != IMG_OK) {
      return result;
    }
  }
  // The sum is the entry area, 6 bytes for a three-value BitsPerSample, two 16-byte text slots, 8
  // bytes per strip for offsets and counts, two 8-byte rationals, a 1536-byte colour map and the
  // JPEG tables. A one-strip grey page without JPEG comes to 270 + 32 + 8 + 16 = 326 bytes.
  layout.blockSize = kEntryArea + (layout.bits == 24 || layout.colourJpeg ? 6 : 0) + 16 + 16 +
                     8 * layout.strips + 8 + 8 + (layout.colorMap ? 2 * 3 * 256 : 0) +
                     static_cast<uint32_t>(layout.jpegTables.size());
  return IMG_OK;
}

// Reverses the byte order of each three-byte pixel: blue, green, red to red, green, blue and
// back. Five pixels at a time: the outer bytes of each pixel come from two bytes further on and
// two bytes back; the sixteenth byte of each store is overwritten by the next one.
void SwapRedBlue(const uint8_t* in, uint8_t* out, uint32_t pixels) {
  uint32_t x = 0;
#if defined(__SSE2__)
  // The masks pick, at each of the five pixel positions, the middle byte in place, the first byte
  // from two bytes on and the last byte from two bytes back. Byte 15 is left zero.
  const __m128i middle = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0);
  const __m128i first = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0);
  const __m128i last = _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0);
  // Sixteen bytes are read and written for five pixels, so a sixth must follow.
  for (; x + 6 <= pixels; x += 5) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x));
    const __m128i swapped = _mm_or_si128(_mm_and_si128(v, middle),
                                         _mm_or_si128(_mm_and_si128(_mm_srli_si128(v, 2), first),
                                                      _mm_and_si128(_mm_slli_si128(v, 2), last)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x), swapped);
  }
#endif
  // This loop finishes what the vector loop left. With 7 pixels, the vector pass covers pixels 0
  // to 4 and this loop does 5 and 6. It reads all three bytes before writing, so in and out may be
  // the same buffer.
  for (; x < pixels; ++x) {
    const uint8_t a = in[3 * x];
    const uint8_t b = in[3 * x + 1];
    const uint8_t c = in[3 * x + 2];
    out[3 * x] = c;
    out[3 * x + 1] = b;
    out[3 * x + 2] = a;
  }
}

// One row of the working area in file form: 1-bit rows gathered from startX and normalised,
// 24-bit rows in red, green, blue order. Rows that need no change are not copied: the result
// points into the image, otherwise into scratch.
const uint8_t* PrepareRow(const ImageDescriptor* image, const PageLayout& layout, uint32_t y,
                          uint8_t* scratch) {
  // scratch must hold at least rowBytes bytes, and the result is valid only until scratch is next
  // written.
  const uint8_t* row = Row(image, image->startY + y);
  switch (layout.bits) {
    case 1: {
      // Line art that is byte-aligned, a whole number of bytes wide and not flipped can be written
      // straight from the image.
      if (image->startX % 8 == 0 && layout.width % 8 == 0 && !layout.invert) {
        return row + image->startX / 8;
      }
      detail::GatherBits(row, image->startX, layout.width, scratch);
      if (layout.invert) {
        for (uint32_t i = 0; i < layout.rowBytes; ++i) {
          scratch[i] = static_cast<uint8_t>(~scratch[i]);
        }
      }
      // Bits past the width are cleared, so neither neighbouring pixels nor flipped padding reach
      // the coders. For width 10 the mask is 0xC0 on the second byte.
      if (layout.width % 8) {
        scratch[layout.rowBytes - 1] &= static_cast<uint8_t>(0xFF << (8 - layout.width % 8));
      }
      return scratch;
    }
    case 8:
      // 8- and 16-bit rows need no change and point into the image itself.
      return row + image->startX;
    case 16:
      return row + size_t{image->startX} * 2;
    default:
      SwapRedBlue(row + size_t{image->startX} * 3, scratch, layout.width);
      return scratch;
  }
}

// Writes 12-byte IFD entries in call order after the two-byte count. The block must be zero-filled
// beforehand, because unused value bytes are never written.
class EntryWriter {
 public:
  EntryWriter(uint8_t* block, uint32_t blockPosition)
      : block_(block), blockPosition_(blockPosition) {}
  // A single SHORT fills only the first two bytes of the value field; everything else is stored as
  // one 32-bit value.
  void Add(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    uint8_t* e = block_ + 2 + 12 * count_++;
    Put16(e, tag);
    Put16(e + 2, type);
    Put32(e + 4, count);
    if (type == kShort && count == 1) {
      Put16(e + 8, value);
    } else {
      Put32(e + 8, value);
    }
  }
  // Two SHORTs fit inline, one after the other, in the four-byte value field.
  void AddShorts(uint16_t tag, uint16_t first, uint16_t second) {
    uint8_t* e = block_ + 2 + 12 * count_++;
    Put16(e, tag);
    Put16(e + 2, kShort);
    Put32(e + 4, 2);
    Put16(e + 8, first);
    Put16(e + 10, second);
  }
  // An out-of-line value: the entry points at offset within the block.
  void AddOut(uint16_t tag, uint16_t type, uint32_t count, uint32_t offsetInBlock) {
    Add(tag, type, count, blockPosition_ + offsetInBlock);
  }
  // Writes the entry count and a zero next-IFD offset. Relink later replaces that offset when
  // another page is appended.
  uint32_t Finish() {
    Put16(block_, static_cast<uint16_t>(count_));
    Put32(block_ + 2 + 12 * count_, 0);
    return 2 + 12 * count_;  // position of the next-IFD offset
  }

 private:
  uint8_t* block_;
  uint32_t blockPosition_;
  uint32_t count_ = 0;
};

std::vector<uint8_t> BuildBlock(const ImageDescriptor* image, const PageLayout& layout,
                                uint32_t ifdPosition, const std::vector<uint32_t>& offsets,
                                const std::vector<uint32_t>& counts, bool multiPage, int pageNumber,
                                int total) {
  // Starts zeroed. This gives the text slots their terminators and leaves unused entry bytes and
  // reserved slots as zero.
  std::vector<uint8_t> block(layout.blockSize, 0);
  uint8_t* b = block.data();
  uint32_t at = kEntryArea;
  const uint32_t bitsAt = at;
  // 24-bit pages and colour JPEG from a palette both have three 8-bit samples, stored as an
  // out-of-line BitsPerSample of 8, 8, 8.
  const bool threeSamples = layout.bits == 24 || layout.colourJpeg;
  if (threeSamples) {
    Put16(b + at, 8);
    Put16(b + at + 2, 8);
    Put16(b + at + 4, 8);
    at += 6;
  }
  const uint32_t nameAt = at;
  // The slot is zero-filled, so the copied text is followed by a zero byte; the ASCII count below
  // is the sizeof of the same literal and includes it.
  std::memcpy(b + at, "Ombrel", 6);
  at += 16;
  const uint32_t descriptionAt = at;
  std::memcpy(b + at, "Falvenor Sys", 12);
  at += 16;
  const uint32_t offsetsAt = at;
  at += 4 * layout.strips;
  const uint32_t countsAt = at;
  at += 4 * layout.strips;
  // With a single strip, both values go inline in their entries and these eight reserved bytes
  // stay zero.
  if (layout.strips > 1) {
    for (uint32_t i = 0; i < layout.strips; ++i) {
      Put32(b + offsetsAt + 4 * i, offsets[i]);
      Put32(b + countsAt + 4 * i, counts[i]);
    }
  }
  // The image's own resolution when its header holds one, else the nominal 300 dpi.
  auto dotsPerInch = [](int32_t pelsPerMeter) {
    // pels per metre × 0.0254 gives dots per inch: 11811 rounds to 300 and 3780 to 96. A zero or
    // negative header value, or one that rounds to 0, gives 300.
    const long dpi = pelsPerMeter > 0 ? std::lround(pelsPerMeter * 0.0254) : 0;
    return static_cast<uint32_t>(dpi > 0 ? dpi : 300);
  };
  const uint32_t xAt = at;
  Put32(b + at, dotsPerInch(image->bitmapInfo->biXPelsPerMeter));
  // The denominator of 1 makes each rational a whole number of dots per inch, matching
  // ResolutionUnit 2 (inch) below.
  Put32(b + at + 4, 1);
  at += 8;
  const uint32_t yAt = at;
  Put32(b + at, dotsPerInch(image->bitmapInfo->biYPelsPerMeter));
  Put32(b + at + 4, 1);
  at += 8;
  const uint32_t mapAt = at;
  if (layout.colorMap) {
    // At most 256 entries are copied; a negative count copies none, and entries past the count
    // stay zero.
    const int colours = image->colorCount < 256 ? std::max(image->colorCount, 0) : 256;
    for (int i = 0; i < colours; ++i) {
      const uint8_t* entry = image->palette + 4 * i;
      // TIFF stores all reds, then all greens, then all blues, each as 16 bits. Palette entries
      // are blue, green, red, so entry[2] is red, and 255 × 256 gives 65280.
      Put16(b + at + 2 * i, uint32_t{entry[2]} * 256);
      Put16(b + at + 512 + 2 * i, uint32_t{entry[1]} * 256);
      Put16(b + at + 1024 + 2 * i, uint32_t{entry[0]} * 256);
    }
    at += 2 * 3 * 256;
  }
  const uint32_t tablesAt = at;
  if (!layout.jpegTables.empty()) {
    std::memcpy(b + at, layout.jpegTables.data(), layout.jpegTables.size());
  }

  EntryWriter w(b, ifdPosition);
  // On multi-page files, NewSubfileType 2 and SubfileType 3 mark each image as one page of many. A
  // single image uses 0 and 1.
  w.Add(kNewSubfileType, kLong, 1, multiPage ? 2 : 0);
  // Adds must keep ascending tag order, since readers may require sorted entries and EntryWriter
  // does no sorting.
  w.Add(kSubfileType, kShort, 1, multiPage ? 3 : 1);
  w.Add(kImageWidth, kLong, 1, layout.width);
  w.Add(kImageLength, kLong, 1, layout.rows);
  if (threeSamples) {
    w.AddOut(kBitsPerSample, kShort, 3, bitsAt);
  } else {
    w.Add(kBitsPerSample, kShort, 1, static_cast<uint32_t>(layout.bits));
  }
  w.Add(kCompression, kShort, 1, layout.compression);
  w.Add(kPhotometric, kShort, 1, layout.photometric);
  if (layout.bits == 1) {
    w.Add(kFillOrder, kShort, 1, layout.lsbFirst ? 2 : 1);
  }
  // The texts keep their 16-byte slots, but the counts end at the first terminating zero:
  // readers refuse or truncate ASCII values with zero bytes inside.
  w.AddOut(kDocumentName, kAscii, sizeof "Ombrel", nameAt);
  w.AddOut(kImageDescription, kAscii, sizeof "Falvenor Sys", descriptionAt);
  if (layout.strips > 1) {
    w.AddOut(kStripOffsets, kLong, layout.strips, offsetsAt);
  } else {
    w.Add(kStripOffsets, kLong, 1, offsets[0]);
  }
  w.Add(kSamplesPerPixel, kShort, 1, threeSamples ? 3 : 1);
  w.Add(kRowsPerStrip, kLong, 1, layout.rowsPerStrip);
  if (layout.strips > 1) {
    w.AddOut(kStripByteCounts, kLong, layout.strips, countsAt);
  } else {
    w.Add(kStripByteCounts, kLong, 1, counts[0]);
  }
  w.AddOut(kXResolution, kRational, 1, xAt);
  w.AddOut(kYResolution, kRational, 1, yAt);
  if (layout.bits == 24) {
    w.Add(kPlanarConfiguration, kShort, 1, 1);
  }
  // T4Options 0 asks for one-dimensional coding without fill bits before the end-of-line codes.
  if (layout.compression == 3) {
    w.Add(kT4Options, kLong, 1, 0);
  }
  w.Add(kResolutionUnit, kShort, 1, 2);
  if (multiPage) {
    // A total above 65535 is written as 0. Relink rewrites this total on the earlier pages each
    // time one is appended.
    w.AddShorts(kPageNumber, static_cast<uint16_t>(pageNumber),
                static_cast<uint16_t>(total > 65535 ? 0 : total));
  }
  if (layout.compression == 5) {
    // Predictor 1 means no differencing. The rows are coded as they stand.
    w.Add(kPredictor, kShort, 1, 1);
  }
  if (layout.colorMap) {
    w.AddOut(kColorMap, kShort, 3 * 256, mapAt);
  }
  if (layout.compression == 7) {
    w.AddOut(kJpegTables, kUndefined, static_cast<uint32_t>(layout.jpegTables.size()), tablesAt);
  }
  if (layout.compression == 6) {
    // Old-style JPEG points its interchange stream at the first strip, which the plan keeps as the
    // only strip.
    w.Add(kJpegInterchangeFormat, kLong, 1, offsets[0]);
  }
  if (layout.compression == 7 && layout.colourJpeg) {
    // Colour JPEG from the encoder is declared with 2 × 2 chroma subsampling, in step with the
    // 16-row strip rounding in PlanPage.
    w.AddShorts(kYCbCrSubSampling, 2, 2);
  }
  w.Finish();
  return block;
}

// Buffers output and writes it at consecutive file positions.
class OutputBuffer {
 public:
  // position is the file offset of the first byte in the buffer. Reserving two chunks leaves room
  // to pass kIoChunk before the next flush.
  OutputBuffer(int fd, uint64_t position) : fd_(fd), position_(position) {
    data_.reserve(2 * kIoChunk);
  }
  std::vector<uint8_t>& data() { return data_; }
  // The file offset the next appended byte will get; WritePage takes strip offsets from it before
  // coding each strip.
  uint64_t Position() const { return position_ + data_.size(); }
  bool Flush(bool force) {
    // Without force, nothing is written until at least a chunk has built up, so short strips share
    // one pwrite.
    if (data_.size() < kIoChunk && !force) {
      return true;
    }
    if (!WriteAt(fd_, data_.data(), data_.size(), position_)) {
      return false;
    }
    position_ += data_.size();
    data_.clear();
    return true;
  }

 private:
  int fd_;
  uint64_t position_;
  std::vector<uint8_t> data_;
};

// Writes the strips behind the IFD block and then the block at ifdPosition.
int WritePage(int fd, uint64_t ifdPosition, const ImageDescriptor* image, const PageLayout& layout,
              bool multiPage, int pageNumber, int total) {
  // The strips follow straight after the block. Offsets must fit 32 bits, since every offset field
  // in the block is a LONG.
  const uint64_t stripsStart = ifdPosition + layout.blockSize;
  if (stripsStart > 0xFFFFFFFFull) {
    return IMG_E_WRITE;
  }
  std::vector<uint32_t> offsets(layout.strips);
  std::vector<uint32_t> counts(layout.strips);
  OutputBuffer output(fd, stripsStart);
  std::vector<uint8_t>& out = output.data();
  // PrepareRow writes at most rowBytes bytes here. The extra 8 bytes are slack after the row.
  std::vector<uint8_t> row(layout.rowBytes + 8);
  // LZW rows are gathered into batches of up to kBatchBytes (at least one row).
  const uint32_t batchRows =
      layout.compression == 5 ? std::max<uint32_t>(1, kBatchBytes / layout.rowBytes) : 0;
  std::vector<uint8_t> batch(size_t{batchRows} * layout.rowBytes + 8);
  // The encoder appends its codes to the same buffer that OutputBuffer flushes.
  LzwEncoder lzw(out);
  // JPEG strips are coded from a view of the image; a palette image is expanded first.
  ImageDescriptor view{};
  ImageDescriptor expanded{};
  if (layout.jpeg) {
    // The strips are coded from a copy of the descriptor, so narrowing its rows per strip leaves
    // the caller's area alone.
    CopyDescriptor(image, &view);
    if (layout.bits == 8 && layout.colourJpeg) {
      int result = AllocImage(&expanded, layout.width, layout.rows, 24);
      if (result == IMG_OK) {
        result = ExpandToRgb(&view, &expanded);
      }
      if (result != IMG_OK) {
        FreeImage(&expanded);
        return result;
      }
      // From here on, JPEG strips read the RGB copy. Release frees it on every return after this
      // point.
      view = expanded;
    }
  }
  struct Release {
    ImageDescriptor* image;
    ~Release() { FreeImage(image); }
  } release{&expanded};

  // Grey and colour LZW strips are coded two at a time (see LzwEncodePair); their rows are
  // gathered first. Line art keeps the coder that skips along runs of white.
  const bool pairs = layout.compression == 5 && layout.bits >= 8 && layout.strips > 1;
  std::vector<uint8_t> pairRows[2];
  std::vector<uint8_t> pairCoded[2];
  if (pairs) {
    for (std::vector<uint8_t>& rows : pairRows) {
      rows.resize(size_t{layout.rowsPerStrip} * layout.rowBytes + 8);
    }
  }
  // Packs the prepared rows of one strip end to end and returns their byte count. The last strip
  // may have fewer rows than rowsPerStrip.
  const auto gather = [&](uint32_t strip, std::vector<uint8_t>& rows) {
    const uint32_t first = strip * layout.rowsPerStrip;
    const uint32_t last = std::min(layout.rows, first + layout.rowsPerStrip);
    uint8_t* at = rows.data();
    for (uint32_t y = first; y < last; ++y, at += layout.rowBytes) {
      const uint8_t* data = PrepareRow(image, layout, y, at);
      if (data != at) {
        std::memcpy(at, data, layout.rowBytes);
      }
    }
    return static_cast<size_t>(at - rows.data());
  };

  for (uint32_t s = 0; s < layout.strips; ++s) {
    const uint32_t first = s * layout.rowsPerStrip;
    const uint32_t last = std::min(layout.rows, first + layout.rowsPerStrip);
    // Offsets are taken before coding, so each strip's bytes start at the position recorded for
    // it.
    const uint64_t start = output.Position();
    if (start > 0xFFFFFFFFull) {
      return IMG_E_WRITE;
    }
    const size_t startInBuffer = out.size();
    offsets[s] = static_cast<uint32_t>(start);
    switch (layout.compression) {
      case 1:
        for (uint32_t y = first; y < last; ++y) {
          const uint8_t* data = PrepareRow(image, layout, y, row.data());
          out.insert(out.end(), data, data + layout.rowBytes);
        }
        break;
      case 5: {
        // At each even strip that has a partner, both strips are coded at once and kept until the
        // odd strip's turn. With 5 strips this pairs 0 with 1 and 2 with 3, and strip 4 is coded
        // alone below.
        if (pairs && s % 2 == 0 && s + 1 < layout.strips) {
          pairCoded[0].clear();
          pairCoded[1].clear();
          const size_t a = gather(s, pairRows[0]);
          const size_t b = gather(s + 1, pairRows[1]);
          LzwEncodePair(pairRows[0].data(), a, pairCoded[0], pairRows[1].data(), b, pairCoded[1]);
        }
        // Odd strips, and even strips with a partner, emit their half of the pair here. A trailing
        // unpaired even strip falls through to the single coder.
        if (pairs && (s % 2 == 1 || s + 1 < layout.strips)) {
          const std::vector<uint8_t>& coded = pairCoded[s % 2];
          out.insert(out.end(), coded.begin(), coded.end());
          break;
        }
        // Short rows go to the coder in batches, which costs fewer calls; long rows that need
        // no conversion go as they are.
        lzw.Begin();
        // Bytes already waiting in batch. Rows prepared into batch are written into their slot at
        // this offset.
        size_t batched = 0;
        for (uint32_t y = first; y < last; ++y) {
          uint8_t* slot = batch.data() + batched;
          const uint8_t* data = PrepareRow(image, layout, y, slot);
          // A long row that points into the image is not copied. Any rows batched before it are
          // flushed first, so the coded order still follows the row order.
          if (data != slot && layout.rowBytes >= kDirectRow) {
            lzw.Write(batch.data(), batched);
            batched = 0;
            lzw.Write(data, layout.rowBytes);
            continue;
          }
          if (data != slot) {
            std::memcpy(slot, data, layout.rowBytes);
          }
          batched += layout.rowBytes;
          // The batch is flushed when the next row would not fit, so batch never holds more than
          // batchRows rows.
          if (batched + layout.rowBytes > batchRows * size_t{layout.rowBytes}) {
            lzw.Write(batch.data(), batched);
            batched = 0;
          }
        }
        lzw.Write(batch.data(), batched);
        lzw.Finish();
        break;
      }
      case 32773:
        for (uint32_t y = first; y < last; ++y) {
          // Each row is coded separately, so no PackBits run crosses a row boundary.
          PackBitsEncodeRow(PrepareRow(image, layout, y, row.data()), layout.rowBytes, out);
        }
        break;
      case 6:
      case 7: {
        ImageDescriptor strip = view;
        // The strip's rows are first to last - 1 of the view's area, so each JPEG strip is a
        // complete stream of its own.
        strip.startY = view.startY + first;
        strip.endY = view.startY + last - 1;
        const int result = EncodeJpeg(&strip, kJpegQuality, AppendBytes, &out);
        if (result != IMG_OK) {
          return result;
        }
        break;
      }
      default: {
        const FaxScheme scheme = layout.compression == 2   ? FaxScheme::kModifiedHuffman
                                 : layout.compression == 3 ? FaxScheme::kGroup3OneDimensional
                                                           : FaxScheme::kGroup4;
        // Rows hold 0 for black; the coded data marks black as 1 under WhiteIsZero.
        FaxEncoder fax(scheme, layout.width, 0, out);
        for (uint32_t y = first; y < last; ++y) {
          fax.EncodeRow(PrepareRow(image, layout, y, row.data()));
        }
        fax.Finish();
        break;
      }
    }
    // Only this strip's bytes are reversed. Earlier strips may still be in the buffer, and they
    // were reversed in their own turn. Flushing only after this step keeps startInBuffer valid.
    if (layout.lsbFirst) {
      ReverseAll(out.data() + startInBuffer, out.size() - startInBuffer);
    }
    // Flush only between strips, never in the middle of one.
    if (!output.Flush(false)) {
      return IMG_E_WRITE;
    }
  }
  const uint64_t end = output.Position();
  if (end > 0xFFFFFFFFull) {
    return IMG_E_WRITE;
  }
  for (uint32_t s = 0; s < layout.strips; ++s) {
    // Strips lie back to back, so each count is the distance to the next offset, and the last one
    // runs to the end. Offsets 1000 and 5000 with an end at 7000 give counts of 4000 and 2000.
    counts[s] = (s + 1 < layout.strips ? offsets[s + 1] : static_cast<uint32_t>(end)) - offsets[s];
  }
  if (!output.Flush(true)) {
    return IMG_E_WRITE;
  }
  // The block goes in last, because it holds the offsets and counts. If a strip fails, no block is
  // written.
  const std::vector<uint8_t> block = BuildBlock(image, layout, static_cast<uint32_t>(ifdPosition),
                                                offsets, counts, multiPage, pageNumber, total);
  if (!WriteAt(fd, block.data(), block.size(), ifdPosition)) {
    return IMG_E_WRITE;
  }
  return IMG_OK;
}

// ---------------------------------------------------------------------------------------------
// Reading structure shared by the reader and the appender

class FileReader {
 public:
  // size is the file size when opened. Each Read is checked against it, so an offset taken from
  // the file cannot read past the end.
  FileReader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  // Set by ReadHeader before any U16 or U32 is called. It applies to every value read afterwards.
  bool bigEndian = false;
  uint64_t size() const { return size_; }
  bool Read(uint64_t offset, void* out, size_t n) const {
    // The check is written so that offset + n cannot overflow: offset is compared first, and then
    // n against the room left.
    if (offset > size_ || n > size_ - offset) {
      return false;
    }
    return ReadAt(fd_, static_cast<uint8_t*>(out), n, offset) == n;
  }
  uint16_t U16(const uint8_t* p) const {
    return bigEndian ? static_cast<uint16_t>(p[0] << 8 | p[1])
                     : static_cast<uint16_t>(p[1] << 8 | p[0]);
  }
  uint32_t U32(const uint8_t* p) const {
    return bigEndian ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                     : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
  }

 private:
  int fd_;
  uint64_t size_;
};

// Checks the header; returns the first IFD offset through firstIfd.
int ReadHeader(FileReader& file, uint32_t& firstIfd) {
  uint8_t header[8];
  if (!file.Read(0, header, 8)) {
    return IMG_E_NOT_TIFF;
  }
  // "II" marks a little-endian file and "MM" a big-endian one. The magic number and the first
  // offset are read in that order.
  if (header[0] == 'I' && header[1] == 'I') {
    file.bigEndian = false;
  } else if (header[0] == 'M' && header[1] == 'M') {
    file.bigEndian = true;
  } else {
    return IMG_E_NOT_TIFF;
  }
  if (file.U16(header + 2) != 42) {
    return IMG_E_NOT_TIFF;
  }
  firstIfd = file.U32(header + 4);
  return IMG_OK;
}

// Walks the IFD chain, refusing loops and unreachable IFDs; collects every IFD offset.
int WalkChain(const FileReader& file, uint32_t firstIfd, std::vector<uint32_t>& ifds,
              int stopAfter) {
  // Offsets already visited are kept, so a chain that points back at an earlier IFD is refused and
  // cannot loop forever.
  std::unordered_set<uint32_t> seen;
  uint32_t offset = firstIfd;
  // stopAfter lets the loader stop at the page it wants without reading the rest of the chain.
  while (offset != 0 && static_cast<int>(ifds.size()) < stopAfter) {
    if (!seen.insert(offset).second || ifds.size() >= kMaxPages) {
      return IMG_E_NOT_TIFF;
    }
    uint8_t countBytes[2];
    if (!file.Read(offset, countBytes, 2)) {
      return IMG_E_NOT_TIFF;
    }
    const uint32_t count = file.U16(countBytes);
    uint8_t next[4];
    // Reading the next-IFD offset proves that the count and every entry lie within the file before
    // the IFD is accepted.
    if (!file.Read(uint64_t{offset} + 2 + 12 * uint64_t{count}, next, 4)) {
      return IMG_E_NOT_TIFF;
    }
    ifds.push_back(offset);
    offset = file.U32(next);
  }
  return IMG_OK;
}

// ---------------------------------------------------------------------------------------------
// Append

int MakeTemporaryCopy(int fd, uint64_t size, int& temporary) {
  const char* dir = std::getenv("TMPDIR");
  // mkstemp replaces the trailing XXXXXX and creates the file with exclusive access.
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/NEWXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  temporary = mkstemp(name.data());
  if (temporary < 0) {
    return IMG_E_CREATE;
  }
  // Nobody else needs the copy by name, and nothing is left behind after a crash.
  unlink(name.data());
  // The copy serves as the backup for restoring the file if the append fails. If copying fails,
  // the descriptor stays open in temporary and the caller closes it.
  return CopyFileContent(fd, temporary, size);
}

int Relink(int fd, const FileReader& file, const std::vector<uint32_t>& ifds, uint32_t newIfd,
           int total) {
  // A total above 65535 is stored as 0, as BuildBlock does for the new page.
  const uint16_t totalValue = static_cast<uint16_t>(total > 65535 ? 0 : total);
  for (size_t i = 0; i < ifds.size(); ++i) {
    uint8_t countBytes[2];
    if (!file.Read(ifds[i], countBytes, 2)) {
      return IMG_E_READ;
    }
    const uint32_t count = file.U16(countBytes);
    std::vector<uint8_t> entries(12 * size_t{count});
    if (!file.Read(uint64_t{ifds[i]} + 2, entries.data(), entries.size())) {
      return IMG_E_READ;
    }
    for (uint32_t e = 0; e < count; ++e) {
      const uint8_t* entry = entries.data() + 12 * e;
      // Only a PageNumber of two inline SHORTs is patched. Its second value, at byte 10 of the
      // entry, is the page total: appending to a three-page file rewrites it as 4 on every page.
      if (file.U16(entry) == kPageNumber && file.U16(entry + 2) == kShort &&
          file.U32(entry + 4) == 2) {
        uint8_t value[2];
        Put16(value, totalValue);
        if (!WriteAt(fd, value, 2, uint64_t{ifds[i]} + 2 + 12 * e + 10)) {
          return IMG_E_WRITE;
        }
      }
    }
    // Only the last IFD in the chain has its next-IFD offset changed, so that it points at the new
    // page's block.
    if (i + 1 == ifds.size()) {
      uint8_t next[4];
      Put32(next, newIfd);
      if (!WriteAt(fd, next, 4, uint64_t{ifds[i]} + 2 + 12 * uint64_t{count})) {
        return IMG_E_WRITE;
      }
    }
  }
  return IMG_OK;
}

int SaveTiffCommon(const char* path, ImageDescriptor* image, int compression, bool append,
                   int pageNumber) {
  if (path == nullptr || image == nullptr) {
    return IMG_E_RANGE;
  }
  // Validation and planning come before the lock and any file access, so a bad image or coding
  // leaves the file untouched.
  int result = ValidateImage(image, {1, 8, 16, 24});
  if (result != IMG_OK) {
    return result;
  }
  PageLayout layout;
  result = PlanPage(image, compression, layout);
  if (result != IMG_OK) {
    return result;
  }
  std::lock_guard<std::mutex> guard(TiffLock());

  int fd = -1;
  // If the file cannot be opened for appending (for example, it does not exist), fd stays negative
  // and the first page is created below.
  if (append) {
    fd = open(path, O_RDWR | O_CLOEXEC);
  }
  if (fd >= 0) {
    // A non-blocking exclusive lock: if another process holds the file, the call fails with
    // IMG_E_CREATE at once instead of waiting.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return IMG_E_CREATE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return IMG_E_CREATE;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    int temporary = -1;
    // The backup is taken before the header is checked. Its result gates every later step, so
    // nothing is changed without a backup.
    result = MakeTemporaryCopy(fd, size, temporary);
    FileReader file(fd, size);
    uint32_t firstIfd = 0;
    std::vector<uint32_t> ifds;
    if (result == IMG_OK) {
      result = ReadHeader(file, firstIfd);
      // Every write here is little-endian, so big-endian files are refused for appending.
      if (result == IMG_OK && file.bigEndian) {
        result = IMG_E_TIFF_BIG_ENDIAN;
      }
    }
    if (result == IMG_OK) {
      result = WalkChain(file, firstIfd, ifds, kMaxPages);
      if (result == IMG_OK && ifds.empty()) {
        result = IMG_E_NOT_TIFF;
      }
    }
    bool touched = false;
    if (result == IMG_OK) {
      const int total = static_cast<int>(ifds.size()) + 1;
      // IFDs start on a word boundary.
      const uint64_t ifdPosition = (size + 1) & ~uint64_t{1};
      // Set before the first write, so any failure from here on restores the file from the backup.
      touched = true;
      // The block, its strips and every offset pointing at them must stay within 32 bits.
      if (ifdPosition > 0xFFFFFFFFull - layout.blockSize) {
        result = IMG_E_WRITE;
      } else {
        if (ifdPosition != size) {
          const uint8_t zero = 0;
          result = WriteAt(fd, &zero, 1, size) ? IMG_OK : IMG_E_WRITE;
        }
        if (result == IMG_OK) {
          result = WritePage(fd, ifdPosition, image, layout, true, pageNumber, total);
        }
        if (result == IMG_OK) {
          result = Relink(fd, file, ifds, static_cast<uint32_t>(ifdPosition), total);
        }
      }
    }
    if (result != IMG_OK && touched) {
      // Put the earlier pages back exactly as they were.
      if (CopyFileContent(temporary, fd, size) == IMG_OK) {
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
          // The earlier content is back in place; extra bytes behind it are harmless.
        }
      }
    }
    if (temporary >= 0) {
      close(temporary);
    }
    close(fd);
    return result;
  }

  // A new file, or a first page of a multi-page file.
  fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return IMG_E_CREATE;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return IMG_E_CREATE;
  }
  if (ftruncate(fd, 0) != 0) {
    close(fd);
    // On failure, the half-made file is removed rather than left behind.
    unlink(path);
    return IMG_E_CREATE;
  }
  // A little-endian header with magic 42 and the first IFD at offset 8, right after the header.
  static constexpr uint8_t kHeader[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
  result = WriteAt(fd, kHeader, 8, 0) ? IMG_OK : IMG_E_WRITE;
  if (result == IMG_OK) {
    // A first page written through SaveTiffPage is marked as multi-page, with a PageNumber total
    // of 1.
    result = WritePage(fd, 8, image, layout, append, pageNumber, 1);
  }
  // Errors reported by close count as a failed write, and the file is then removed.
  if (close(fd) != 0 && result == IMG_OK) {
    result = IMG_E_WRITE;
  }
  if (result != IMG_OK) {
    unlink(path);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Reader

struct Entry {
  // Type and count in host order. value keeps the four raw value bytes in file byte order for
  // Values and Bytes to decode.
  uint16_t type = 0;
  uint32_t count = 0;
  uint8_t value[4] = {0, 0, 0, 0};
  bool present = false;
};

// Unknown types give 0. Values refuses such entries before using the size.
uint32_t TypeSize(uint16_t type) {
  switch (type) {
    case kByte:
    case kAscii:
    case kUndefined:
      return 1;
    case kShort:
      return 2;
    case kLong:
      return 4;
    case kRational:
      return 8;
    default:
      return 0;
  }
}

// One IFD as read: its entries are indexed by tag number, and each tag holds the last entry seen
// for it. Values, Bytes and Value decode them later in the file's byte order.
class Ifd {
 public:
  explicit Ifd(const FileReader& file) : file_(file) {}

  int Load(uint32_t offset) {
    uint8_t countBytes[2];
    if (!file_.Read(offset, countBytes, 2)) {
      return IMG_E_NOT_TIFF;
    }
    const uint32_t count = file_.U16(countBytes);
    // For count 0 the buffer is empty, and the read of zero bytes still checks that the offset
    // lies within the file.
    std::vector<uint8_t> raw(12 * size_t{count});
    if (!file_.Read(uint64_t{offset} + 2, raw.data(), raw.size())) {
      return IMG_E_NOT_TIFF;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = raw.data() + 12 * i;
      const uint16_t tag = file_.U16(e);
      Entry entry;
      entry.type = file_.U16(e + 2);
      entry.count = file_.U32(e + 4);
      std::memcpy(entry.value, e + 8, 4);
      entry.present = true;
      if (tag < kTracked) {
        entries_[tag] = entry;
      }
      // A page with tiles has no strips to decode, so ReadPage refuses any page where this is set.
      if (tag == kTileWidth || tag == kTileOffsets) {
        tiled_ = true;
      }
    }
    return IMG_OK;
  }

  bool Has(uint16_t tag) const { return tag < kTracked && entries_[tag].present; }
  bool tiled() const { return tiled_; }

  // Reads an array of SHORT or LONG values (BYTE accepted too); false when it is out of reach.
  bool Values(uint16_t tag, std::vector<uint32_t>& out, uint32_t maxCount) const {
    out.clear();
    if (!Has(tag)) {
      return false;
    }
    const Entry& e = entries_[tag];
    const uint32_t size = TypeSize(e.type);
    if (e.type != kShort && e.type != kLong && e.type != kByte) {
      return false;
    }
    // maxCount bounds the allocation, whatever count the file claims.
    if (e.count == 0 || e.count > maxCount) {
      return false;
    }
    const uint64_t bytes = uint64_t{size} * e.count;
    std::vector<uint8_t> data;
    const uint8_t* p = e.value;
    // Values of more than four bytes lie at the offset held in the value field. Three SHORTs (6
    // bytes) are read from there, while two (4 bytes) are inline.
    if (bytes > 4) {
      data.resize(bytes);
      if (!file_.Read(file_.U32(e.value), data.data(), data.size())) {
        return false;
      }
      p = data.data();
    }
    out.resize(e.count);
    for (uint32_t i = 0; i < e.count; ++i) {
      out[i] = size == 1 ? p[i] : size == 2 ? file_.U16(p + 2 * i) : file_.U32(p + 4 * i);
    }
    return true;
  }

  // The raw bytes of an UNDEFINED or BYTE value, at most maxCount of them.
  bool Bytes(uint16_t tag, std::vector<uint8_t>& out, uint32_t maxCount) const {
    out.clear();
    if (!Has(tag)) {
      return false;
    }
    const Entry& e = entries_[tag];
    if ((e.type != kUndefined && e.type != kByte) || e.count == 0 || e.count > maxCount) {
      return false;
    }
    out.resize(e.count);
    // Four bytes or fewer sit inline in the value field.
    if (e.count <= 4) {
      std::memcpy(out.data(), e.value, e.count);
      return true;
    }
    return file_.Read(file_.U32(e.value), out.data(), out.size());
  }

  uint32_t Value(uint16_t tag, uint32_t fallback) const {
    std::vector<uint32_t> v;
    // The first value of the tag. A missing, unreadable or mistyped entry gives the fallback.
    return Values(tag, v, 1u << 16) ? v[0] : fallback;
  }

 private:
  static constexpr uint16_t kTracked = 400;
  const FileReader& file_;
  Entry entries_[kTracked];
  bool tiled_ = false;
};

// Stores one decoded file row into the image row y of the working area.
struct RowStore {
  // The image, or the stored-order copy for a turned page, that receives the rows.
  ImageDescriptor* image;
  int bits;
  // Pixels stored per row, already clipped to the target area by ReadPage.
  uint32_t columns;
  // Set for WhiteIsZero pages that are not fax; every sample is flipped.
  bool invert;
  // Set for big-endian files, whose 16-bit samples have their two bytes swapped on storing.
  bool swap16;
  bool bgr;  // 24-bit rows already in blue, green, red order
  // Holds one flipped row for unaligned line art. ReadPage sizes it to the row bytes plus slack.
  std::vector<uint8_t> scratch;

  void Store(const uint8_t* fileRow, uint32_t y) {
    uint8_t* row = Row(image, image->startY + y);
    switch (bits) {
      case 1: {
        const uint32_t bytes = (columns + 7) / 8;
        if (image->startX % 8 == 0) {
          // Byte-aligned areas take whole bytes; only the last one keeps the bits beyond.
          uint8_t* out = row + image->startX / 8;
          const uint32_t whole = columns / 8;
          if (invert) {
            for (uint32_t i = 0; i < whole; ++i) {
              out[i] = static_cast<uint8_t>(~fileRow[i]);
            }
          } else {
            std::memcpy(out, fileRow, whole);
          }
          if (whole < bytes) {
            // For 10 columns, whole is 1 and the mask is 0xC0. Only the top two bits of the second
            // byte change, and pixels to the right of the area keep their values.
            const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - columns % 8));
            const uint8_t value = invert ? static_cast<uint8_t>(~fileRow[whole]) : fileRow[whole];
            out[whole] = static_cast<uint8_t>((out[whole] & ~mask) | (value & mask));
          }
          break;
        }
        const uint8_t* source = fileRow;
        if (invert) {
          for (uint32_t i = 0; i < bytes; ++i) {
            scratch[i] = static_cast<uint8_t>(~fileRow[i]);
          }
          source = scratch.data();
        }
        detail::ScatterBits(source, columns, row, image->startX);
        break;
      }
      case 8: {
        uint8_t* out = row + image->startX;
        if (invert) {
          for (uint32_t x = 0; x < columns; ++x) {
            out[x] = static_cast<uint8_t>(255 - fileRow[x]);
          }
        } else {
          std::memcpy(out, fileRow, columns);
        }
        break;
      }
      case 16: {
        uint8_t* out = row + size_t{image->startX} * 2;
        // XOR with 0xFF on both bytes of a sample gives 65535 minus its value.
        const uint8_t flip = invert ? 0xFF : 0;  // 65535 - v
        for (uint32_t x = 0; x < columns; ++x) {
          out[2 * x] = fileRow[2 * x + (swap16 ? 1 : 0)] ^ flip;
          out[2 * x + 1] = fileRow[2 * x + (swap16 ? 0 : 1)] ^ flip;
        }
        break;
      }
      default: {
        uint8_t* out = row + size_t{image->startX} * 3;
        // Rows decoded by the JPEG decoder are already in the image's order. Rows from the file
        // are in red, green, blue order and are swapped.
        if (bgr) {
          std::memcpy(out, fileRow, size_t{columns} * 3);
        } else {
          SwapRedBlue(fileRow, out, columns);
        }
        break;
      }
    }
  }
};

void UndoPredictor(uint8_t* row, uint32_t width, uint32_t samples) {
  // Horizontal differencing is undone byte by byte, modulo 256. With 3 samples, the row 10 20 30 1
  // 2 3 becomes 10 20 30 11 22 33. Rows are processed in place.
  for (uint32_t i = samples; i < width * samples; ++i) {
    row[i] = static_cast<uint8_t>(row[i] + row[i - samples]);
  }
}

// Decodes one JPEG strip, with the page's tables put in front when the strip leaves them out,
// and stores its rows from row y of the working area.
int DecodeJpegStrip(const uint8_t* data, size_t size, const std::vector<uint8_t>& tables,
                    jpeg::ColourSpace colours, uint32_t width, uint32_t rows, int bits,
                    ImageDescriptor& strip, RowStore& store, uint32_t y) {
  std::vector<uint8_t> stream;
  // Splicing needs tables that end in EOI and a strip that starts with SOI. The result is SOI, the
  // tables' segments and the rest of the strip.
  const bool splice = tables.size() >= 4 && tables[tables.size() - 2] == 0xFF &&
                      tables.back() == 0xD9 && size >= 2 && data[0] == 0xFF && data[1] == 0xD8;
  if (splice) {
    stream.assign(tables.begin(), tables.end() - 2);
    stream.insert(stream.end(), data + 2, data + size);
    data = stream.data();
    size = stream.size();
  }
  if (size > 0xFFFFFFFFu) {
    return IMG_E_READ;
  }
  // The strip image is kept between strips and reallocated only when it is missing or has fewer
  // rows than this strip.
  if (strip.buffer == nullptr || static_cast<uint32_t>(strip.bitmapInfo->biHeight) < rows) {
    FreeImage(&strip);
    const int result = AllocImage(&strip, width, rows, bits);
    if (result != IMG_OK) {
      return result;
    }
  }
  SetImageArea(&strip, 0, 0, width - 1, rows - 1);
  const int result = jpeg::Decode(data, size, &strip, nullptr, colours);
  if (result != IMG_OK) {
    // Out-of-memory passes through as it is; any other decoder failure becomes IMG_E_READ.
    return result == IMG_E_MEMORY ? result : IMG_E_READ;
  }
  // The decoder leaves pixels in the image's own order, so Store copies them as they are.
  store.bgr = true;
  for (uint32_t r = 0; r < rows; ++r) {
    store.Store(Row(&strip, r), y + r);
  }
  return IMG_OK;
}

// Where the pixel shown at (x, y) lies in the stored raster of a page with the given
// Orientation; shownWidth is the width of the page as shown.
void StoredPosition(uint32_t orientation, uint32_t x, uint32_t y, uint32_t shownWidth,
                    uint32_t shownHeight, uint32_t& column, uint32_t& row) {
  // The mirrored coordinates. Each orientation picks either these or the plain ones for the column
  // and the row. For orientation 6 on a page stored 3 wide and 2 high, shown (0, 0) comes from
  // stored column 0, row 1.
  const uint32_t mx = shownWidth - 1 - x;
  const uint32_t my = shownHeight - 1 - y;
  switch (orientation) {
    case 2:  // mirrored
      column = mx, row = y;
      break;
    case 3:  // turned half round
      column = mx, row = my;
      break;
    case 4:  // upside down
      column = x, row = my;
      break;
    case 5:  // 5 to 8: the stored rows are the columns shown
      column = y, row = x;
      break;
    case 6:
      column = y, row = mx;
      break;
    case 7:
      column = my, row = mx;
      break;
    case 8:
      column = my, row = x;
      break;
    default:
      column = x, row = y;
      break;
  }
}

// Puts a page decoded in stored order (the first storedRows rows of stored, whose area is the
// whole page) the way Orientation says it is shown, from the top-left of the image's area.
void ShowOriented(const ImageDescriptor* stored, uint32_t storedRows, uint32_t orientation,
                  ImageDescriptor* image, int bits) {
  const uint32_t width = AreaWidth(stored);
  const uint32_t length = AreaHeight(stored);
  // Orientations 5 to 8 swap width and height: the page is shown as wide as its stored height.
  const bool transposed = orientation >= 5;
  const uint32_t shownWidth = transposed ? length : width;
  const uint32_t shownHeight = transposed ? width : length;
  // Output is clipped to the image's area. Pixels beyond it are not placed.
  const uint32_t columns = std::min(shownWidth, AreaWidth(image));
  const uint32_t rows = std::min(shownHeight, AreaHeight(image));
  // 1, 2 or 3 bytes per pixel at depths 8, 16 and 24; 1-bit pixels are handled bit by bit below.
  const size_t pixelBytes = static_cast<size_t>(bits) / 8;
  for (uint32_t y = 0; y < rows; ++y) {
    uint8_t* out = Row(image, image->startY + y);
    for (uint32_t x = 0; x < columns; ++x) {
      uint32_t column = 0;
      uint32_t row = 0;
      StoredPosition(orientation, x, y, shownWidth, shownHeight, column, row);
      if (row >= storedRows) {
        continue;  // not decoded: the image keeps what it held
      }
      const uint8_t* in = Row(stored, row);
      if (bits == 1) {
        const uint32_t to = image->startX + x;
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (to % 8));
        // Each 1-bit pixel is moved on its own. Its bit is set or cleared in place, and the other
        // bits of the target byte keep their values.
        if ((in[column / 8] >> (7 - column % 8)) & 1) {
          out[to / 8] |= mask;
        } else {
          out[to / 8] &= static_cast<uint8_t>(~mask);
        }
      } else {
        std::memcpy(out + (image->startX + size_t{x}) * pixelBytes, in + column * pixelBytes,
                    pixelBytes);
      }
    }
  }
}

int ReadPage(const FileReader& file, uint32_t ifdOffset, ImageDescriptor* image) {
  Ifd ifd(file);
  int result = ifd.Load(ifdOffset);
  if (result != IMG_OK) {
    return result;
  }
  // Tiled pages are refused.
  if (ifd.tiled()) {
    return IMG_E_COMPRESSION;
  }
  const uint32_t width = ifd.Value(kImageWidth, 0);
  const uint32_t length = ifd.Value(kImageLength, 0);
  if (width == 0 || length == 0) {
    return IMG_E_NOT_TIFF;
  }
  // At most 2^28 pixels: 16384 × 16384 passes exactly, and 16385 × 16384 is refused.
  if (uint64_t{width} * length > kMaxPixels) {
    return IMG_E_TOO_LARGE;
  }
  // Signed, floating-point and undefined samples would be taken for other values.
  if (ifd.Has(kSampleFormat)) {
    std::vector<uint32_t> formats;
    if (!ifd.Values(kSampleFormat, formats, 16)) {
      return IMG_E_NOT_TIFF;
    }
    for (uint32_t format : formats) {
      if (format != 1) {
        return IMG_E_COMPRESSION;
      }
    }
  }
  const uint32_t compression = ifd.Value(kCompression, 1);
  const uint32_t photometric = ifd.Value(kPhotometric, 1);
  const uint32_t samples = ifd.Value(kSamplesPerPixel, 1);
  std::vector<uint32_t> bitsPerSample;
  // With no BitsPerSample, the page is read as 1 bit per sample.
  if (!ifd.Values(kBitsPerSample, bitsPerSample, 16)) {
    bitsPerSample.assign(1, 1);
  }
  // Every sample must have the same depth; mixed depths are refused.
  for (uint32_t b : bitsPerSample) {
    if (b != bitsPerSample[0]) {
      return IMG_E_BPP;
    }
  }
  int fileBits;
  if (samples == 1 && (bitsPerSample[0] == 1 || bitsPerSample[0] == 8 || bitsPerSample[0] == 16)) {
    fileBits = static_cast<int>(bitsPerSample[0]);
    // One-sample pages must be WhiteIsZero, BlackIsZero or palette, and 16-bit pages cannot use a
    // palette. For example, Photometric 3 at 8 bits passes, while at 16 bits it is refused.
    if (photometric > 1 && !(photometric == 3 && fileBits != 16)) {
      return IMG_E_BPP;
    }
  } else if (samples == 3 && bitsPerSample[0] == 8 &&
             (photometric == 2 || (photometric == 6 && (compression == 6 || compression == 7)))) {
    fileBits = 24;
  } else {
    return IMG_E_BPP;
  }
  if (ifd.Value(kPlanarConfiguration, 1) != 1 && samples > 1) {
    return IMG_E_COMPRESSION;
  }
  const uint32_t predictor = ifd.Value(kPredictor, 1);
  // Differencing is undone only at 8 and 24 bits, where each sample is one byte.
  if (predictor != 1 && !(predictor == 2 && (fileBits == 8 || fileBits == 24))) {
    return IMG_E_COMPRESSION;
  }
  FaxScheme scheme = FaxScheme::kGroup4;
  uint32_t t4Options = 0;
  switch (compression) {
    case 1:
    case 5:
    case 32773:
      break;
    case 2:
      scheme = FaxScheme::kModifiedHuffman;
      break;
    case 3:
      scheme = FaxScheme::kGroup3OneDimensional;
      t4Options = ifd.Value(kT4Options, 0);
      if (t4Options & 2) {
        return IMG_E_COMPRESSION;  // uncompressed mode
      }
      break;
    case 4:
      // Bit 1 of T6Options, like that of T4Options, selects uncompressed mode, which the fax
      // decoder does not take.
      if (ifd.Value(kT6Options, 0) & 2) {
        return IMG_E_COMPRESSION;
      }
      break;
    case 6:
    case 7:
      if (fileBits != 8 && fileBits != 24) {
        return IMG_E_COMPRESSION;
      }
      break;
    default:
      return IMG_E_COMPRESSION;
  }
  const bool jpeg = compression == 6 || compression == 7;
  if ((compression >= 2 && compression <= 4) && fileBits != 1) {
    return IMG_E_COMPRESSION;
  }
  // The page must match the depth of the image it is read into. The image is not reallocated here.
  if (fileBits != Bits(image)) {
    return IMG_E_BPP;
  }
  // A page stored turned or mirrored is decoded whole in stored order and then put the way
  // Orientation says it is shown. Values outside 1..8 say nothing and are read as stored.
  uint32_t orientation = ifd.Value(kOrientation, 1);
  if (orientation < 1 || orientation > 8) {
    orientation = 1;
  }
  const bool oriented = orientation != 1;

  // Packed bits round up to whole bytes. 1001 columns give 126 bytes at 1 bit and 3003 at 24 bits.
  const uint64_t rowBytes64 = (uint64_t{width} * static_cast<uint32_t>(fileBits) + 7) / 8;
  const size_t rowBytes = static_cast<size_t>(rowBytes64);
  uint32_t rowsPerStrip = ifd.Value(kRowsPerStrip, length);
  // An old-style JPEG page may be one interchange stream for the whole page.
  const uint32_t interchange = compression == 6 ? ifd.Value(kJpegInterchangeFormat, 0) : 0;
  if (interchange != 0) {
    rowsPerStrip = length;
  }
  // A zero or oversized RowsPerStrip makes the whole page a single strip.
  if (rowsPerStrip == 0 || rowsPerStrip > length) {
    rowsPerStrip = length;
  }
  // Rounds up: 1000 rows at 64 rows per strip give 16 strips.
  const uint32_t stripCount =
      static_cast<uint32_t>((uint64_t{length} + rowsPerStrip - 1) / rowsPerStrip);
  // A turned page is decoded whole into its own buffer. Otherwise only the rows and columns within
  // the image's area are decoded.
  const uint32_t rows = oriented ? length : std::min(length, AreaHeight(image));
  const uint32_t columns = oriented ? width : std::min(width, AreaWidth(image));
  // Only the strips that cover the rows being read must have offsets and counts.
  const uint32_t stripsNeeded = (rows + rowsPerStrip - 1) / rowsPerStrip;
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> counts;
  if (interchange != 0) {
    offsets.assign(1, interchange);
    // With no length tag, the stream is taken to run to the end of the file.
    const uint64_t rest = interchange < file.size() ? file.size() - interchange : 0;
    counts.assign(1, ifd.Value(kJpegInterchangeFormatLength,
                               static_cast<uint32_t>(std::min<uint64_t>(rest, 0xFFFFFFFFu))));
  } else if (!ifd.Values(kStripOffsets, offsets, stripCount) || offsets.size() < stripsNeeded) {
    return IMG_E_NOT_TIFF;
  }
  if (interchange == 0 &&
      (!ifd.Values(kStripByteCounts, counts, stripCount) || counts.size() < stripsNeeded)) {
    // Without byte counts, only uncompressed pages go on. Each strip is assumed to hold full rows,
    // and stripSize later clips that to the file.
    if (compression != 1) {
      return IMG_E_NOT_TIFF;
    }
    counts.assign(stripsNeeded, 0);
    for (uint32_t s = 0; s < stripsNeeded; ++s) {
      counts[s] =
          static_cast<uint32_t>(std::min<uint64_t>(rowBytes64 * rowsPerStrip, 0xFFFFFFFFull));
    }
  }
  const bool lsbFirst = ifd.Value(kFillOrder, 1) == 2;

  // Palette before pixels, so a failure part-way still leaves a consistent image.
  if (fileBits <= 8) {
    std::vector<uint32_t> map;
    // 2 entries at 1 bit and 256 at 8. The map must hold three runs of that many values: red,
    // green, blue.
    const uint32_t entries = 1u << fileBits;
    if (photometric == 3 && ifd.Values(kColorMap, map, 3 * 65536) && map.size() >= 3 * entries) {
      const uint32_t capacity = detail::TableCapacity(image);
      // A palette with room for fewer entries takes only the first ones. The high byte of each
      // 16-bit value is used.
      const uint32_t n = std::min(entries, capacity);
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t* p = image->palette + 4 * i;
        p[2] = static_cast<uint8_t>(map[i] >> 8);
        p[1] = static_cast<uint8_t>(map[entries + i] >> 8);
        p[0] = static_cast<uint8_t>(map[2 * entries + i] >> 8);
        p[3] = 0;
      }
      image->colorCount = static_cast<int32_t>(n);
    } else if (photometric == 3) {
      return IMG_E_NOT_TIFF;
    } else {
      detail::FillGreyRamp(image);
      image->colorCount = static_cast<int32_t>(entries);
    }
    if (IsGreyPalette(image)) {
      image->imageFlags |= kImageFlagGrey;
    } else {
      image->imageFlags &= ~kImageFlagGrey;
    }
    UpdateDibColorTable(image);
  }

  std::vector<uint8_t> jpegTables;
  if (compression == 7 && ifd.Has(kJpegTables)) {
    // The tables may be at most 1 MiB.
    if (!ifd.Bytes(kJpegTables, jpegTables, 1u << 20)) {
      return IMG_E_NOT_TIFF;
    }
  }
  // Fax rows are decoded with black already at the value the image wants.
  const bool fax = compression >= 2 && compression <= 4;
  // Decoded bytes for this page, counting the rows of every strip, may not exceed this budget.
  const uint64_t budget = kOutputFloor + kOutputPerInputByte * file.size();
  struct Release {
    ImageDescriptor* image;
    ~Release() { FreeImage(image); }
  };
  ImageDescriptor stored{};
  Release releaseStored{&stored};
  ImageDescriptor* target = image;
  if (oriented) {
    // A turned page needs its whole raster at once, so that raster alone must fit the budget
    // before it is allocated.
    if (rowBytes64 * length > budget) {
      return IMG_E_TOO_LARGE;
    }
    result = AllocImage(&stored, width, length, fileBits);
    if (result != IMG_OK) {
      return result;
    }
    target = &stored;
  }
  // Fax pages are not flipped here: the fax decoder is told the black value instead. 16-bit
  // samples are swapped for big-endian files.
  RowStore store{target, fileBits, columns, photometric == 0 && !fax, file.bigEndian, false, {}};
  store.scratch.resize(rowBytes + 8);
  const jpeg::ColourSpace colours = photometric == 2   ? jpeg::ColourSpace::kRgb
                                    : photometric == 6 ? jpeg::ColourSpace::kYCbCr
                                                       : jpeg::ColourSpace::kFromMarkers;
  uint64_t claimed = 0;
  std::vector<uint8_t> raw;
  std::vector<uint8_t> decoded;
  ImageDescriptor jpegStrip{};
  Release releaseStrip{&jpegStrip};
  // A strip running past the end of the file is read as far as it goes.
  auto stripSize = [&](uint32_t s, uint64_t want) {
    // For uncompressed strips no more than the bytes needed are read. Any strip stops at the end
    // of the file.
    const uint64_t offset = offsets[s];
    const uint64_t available = offset < file.size() ? file.size() - offset : 0;
    const uint64_t size = std::min<uint64_t>(counts[s], available);
    return compression == 1 ? std::min(size, want) : size;
  };
  // Strips come in through a window of the file refilled a chunk at a time, so that strips
  // lying one after the other take few reads and no fresh memory; null when the strip does
  // not fit a chunk or the read falls short (the strip is then read on its own).
  std::vector<uint8_t> window;
  uint64_t windowStart = 0;
  uint64_t windowEnd = 0;
  auto fetch = [&](uint64_t offset, uint64_t size) -> const uint8_t* {
    if (offset >= windowStart && offset + size <= windowEnd) {
      return window.data() + (offset - windowStart);
    }
    if (size > kIoChunk) {
      return nullptr;
    }
    // Near the end of the file the window holds only what is left. windowEnd marks how far it is
    // valid, so later requests past it read again.
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kIoChunk, file.size() - offset));
    window.resize(kIoChunk);
    // The window is cleared before reading, so a failed read leaves no stale range to be served
    // from.
    windowStart = windowEnd = 0;
    if (!file.Read(offset, window.data(), length)) {
      return nullptr;
    }
    windowStart = offset;
    windowEnd = offset + length;
    return window.data();
  };
  // The number of rows already stored. ShowOnReturn holds a reference to it, so it sees the final
  // count.
  uint32_t y = 0;
  // However decoding ends, what was decoded of a turned or mirrored page is put where it shows.
  struct ShowOnReturn {
    // Declared after stored and its Release, so it is destroyed first, and the decoded raster
    // still exists when it is shown.
    const ImageDescriptor* stored;
    const uint32_t& storedRows;
    uint32_t orientation;
    ImageDescriptor* image;
    int bits;
    ~ShowOnReturn() {
      if (orientation != 1) {
        ShowOriented(stored, storedRows, orientation, image, bits);
      }
    }
  } show{&stored, y, orientation, image, fileBits};
  for (uint32_t s = 0; s < stripsNeeded && y < rows; ++s) {
    const uint32_t stripRows = std::min(rowsPerStrip, rows - y);
    const uint64_t want = rowBytes64 * stripRows;
    // Each strip claims its full row bytes even if it decodes fewer, so damaged strips also use up
    // the budget.
    claimed += want;
    if (claimed > budget) {
      return IMG_E_TOO_LARGE;
    }
    const uint64_t offset = offsets[s];
    const uint64_t size = stripSize(s, want);
    // Strips that are changed in place (bit order, or uncompressed rows whose predictor is
    // undone where they lie) get a copy of their own.
    const uint8_t* fetched = size > 0 ? fetch(offset, size) : nullptr;
    const uint8_t* stripData;
    // Strips that are changed in place are copied into raw, so the window itself is never
    // modified.
    const bool changed = lsbFirst || (compression == 1 && predictor == 2);
    if (fetched != nullptr && !changed) {
      stripData = fetched;
    } else {
      // The extra 8 bytes are slack after the strip data for the decoders.
      raw.resize(static_cast<size_t>(size) + 8);
      if (fetched != nullptr) {
        std::memcpy(raw.data(), fetched, static_cast<size_t>(size));
      } else if (size > 0 && !file.Read(offset, raw.data(), static_cast<size_t>(size))) {
        return IMG_E_READ;
      }
      if (lsbFirst) {
        ReverseAll(raw.data(), static_cast<size_t>(size));
      }
      stripData = raw.data();
    }
    size_t produced = 0;
    bool damaged = false;
    const uint8_t* rowsData = stripData;
    if (jpeg) {
      const int decoded = DecodeJpegStrip(stripData, static_cast<size_t>(size), jpegTables, colours,
                                          width, stripRows, fileBits, jpegStrip, store, y);
      if (decoded != IMG_OK) {
        return decoded;
      }
      // JPEG strips count their full rows, since the decoder either fills the strip or fails.
      y += stripRows;
      continue;
    }
    if (compression == 1) {
      // Uncompressed bytes count as produced as they stand. A strip cut short by the end of the
      // file yields fewer complete rows.
      produced = static_cast<size_t>(size);
    } else if (compression == 5 || compression == 32773) {
      // The output is sized to exactly the rows wanted, so the decoders stop there and extra data
      // in the strip is ignored.
      decoded.resize(static_cast<size_t>(want));
      if (compression == 5) {
        const LzwDecodeResult r =
            LzwDecode(stripData, static_cast<size_t>(size), decoded.data(), decoded.size());
        produced = r.produced;
        damaged = r.corrupt;
      } else {
        produced =
            PackBitsDecode(stripData, static_cast<size_t>(size), decoded.data(), decoded.size())
                .produced;
      }
      rowsData = decoded.data();
    } else {
      decoded.resize(rowBytes * stripRows);
      FaxDecoder decoder(scheme, width, t4Options, stripData, static_cast<size_t>(size));
      for (uint32_t r = 0; r < stripRows; ++r) {
        // The fax decoder is told which value black takes: 0 for WhiteIsZero, otherwise 1.
        if (!decoder.DecodeRow(decoded.data() + r * rowBytes, photometric == 0 ? 0 : 1)) {
          damaged = true;
          break;
        }
        produced += rowBytes;
      }
      rowsData = decoded.data();
    }
    // Partial rows at the end are dropped. Only complete rows are stored.
    const uint32_t complete =
        static_cast<uint32_t>(std::min<uint64_t>(produced / rowBytes, stripRows));
    for (uint32_t r = 0; r < complete; ++r) {
      // Writing through the cast touches raw or decoded only, because uncompressed strips with a
      // predictor were copied into raw above.
      uint8_t* fileRow = const_cast<uint8_t*>(rowsData) + r * rowBytes;
      if (predictor == 2) {
        UndoPredictor(fileRow, width, fileBits == 24 ? 3 : 1);
      }
      store.Store(fileRow, y + r);
    }
    y += complete;
    // Rows decoded before the damage stay in the image. Then the read fails with IMG_E_READ.
    if (complete < stripRows || damaged) {
      return IMG_E_READ;
    }
  }
  return IMG_OK;
}

int LoadTiffCommon(const char* path, ImageDescriptor* image, int pageIndex) {
  if (path == nullptr || image == nullptr) {
    return IMG_E_RANGE;
  }
  int result = ValidateImage(image, {1, 8, 16, 24});
  if (result != IMG_OK) {
    return result;
  }
  // Negative page numbers are refused before the file is opened.
  if (pageIndex < 0) {
    return IMG_E_PAGE_NOT_FOUND;
  }
  std::lock_guard<std::mutex> guard(TiffLock());
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return IMG_E_OPEN_READ;
  }
  struct stat st;
  // A non-blocking shared lock: reading fails at once while a writer holds the exclusive lock. The
  // lock is released when the descriptor closes.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return IMG_E_OPEN_READ;
  }
  FileReader file(fd, static_cast<uint64_t>(st.st_size));
  uint32_t firstIfd = 0;
  result = ReadHeader(file, firstIfd);
  std::vector<uint32_t> ifds;
  if (result == IMG_OK) {
    // The chain is walked only up to the wanted page.
    result = WalkChain(file, firstIfd, ifds, pageIndex + 1);
    if (result == IMG_OK && ifds.empty()) {
      result = IMG_E_NOT_TIFF;
    }
  }
  if (result == IMG_OK) {
    if (static_cast<int>(ifds.size()) <= pageIndex) {
      result = IMG_E_PAGE_NOT_FOUND;
    } else {
      result = ReadPage(file, ifds[static_cast<size_t>(pageIndex)], image);
    }
  }
  close(fd);
  return result;
}

}  // namespace

int SaveTiff(const char* path, ImageDescriptor* image, int compression) {
  // A single page: any existing file is replaced, and no PageNumber is written.
  return SaveTiffCommon(path, image, compression, false, 0);
}

int SaveTiffPage(const char* path, ImageDescriptor* image, int compression, int pageNumber) {
  // Appends to an existing file, or creates one whose first page carries PageNumber. pageNumber is
  // written as given.
  return SaveTiffCommon(path, image, compression, true, pageNumber);
}

int LoadTiff(const char* path, ImageDescriptor* image) {
  // Page 0 is the first IFD in the chain.
  return LoadTiffCommon(path, image, 0);
}

int LoadTiffPage(const char* path, ImageDescriptor* image, int pageIndex) {
  return LoadTiffCommon(path, image, pageIndex);
}

int CountTiffPages(const char* path) {
  if (path == nullptr) {
    return IMG_E_RANGE;
  }
  std::lock_guard<std::mutex> guard(TiffLock());
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return IMG_E_OPEN_READ;
  }
  struct stat st;
  // No file lock is taken here, unlike the loader. The page count comes from the chain alone.
  if (fstat(fd, &st) != 0) {
    close(fd);
    return IMG_E_OPEN_READ;
  }
  FileReader file(fd, static_cast<uint64_t>(st.st_size));
  uint32_t firstIfd = 0;
  int result = ReadHeader(file, firstIfd);
  std::vector<uint32_t> ifds;
  if (result == IMG_OK) {
    result = WalkChain(file, firstIfd, ifds, kMaxPages);
  }
  close(fd);
  // A first IFD offset of 0 gives a count of 0 here, while the loader treats the same file as not
  // TIFF.
  return result == IMG_OK ? static_cast<int>(ifds.size()) : result;
}

}  // namespace vlm::imaging
