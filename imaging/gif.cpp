// GIF writer: GIF87a, one image with a global colour table, variable-length-code LZW.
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

constexpr int kMaxCodeBits = 12;
constexpr uint32_t kCodeLimit = 1u << kMaxCodeBits;

// Packs codes least significant bit first into data sub-blocks of at most 255 bytes.
class CodePacker {
 public:
  explicit CodePacker(ByteSink& sink) : sink_(sink) {}

  void Put(uint32_t code, int width) {
    bits_ |= static_cast<uint64_t>(code) << count_;
    count_ += width;
    while (count_ >= 8) {
      block_[1 + used_++] = static_cast<uint8_t>(bits_);
      bits_ >>= 8;
      count_ -= 8;
      if (used_ == 255) {
        EmitBlock();
      }
    }
  }

  // Writes the last partial byte, the last block and the zero-length terminator.
  void Finish() {
    if (count_ > 0) {
      block_[1 + used_++] = static_cast<uint8_t>(bits_);
      bits_ = 0;
      count_ = 0;
      if (used_ == 255) {
        EmitBlock();
      }
    }
    if (used_ > 0) {
      EmitBlock();
    }
    sink_.Put(0);
  }

 private:
  void EmitBlock() {
    block_[0] = static_cast<uint8_t>(used_);
    sink_.Write(block_, used_ + 1);
    used_ = 0;
  }

  ByteSink& sink_;
  uint64_t bits_ = 0;
  int count_ = 0;
  uint32_t used_ = 0;
  uint8_t block_[256];
};

// LZW over pixel indices below 2^minimumSize. The string table is a direct child table
// (code x next index -> code); only the slots filled since the last clear are reset, which
// keeps a clear cheap even for 256 indices.
class GifLzwEncoder {
 public:
  GifLzwEncoder(int minimumSize, ByteSink& sink)
      : alphabet_(1u << minimumSize),
        clear_(alphabet_),
        end_(alphabet_ + 1),
        minimumSize_(minimumSize),
        children_(static_cast<size_t>(kCodeLimit) * alphabet_, 0),
        packer_(sink) {
    filled_.reserve(kCodeLimit);
    Reset();
    packer_.Put(clear_, width_);
  }

  void Add(const uint8_t* pixels, size_t count) {
    size_t i = 0;
    if (current_ < 0 && count > 0) {
      current_ = pixels[i++];
    }
    uint32_t current = static_cast<uint32_t>(current_);
    for (; i < count; ++i) {
      const uint32_t pixel = pixels[i];
      const size_t slot = static_cast<size_t>(current) * alphabet_ + pixel;
      const uint16_t child = children_[slot];
      if (child != 0) {
        current = child;
        continue;
      }
      packer_.Put(current, width_);
      Widen();
      if (next_ >= kCodeLimit - 1) {
        // Table full: start over rather than code on with a frozen table.
        packer_.Put(clear_, width_);
        Reset();
      } else {
        children_[slot] = static_cast<uint16_t>(next_++);
        filled_.push_back(static_cast<uint32_t>(slot));
      }
      current = pixel;
    }
    if (current_ >= 0) {
      current_ = static_cast<int32_t>(current);
    }
  }

  void Finish() {
    if (current_ >= 0) {
      packer_.Put(static_cast<uint32_t>(current_), width_);
      Widen();
    }
    packer_.Put(end_, width_);
    packer_.Finish();
  }

 private:
  // A decoder adds a table entry per code read and widens once the next free code needs
  // another bit; the encoder widens at the same point.
  void Widen() {
    if (next_ >= (1u << width_) && width_ < kMaxCodeBits) {
      ++width_;
    }
  }

  void Reset() {
    for (uint32_t slot : filled_) {
      children_[slot] = 0;
    }
    filled_.clear();
    next_ = end_ + 1;
    width_ = minimumSize_ + 1;
  }

  const uint32_t alphabet_, clear_, end_;
  const int minimumSize_;
  std::vector<uint16_t> children_;
  std::vector<uint32_t> filled_;
  CodePacker packer_;
  uint32_t next_ = 0;
  int width_ = 0;
  int32_t current_ = -1;
};

int EncodeGif(const ImageDescriptor& image, ByteSink& sink) {
  const Area area(image);
  const int bits = area.bits == 1 ? 1 : 8;
  const int minimumSize = area.bits == 1 ? 2 : 8;
  const uint32_t entries = 1u << bits;

  sink.Write("GIF87a", 6);
  sink.PutLe16(area.width);
  sink.PutLe16(area.height);
  sink.Put(static_cast<uint8_t>(0x80 + (bits - 1) * 16 + (bits - 1)));
  sink.Put(0);  // background colour index
  sink.Put(0);  // pixel aspect ratio
  for (const auto& c : detail::ColourTable(image, entries)) {
    const uint8_t rgb[3] = {c.red, c.green, c.blue};
    sink.Write(rgb, 3);
  }

  sink.Put(',');
  sink.PutLe16(0);
  sink.PutLe16(0);
  sink.PutLe16(area.width);
  sink.PutLe16(area.height);
  sink.Put(0);  // no local colour table, not interlaced
  sink.Put(static_cast<uint8_t>(minimumSize));

  GifLzwEncoder lzw(minimumSize, sink);
  std::vector<uint8_t> indices(area.width);
  for (uint32_t y = 0; y < area.height; ++y) {
    const uint8_t* row = area.Row(y);
    if (area.bits == 8) {
      lzw.Add(row + area.left, area.width);
      continue;
    }
    for (uint32_t x = 0; x < area.width; ++x) {
      const uint32_t bit = area.left + x;
      indices[x] = (row[bit / 8] >> (7 - bit % 8)) & 1;
    }
    lzw.Add(indices.data(), area.width);
  }
  lzw.Finish();
  return sink.Put(';') ? IMG_OK : IMG_E_WRITE;
}

std::mutex& GifLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

int SaveGif(const char* path, ImageDescriptor* image) {
  int rc = ValidateImage(image, {1, 8, 24});
  if (rc != IMG_OK) {
    return rc;
  }
  const int bits = image->bitmapInfo->biBitCount;
  if (bits == 24) {
    return IMG_E_BPP;
  }
  if (image->colorCount > (1 << bits)) {
    return IMG_E_RANGE;
  }
  const Area area(*image);
  if (area.width > 65535 || area.height > 65535) {
    return IMG_E_TOO_LARGE;
  }
  if (!detail::HasColourTable(*image)) {
    return IMG_E_VALUE;
  }
  std::lock_guard<std::mutex> guard(GifLock());
  return detail::WriteFileThroughSink(
      path, 131072, [&](detail::FileSink& file) { return EncodeGif(*image, file); });
}

}  // namespace vlm::imaging
