// Turns the frames of one SANE page into a packed device-independent bitmap: a 40-byte header,
// the colour table and bottom-up rows padded to four bytes. 1-bit line art gets a two-entry table
// (0 black, 1 white), 8-bit grey a grey ramp, colour becomes 24-bit BGR. Knows nothing of
// devices, so every odd thing a backend may send can be fed to it directly.
#pragma once

#include <sane/sane.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vlm::scanner {

struct PageLimits {
  uint32_t maxWidth = 65535;
  uint32_t maxHeight = 65535;
  uint64_t maxBytes = uint64_t{1} << 30;  // raw bytes of the page and size of the bitmap
};

class PageBuilder {
 public:
  explicit PageBuilder(int dotsPerInch, PageLimits limits = {});

  // Starts the next frame. False (with error()) when it cannot become part of a page.
  bool BeginFrame(const SANE_Parameters& parameters);
  // Takes the next bytes of the frame. Bytes beyond the announced lines or the page bound are
  // dropped; returns false once the frame wants no more.
  bool Append(const uint8_t* data, size_t size);
  // True when a three-pass colour page still lacks a colour.
  bool NeedsMoreFrames() const;
  // The bitmap built from every complete line received; empty (with error()) when there is none.
  std::vector<uint8_t> Finish();

  const std::string& error() const { return error_; }
  // Lines of the page so far (complete lines only).
  uint32_t lines() const;
  bool truncated() const { return truncated_; }

 private:
  enum class Kind { None, LineArt, Grey, Colour, ThreePass };

  bool Fail(std::string text);
  size_t FrameCapacityLines() const;

  int dotsPerInch_;
  PageLimits limits_;
  Kind kind_ = Kind::None;
  int depth_ = 0;
  uint32_t width_ = 0;
  size_t bytesPerLine_ = 0;
  int announcedLines_ = 0;
  bool lastFrameSeen_ = false;
  bool truncated_ = false;
  int currentPlane_ = 0;            // the plane being filled
  bool planeSeen_[3] = {};          // red, green, blue of a three-pass page
  std::vector<uint8_t> planes_[3];  // raw lines; single-pass pages use planes_[0]
  std::string error_;
};

}  // namespace vlm::scanner
