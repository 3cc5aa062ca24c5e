// Pages as a flatbed scanner delivers them, for every benchmark: A4 at 300 dpi (2480 x 3508),
// colour, grey and line art, with paper texture, lamp fall-off towards the edges, sensor noise,
// lines of text and a photo, or the same paper with nothing on it. Such pages compress about as
// badly as real scans do (white test pages compress several times better and flatter every
// coder). The same arguments give the same pixels in every run and on every machine.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/support/scratch.h"
#include "imaging/imaging.h"

namespace vlm::bench {

enum class PageKind { kColour, kGrey, kLineArt };
enum class Content { kDocument, kBlank };

constexpr uint32_t kPageWidth = 2480;
constexpr uint32_t kPageHeight = 3508;

// In the short mode (see bench/support/scratch.h) pages are drawn at a quarter of the width and
// height.
uint32_t PageWidth();   // kPageWidth, or a quarter of it in the short mode
uint32_t PageHeight();  // kPageHeight, or a quarter of it in the short mode

// Owns one image: 24 bits (blue, green, red), 8 bits with a grey ramp, or 1 bit with the ramp
// black, white. Rows are bottom-up as in every image of the imaging library.
class ScanPage {
 public:
  ScanPage() = default;
  ScanPage(ScanPage&& other) noexcept;
  ScanPage& operator=(ScanPage&& other) noexcept;
  ScanPage(const ScanPage&) = delete;
  ScanPage& operator=(const ScanPage&) = delete;
  ~ScanPage();

  imaging::ImageDescriptor image{};

  imaging::ImageDescriptor* get() { return &image; }
  uint32_t width() const;
  uint32_t height() const;
  int bits() const;
  // Bytes of one row without the padding to 4 bytes.
  uint32_t rowBytes() const;
  // Row y counted from the top.
  const uint8_t* row(uint32_t y) const;
  // The rows top-down without padding, as other libraries take them: colour as red, green, blue;
  // line art with 1 for black when `oneIsBlack` (as fax coders take it), else 1 for white.
  std::vector<uint8_t> TopDownRows(bool oneIsBlack = false) const;
};

// An A4 300 dpi page (PageWidth() x PageHeight()). Variants other than 0 carry other text and
// noise on the same layout, for documents whose pages differ.
ScanPage MakeScanPage(PageKind kind, Content content, int variant = 0);
// The same page drawn at another size (text and photo scale with it).
ScanPage MakeScanPage(PageKind kind, Content content, uint32_t width, uint32_t height,
                      int variant = 0);

// Short names for tables and benchmark names: "colour", "grey", "lineart", with "-blank".
const char* PageName(PageKind kind, Content content = Content::kDocument);

}  // namespace vlm::bench
