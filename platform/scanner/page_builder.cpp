/*
 * Assembles the frames of one SANE scan into a packed bitmap in a single malloc'd block. The block
 * holds a 40-byte header in BITMAPINFOHEADER layout, then a grey colour table for line art and
 * grey pages, then the rows, stored bottom-up, each padded to four bytes, with colour in blue,
 * green, red order. BeginFrame checks each frame's parameters; the first frame fixes the page
 * kind, width and line size and reserves the block. Append cuts the incoming bytes into lines,
 * carrying a partial line across calls, and converts each line into its row. Three-pass scans
 * repeat BeginFrame and Append for each colour plane, and each plane fills its own byte of every
 * pixel. Finish writes the header and hands the block over to the PackedDib.
 */
#include "platform/scanner/page_builder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vlm::scanner {
namespace {

// The header at the start of the block; the colour table follows it, and the rows begin at
// pixelOffset_.
constexpr size_t kHeaderSize = 40;

// Writes little-endian, byte by byte, whatever the host order.
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = uint8_t(v >> (8 * i));
  }
}

// Red frames, like single-pass frames, use plane 0.
int PlaneOf(SANE_Frame format) {
  switch (format) {
    case SANE_FRAME_GREEN:
      return 1;
    case SANE_FRAME_BLUE:
      return 2;
    default:
      return 0;
  }
}

// One sample of a line as 8 bits. Sixteen-bit samples arrive in host order; the high byte is
// what an 8-bit page keeps.
inline uint8_t Sample(const uint8_t* line, size_t index, int depth) {
  // index counts samples, not bytes: in a one-bit line, sample 10 is bit 5 of byte 1, counting
  // from the most significant bit.
  if (depth == 8) {
    return line[index];
  }
  if (depth == 16) {
    uint16_t v;
    std::memcpy(&v, line + 2 * index, 2);
    return uint8_t(v >> 8);
  }
  // One bit: SANE sets the bit for black.
  return ((line[index >> 3] >> (7 - (index & 7))) & 1) ? 0 : 255;
}

}  // namespace

PageBuilder::PageBuilder(int dotsPerInch, PageLimits limits)
    : dotsPerInch_(dotsPerInch), limits_(limits) {}

PageBuilder::~PageBuilder() {
  std::free(block_);
}

bool PageBuilder::Fail(std::string text) {
  error_ = std::move(text);
  return false;
}

// The first frame fixes the page. For a three-pass scan, each later frame must be a colour plane
// not yet seen, with the same depth, line size and width. Every frame resets the partial line and
// updates whether the last frame has arrived.
bool PageBuilder::BeginFrame(const SANE_Parameters& p) {
  Kind kind;
  int channels = 1;
  // Read as a plain number: a backend may send a frame type this enumeration does not name.
  int format;
  std::memcpy(&format, &p.format, sizeof format);
  switch (format) {
    case SANE_FRAME_GRAY:
      kind = p.depth == 1 ? Kind::LineArt : Kind::Grey;
      break;
    case SANE_FRAME_RGB:
      kind = Kind::Colour;
      channels = 3;
      break;
    case SANE_FRAME_RED:
    case SANE_FRAME_GREEN:
    case SANE_FRAME_BLUE:
      kind = Kind::ThreePass;
      break;
    default:
      return Fail("unknown frame format " + std::to_string(format));
  }
  if (p.depth != 1 && p.depth != 8 && p.depth != 16) {
    return Fail("unsupported bit depth " + std::to_string(p.depth));
  }
  if (p.pixels_per_line <= 0 || p.bytes_per_line <= 0) {
    return Fail("frame without pixels");
  }
  // A line shorter than its pixels claim keeps the pixels that fit.
  uint64_t bitsPerPixel = uint64_t(channels) * uint64_t(p.depth);
  uint64_t width = uint64_t(p.pixels_per_line);
  // With 1000 pixels claimed but 2997 bytes of 8-bit RGB, 2997 × 8 / 24 = 999 pixels are kept.
  width = std::min<uint64_t>(width, uint64_t(p.bytes_per_line) * 8 / bitsPerPixel);
  if (width == 0) {
    return Fail("line holds no whole pixel");
  }
  if (width > limits_.maxWidth) {
    return Fail("page wider than " + std::to_string(limits_.maxWidth) + " pixels");
  }

  if (kind_ == Kind::None) {
    kind_ = kind;
    depth_ = p.depth;
    width_ = uint32_t(width);
    bytesPerLine_ = size_t(p.bytes_per_line);
    // SANE sends −1 lines when the height is not known in advance.
    announcedLines_ = p.lines;
    const int bpp = kind_ == Kind::LineArt ? 1 : kind_ == Kind::Grey ? 8 : 24;
    const int colours = kind_ == Kind::LineArt ? 2 : kind_ == Kind::Grey ? 256 : 0;
    // Rows are padded to a multiple of four bytes: 1001 colour pixels take 3003 bytes and a stride
    // of 3004, and 100 line-art pixels take 13 bytes and a stride of 16.
    stride_ = (size_t(width_) * bpp + 31) / 32 * 4;
    // The colour table sits between the header and the rows: 2 entries of 4 bytes for line art
    // (offset 48), 256 for grey (offset 1064), and none for colour (offset 40).
    pixelOffset_ = kHeaderSize + size_t(colours) * 4;
    capacityLines_ = FrameCapacityLines();
    knownHeight_ = announcedLines_ >= 0;
    // With a known height the whole page is reserved now; an unknown height grows the block in
    // RowFor instead. A capacity of 0 reserves nothing, and every byte that arrives later counts
    // as truncated.
    if (knownHeight_ && capacityLines_ > 0) {
      // Three colours fill a row one after the other, so its padding has to start out clear;
      // single-pass rows are written whole.
      size_t bytes = pixelOffset_ + capacityLines_ * stride_;
      block_ = static_cast<uint8_t*>(kind_ == Kind::ThreePass ? std::calloc(bytes, 1)
                                                              : std::malloc(bytes));
      if (!block_) {
        outOfMemory_ = true;
        return Fail("not enough memory for the page");
      }
      allocatedLines_ = capacityLines_;
    }
  } else {
    int plane = PlaneOf(p.format);
    if (kind_ != Kind::ThreePass || kind != Kind::ThreePass || planeSeen_[plane] ||
        p.depth != depth_ || size_t(p.bytes_per_line) != bytesPerLine_ || width != width_) {
      return Fail("frames of the page do not match");
    }
  }
  currentPlane_ = PlaneOf(p.format);
  planeSeen_[currentPlane_] = true;
  carry_.clear();
  // Single-pass frames are always the last; a three-pass page waits for a frame that says it is.
  lastFrameSeen_ = p.last_frame != SANE_FALSE || kind_ != Kind::ThreePass;
  // An announced height over the limit marks the page truncated at once; Append keeps only the
  // lines that fit.
  if (p.lines >= 0 && uint64_t(p.lines) > limits_.maxHeight) {
    truncated_ = true;
  }
  return true;
}

// The most lines the page may hold: the announced count when known, capped by maxHeight, by
// maxBytes of incoming data across all planes, and by maxBytes of bitmap after the header and 1024
// bytes, the size of the largest colour table.
size_t PageBuilder::FrameCapacityLines() const {
  uint64_t lines = limits_.maxHeight;
  if (announcedLines_ >= 0) {
    lines = std::min<uint64_t>(lines, uint64_t(announcedLines_));
  }
  int planes = kind_ == Kind::ThreePass ? 3 : 1;
  uint64_t bpp = kind_ == Kind::LineArt ? 1 : kind_ == Kind::Grey ? 8 : 24;
  uint64_t stride = (uint64_t(width_) * bpp + 31) / 32 * 4;
  lines = std::min<uint64_t>(lines, limits_.maxBytes / (uint64_t(bytesPerLine_) * planes));
  lines = std::min<uint64_t>(lines, (limits_.maxBytes - kHeaderSize - 1024) / stride);
  return size_t(lines);
}

uint8_t* PageBuilder::RowFor(size_t y) {
  if (knownHeight_) {
    return block_ + pixelOffset_ + (capacityLines_ - 1 - y) * stride_;
  }
  if (y >= allocatedLines_) {
    size_t lines = std::min(capacityLines_, std::max({y + 1, 2 * allocatedLines_, size_t{64}}));
    auto* grown = static_cast<uint8_t*>(std::realloc(block_, pixelOffset_ + lines * stride_));
    if (!grown) {
      return nullptr;
    }
    // New rows of a three-pass page are cleared, because each plane fills only one byte per pixel
    // and the padding is never written.
    if (kind_ == Kind::ThreePass) {
      std::memset(grown + pixelOffset_ + allocatedLines_ * stride_, 0,
                  (lines - allocatedLines_) * stride_);
    }
    block_ = grown;
    allocatedLines_ = lines;
  }
  return block_ + pixelOffset_ + y * stride_;
}

// One SANE line of a single-pass page into its bitmap row, padding included.
void PageBuilder::ConvertLine(const uint8_t* in, uint8_t* out) const {
  size_t used = 0;
  switch (kind_) {
    case Kind::LineArt: {
      // SANE marks black with 1; the bitmap's table has black at 0.
      used = (size_t(width_) + 7) / 8;
      for (size_t i = 0; i < used; ++i) {
        out[i] = uint8_t(~in[i]);
      }
      // Without this mask the inversion would set the bits past the last pixel: a width of 10 uses
      // 2 bytes and keeps the top 2 bits of the second with the mask 0xC0.
      if (width_ % 8) {
        out[used - 1] &= uint8_t(0xFF << (8 - width_ % 8));
      }
      break;
    }
    case Kind::Grey:
      used = width_;
      if (depth_ == 8) {
        std::memcpy(out, in, width_);
      } else {
        for (uint32_t x = 0; x < width_; ++x) {
          out[x] = Sample(in, x, depth_);
        }
      }
      break;
    case Kind::Colour:
      used = 3 * size_t(width_);
      if (depth_ == 8 && std::endian::native == std::endian::little) {
        // Four bytes at a time: a byte swap turns red, green, blue, x into x, blue, green, red.
        // The fourth byte written is the next pixel's first; the last pixel goes bytewise so
        // that nothing beyond either line is touched.
        const uint8_t* from = in;
        uint8_t* to = out;
        for (uint32_t x = 0; x + 1 < width_; ++x, from += 3, to += 3) {
          uint32_t v;
          std::memcpy(&v, from, 4);
          // After the swap the spare byte is the lowest; the shift moves it out, so the bytes
          // written are blue, green, red and 0.
          v = __builtin_bswap32(v) >> 8;
          std::memcpy(to, &v, 4);
        }
        to[0] = from[2];
        to[1] = from[1];
        to[2] = from[0];
      } else if (depth_ == 8) {
        for (size_t i = 0; i < used; i += 3) {
          out[i] = in[i + 2];
          out[i + 1] = in[i + 1];
          out[i + 2] = in[i];
        }
      } else {
        // Sixteen-bit colour keeps the high byte of each sample and swaps red and blue the same
        // way.
        for (uint32_t x = 0; x < width_; ++x) {
          out[3 * x] = Sample(in, 3 * size_t(x) + 2, depth_);
          out[3 * x + 1] = Sample(in, 3 * size_t(x) + 1, depth_);
          out[3 * x + 2] = Sample(in, 3 * size_t(x), depth_);
        }
      }
      break;
    case Kind::ThreePass:
    case Kind::None:
      return;
  }
  // Clears the padding: 3003 bytes used in a stride of 3004 leaves one zero byte.
  std::memset(out + used, 0, stride_ - used);
}

// Returns true while the page still has room for data. It returns false once the page is full,
// after a memory failure, or before any frame has begun. Bytes past the capacity are dropped and
// mark the page truncated.
bool PageBuilder::Append(const uint8_t* data, size_t size) {
  if (kind_ == Kind::None || outOfMemory_) {
    return false;
  }
  // received_ counts the bytes of the current plane, so got / bytesPerLine_ − 1 is the line just
  // completed.
  size_t& got = received_[currentPlane_];
  size_t capacity = capacityLines_ * bytesPerLine_;
  size_t room = capacity - std::min(capacity, got);
  size_t take = std::min(room, size);
  if (take < size) {
    truncated_ = true;
  }
  // The planes land in BGR order: red (plane 0) fills byte 2 of each pixel, and blue (plane 2)
  // fills byte 0.
  const int channel = 2 - currentPlane_;
  // Converts the line that has just become complete.
  auto line = [&](const uint8_t* in) {
    uint8_t* out = RowFor(got / bytesPerLine_ - 1);
    if (!out) {
      outOfMemory_ = true;
      return Fail("not enough memory for the page");
    }
    if (kind_ == Kind::ThreePass) {
      for (uint32_t x = 0; x < width_; ++x) {
        out[3 * size_t(x) + channel] = Sample(in, x, depth_);
      }
    } else {
      ConvertLine(in, out);
    }
    return true;
  };
  // A line split across calls is finished first: with 100-byte lines, 30 bytes carried and 250
  // new, 70 bytes complete the carried line, one whole line follows, and 80 bytes are carried.
  if (!carry_.empty()) {
    size_t n = std::min(bytesPerLine_ - carry_.size(), take);
    carry_.insert(carry_.end(), data, data + n);
    data += n;
    take -= n;
    got += n;
    if (carry_.size() == bytesPerLine_) {
      bool converted = line(carry_.data());
      carry_.clear();
      if (!converted) {
        return false;
      }
    }
  }
  for (; take >= bytesPerLine_; data += bytesPerLine_, take -= bytesPerLine_) {
    got += bytesPerLine_;
    if (!line(data)) {
      return false;
    }
  }
  if (take > 0) {
    carry_.assign(data, data + take);
    got += take;
  }
  return got < capacity;
}

bool PageBuilder::NeedsMoreFrames() const {
  return kind_ == Kind::ThreePass && !lastFrameSeen_;
}

// A three-pass page has only as many lines as its least complete plane.
uint32_t PageBuilder::lines() const {
  if (kind_ == Kind::None || bytesPerLine_ == 0) {
    return 0;
  }
  size_t bytes = received_[0];
  if (kind_ == Kind::ThreePass) {
    bytes = std::min({received_[0], received_[1], received_[2]});
  }
  return uint32_t(bytes / bytesPerLine_);
}

// Hands over no block when no frame came, a colour plane is missing, memory ran out, or no line
// was received.
PackedDib PageBuilder::Finish() {
  if (kind_ == Kind::None) {
    Fail("no frame received");
    return {};
  }
  if (kind_ == Kind::ThreePass && !(planeSeen_[0] && planeSeen_[1] && planeSeen_[2])) {
    Fail("colour frames missing");
    return {};
  }
  if (outOfMemory_) {
    return {};
  }
  uint32_t height = lines();
  if (height == 0 || !block_) {
    Fail("page without lines");
    return {};
  }
  if (announcedLines_ >= 0 && height < uint32_t(announcedLines_)) {
    truncated_ = true;
  }
  uint8_t* bits = block_ + pixelOffset_;
  if (knownHeight_) {
    // A short page: its lines sit at the top of the room made for the announced ones.
    if (height < capacityLines_) {
      // With room for 1000 lines and 600 received, the lines sit at rows 400 to 999 and move to
      // rows 0 to 599.
      std::memmove(bits, bits + (capacityLines_ - height) * stride_, size_t(height) * stride_);
    }
  } else {
    // Rows written top-down are swapped end for end to make them bottom-up.
    std::vector<uint8_t> held(stride_);
    for (size_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
      std::memcpy(held.data(), bits + top * stride_, stride_);
      std::memcpy(bits + top * stride_, bits + bottom * stride_, stride_);
      std::memcpy(bits + bottom * stride_, held.data(), stride_);
    }
  }
  const size_t size = pixelOffset_ + size_t(height) * stride_;
  // A failed shrink keeps the larger block; only its first size bytes belong to the bitmap.
  if (height < allocatedLines_) {
    if (auto* smaller = static_cast<uint8_t*>(std::realloc(block_, size))) {
      block_ = smaller;
    }
  }

  const int bpp = kind_ == Kind::LineArt ? 1 : kind_ == Kind::Grey ? 8 : 24;
  const int colours = kind_ == Kind::LineArt ? 2 : kind_ == Kind::Grey ? 256 : 0;
  uint8_t* h = block_;
  // Dots per inch to pixels per metre: 300 / 0.0254 = 11811.02, rounded to 11811.
  int32_t pelsPerMeter = int32_t(std::lround(dotsPerInch_ / 0.0254));
  PutLe32(h + 0, uint32_t(kHeaderSize));
  PutLe32(h + 4, width_);
  PutLe32(h + 8, height);  // positive: bottom-up rows
  PutLe16(h + 12, 1);
  PutLe16(h + 14, uint16_t(bpp));
  // Compression 0: the rows are stored uncompressed.
  PutLe32(h + 16, 0);
  PutLe32(h + 20, uint32_t(stride_ * height));
  PutLe32(h + 24, uint32_t(pelsPerMeter));
  PutLe32(h + 28, uint32_t(pelsPerMeter));
  PutLe32(h + 32, uint32_t(colours));
  PutLe32(h + 36, 0);
  uint8_t* table = h + kHeaderSize;
  for (int i = 0; i < colours; ++i) {
    // Grey entries run from 0 to 255; line art has black at 0 and white at 255.
    uint8_t v = colours == 2 ? uint8_t(i * 255) : uint8_t(i);
    table[4 * i] = table[4 * i + 1] = table[4 * i + 2] = v;
    table[4 * i + 3] = 0;
  }
  // The block now belongs to the PackedDib; clearing block_ keeps the destructor from freeing it.
  PackedDib dib(block_, size);
  block_ = nullptr;
  allocatedLines_ = 0;
  return dib;
}

}  // namespace vlm::scanner
