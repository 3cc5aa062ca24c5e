// Turns the frames of one SANE page into a packed device-independent bitmap: a 40-byte header,
// the colour table and bottom-up rows padded to four bytes. 1-bit line art gets a two-entry table
// (0 black, 1 white), 8-bit grey a grey ramp, colour becomes 24-bit BGR. Knows nothing of
// devices, so every odd thing a backend may send can be fed to it directly.
#pragma once

#include <sane/sane.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vlm::scanner {

struct PageLimits {
  uint32_t maxWidth = 65535;
  uint32_t maxHeight = 65535;
  uint64_t maxBytes = uint64_t{1} << 30;  // raw bytes of the page and size of the bitmap
};

// A packed bitmap in one block from std::malloc: an image can take the block over as its own
// memory instead of copying a whole page (imaging::AdoptPackedDib).
class PackedDib {
 public:
  PackedDib() = default;
  PackedDib(uint8_t* block, size_t size) : block_(block), size_(block ? size : 0) {}

  const uint8_t* data() const { return block_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return block_.get()[i]; }
  std::span<const uint8_t> bytes() const { return {block_.get(), size_}; }
  // Gives up the block; the caller frees it with std::free.
  uint8_t* release() {
    size_ = 0;
    return block_.release();
  }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> block_;
  size_t size_ = 0;
};

class PageBuilder {
 public:
  explicit PageBuilder(int dotsPerInch, PageLimits limits = {});
  ~PageBuilder();
  PageBuilder(const PageBuilder&) = delete;
  PageBuilder& operator=(const PageBuilder&) = delete;

  // Starts the next frame. False (with error()) when it cannot become part of a page.
  bool BeginFrame(const SANE_Parameters& parameters);
  // Takes the next bytes of the frame. Bytes beyond the announced lines or the page bound are
  // dropped; returns false once the frame wants no more.
  bool Append(const uint8_t* data, size_t size);
  // True when a three-pass colour page still lacks a colour.
  bool NeedsMoreFrames() const;
  // The bitmap built from every complete line received; empty (with error()) when there is none.
  PackedDib Finish();

  const std::string& error() const { return error_; }
  // Lines of the page so far (complete lines only).
  uint32_t lines() const;
  bool truncated() const { return truncated_; }

 private:
  enum class Kind { None, LineArt, Grey, Colour, ThreePass };

  bool Fail(std::string text);
  size_t FrameCapacityLines() const;
  // The bitmap row of line y (counted from the top), or null when there is no memory for it.
  uint8_t* RowFor(size_t y);
  void ConvertLine(const uint8_t* in, uint8_t* out) const;

  int dotsPerInch_;
  PageLimits limits_;
  Kind kind_ = Kind::None;
  int depth_ = 0;
  uint32_t width_ = 0;
  size_t bytesPerLine_ = 0;
  int announcedLines_ = 0;
  bool lastFrameSeen_ = false;
  bool truncated_ = false;
  bool outOfMemory_ = false;
  int currentPlane_ = 0;        // the plane being filled
  bool planeSeen_[3] = {};      // red, green, blue of a three-pass page
  size_t received_[3] = {};     // bytes taken per plane; single-pass pages use plane 0
  std::vector<uint8_t> carry_;  // the start of a line split between two reads

  // Lines are converted into the bitmap as they arrive. With a known height they go straight
  // to their bottom-up place; without one they are kept top-down and turned over at the end.
  uint8_t* block_ = nullptr;
  size_t stride_ = 0;
  size_t pixelOffset_ = 0;
  size_t capacityLines_ = 0;   // lines the page may hold
  size_t allocatedLines_ = 0;  // lines the block holds room for
  bool knownHeight_ = false;
  std::string error_;
};

}  // namespace vlm::scanner
