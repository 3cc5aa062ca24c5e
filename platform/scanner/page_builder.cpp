#include "platform/scanner/page_builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vlm::scanner {
namespace {

constexpr size_t kHeaderSize = 40;

void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = uint8_t(v >> (8 * i));
  }
}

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

bool PageBuilder::Fail(std::string text) {
  error_ = std::move(text);
  return false;
}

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
    announcedLines_ = p.lines;
  } else {
    int plane = PlaneOf(p.format);
    if (kind_ != Kind::ThreePass || kind != Kind::ThreePass || planeSeen_[plane] ||
        p.depth != depth_ || size_t(p.bytes_per_line) != bytesPerLine_ || width != width_) {
      return Fail("frames of the page do not match");
    }
  }
  currentPlane_ = PlaneOf(p.format);
  planeSeen_[currentPlane_] = true;
  lastFrameSeen_ = p.last_frame != SANE_FALSE || kind_ != Kind::ThreePass;
  if (p.lines >= 0 && uint64_t(p.lines) > limits_.maxHeight) {
    truncated_ = true;
  }
  planes_[currentPlane_].reserve(
      std::min<uint64_t>(uint64_t(FrameCapacityLines()) * bytesPerLine_,
                         uint64_t(std::max(p.lines, 0)) * bytesPerLine_));
  return true;
}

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

bool PageBuilder::Append(const uint8_t* data, size_t size) {
  if (kind_ == Kind::None) {
    return false;
  }
  auto& plane = planes_[currentPlane_];
  size_t capacity = FrameCapacityLines() * bytesPerLine_;
  size_t room = capacity - std::min(capacity, plane.size());
  size_t take = std::min(room, size);
  plane.insert(plane.end(), data, data + take);
  if (take < size) {
    truncated_ = true;
  }
  return plane.size() < capacity;
}

bool PageBuilder::NeedsMoreFrames() const {
  return kind_ == Kind::ThreePass && !lastFrameSeen_;
}

uint32_t PageBuilder::lines() const {
  if (kind_ == Kind::None || bytesPerLine_ == 0) {
    return 0;
  }
  size_t bytes = planes_[0].size();
  if (kind_ == Kind::ThreePass) {
    bytes = std::min({planes_[0].size(), planes_[1].size(), planes_[2].size()});
  }
  return uint32_t(bytes / bytesPerLine_);
}

std::vector<uint8_t> PageBuilder::Finish() {
  if (kind_ == Kind::None) {
    Fail("no frame received");
    return {};
  }
  if (kind_ == Kind::ThreePass && !(planeSeen_[0] && planeSeen_[1] && planeSeen_[2])) {
    Fail("colour frames missing");
    return {};
  }
  uint32_t height = lines();
  if (height == 0) {
    Fail("page without lines");
    return {};
  }
  if (announcedLines_ >= 0 && height < uint32_t(announcedLines_)) {
    truncated_ = true;
  }
  const int bpp = kind_ == Kind::LineArt ? 1 : kind_ == Kind::Grey ? 8 : 24;
  const int colours = kind_ == Kind::LineArt ? 2 : kind_ == Kind::Grey ? 256 : 0;
  const size_t stride = (size_t(width_) * bpp + 31) / 32 * 4;
  const size_t offset = kHeaderSize + size_t(colours) * 4;
  std::vector<uint8_t> dib(offset + stride * height, 0);

  uint8_t* h = dib.data();
  int32_t pelsPerMeter = int32_t(std::lround(dotsPerInch_ / 0.0254));
  PutLe32(h + 0, uint32_t(kHeaderSize));
  PutLe32(h + 4, width_);
  PutLe32(h + 8, height);  // positive: bottom-up rows
  PutLe16(h + 12, 1);
  PutLe16(h + 14, uint16_t(bpp));
  PutLe32(h + 16, 0);
  PutLe32(h + 20, uint32_t(stride * height));
  PutLe32(h + 24, uint32_t(pelsPerMeter));
  PutLe32(h + 28, uint32_t(pelsPerMeter));
  PutLe32(h + 32, uint32_t(colours));
  PutLe32(h + 36, 0);
  uint8_t* table = h + kHeaderSize;
  for (int i = 0; i < colours; ++i) {
    uint8_t v = colours == 2 ? uint8_t(i * 255) : uint8_t(i);
    table[4 * i] = table[4 * i + 1] = table[4 * i + 2] = v;
  }

  uint8_t* bits = dib.data() + offset;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* out = bits + size_t(height - 1 - y) * stride;
    const uint8_t* in = planes_[0].data() + size_t(y) * bytesPerLine_;
    switch (kind_) {
      case Kind::LineArt: {
        // SANE marks black with 1; the bitmap's table has black at 0.
        size_t bytes = (size_t(width_) + 7) / 8;
        for (size_t i = 0; i < bytes; ++i) {
          out[i] = uint8_t(~in[i]);
        }
        if (width_ % 8) {
          out[bytes - 1] &= uint8_t(0xFF << (8 - width_ % 8));
        }
        break;
      }
      case Kind::Grey:
        if (depth_ == 8) {
          std::memcpy(out, in, width_);
        } else {
          for (uint32_t x = 0; x < width_; ++x) {
            out[x] = Sample(in, x, depth_);
          }
        }
        break;
      case Kind::Colour:
        if (depth_ == 8) {
          for (uint32_t x = 0; x < width_; ++x) {
            out[3 * x] = in[3 * x + 2];
            out[3 * x + 1] = in[3 * x + 1];
            out[3 * x + 2] = in[3 * x];
          }
        } else {
          for (uint32_t x = 0; x < width_; ++x) {
            out[3 * x] = Sample(in, 3 * size_t(x) + 2, depth_);
            out[3 * x + 1] = Sample(in, 3 * size_t(x) + 1, depth_);
            out[3 * x + 2] = Sample(in, 3 * size_t(x), depth_);
          }
        }
        break;
      case Kind::ThreePass:
        for (int c = 0; c < 3; ++c) {
          const uint8_t* plane = planes_[c].data() + size_t(y) * bytesPerLine_;
          for (uint32_t x = 0; x < width_; ++x) {
            out[3 * x + (2 - c)] = Sample(plane, x, depth_);
          }
        }
        break;
      case Kind::None:
        break;
    }
  }
  return dib;
}

}  // namespace vlm::scanner
