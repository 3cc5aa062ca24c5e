/*
 * Draws synthetic scanner pages that come out the same on every run: MakeScanPage allocates an
 * image, builds a Layout for its size, and per pixel combines paper texture, lamp fall-off, dust,
 * text from TextInk or a photograph from PhotoColour, then sensor noise, writing rows bottom-up
 * with colour stored blue first. All randomness comes from fixed-seed splitmix64 generators. A
 * ScanPage owns its image descriptor, frees it on destruction and zeroes the source on a move, so
 * exactly one owner frees a buffer. TopDownRows turns the stored rows into top-first scanner
 * order.
 */
#include "bench/support/scan_pages.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vlm::bench {

namespace {

// splitmix64: the same numbers everywhere, cheap enough for a value per pixel.
struct Random {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// One draw from a generator seeded by both values, so the same pair always yields the same number;
// used to pick glyph shapes and line ends.
uint64_t Hash(uint64_t a, uint64_t b) {
  Random r{a * 0x100000001B3ull ^ b};
  return r.Next();
}

// Sensor noise for up to 16 samples from one draw: a triangular spread of -3..3 (sigma about
// 1.6 levels), about what a flatbed shows on white paper.
struct Noise {
  Random random;
  uint64_t bits = 0;
  int left = 0;
  int Next() {
    if (left == 0) {
      bits = random.Next();
      left = 16;
    }
    // Two 2-bit fields of 0..3 summed minus 3 give -3..3, peaking at 0; for example a low nibble
    // of 0b1011 gives 3 + 2 - 3 = 2. Each 64-bit draw yields 16 such samples.
    const int n = static_cast<int>(bits & 3) + static_cast<int>((bits >> 2) & 3) - 3;
    bits >>= 4;
    --left;
    return n;
  }
};

uint8_t Clamp(int v) {
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// The layout of a document page, in pixels of the page being drawn.
struct Layout {
  double scale;
  int left, right, top, bottom;
  int linePitch, glyphHeight, cellWidth;
  int photoLeft, photoRight, photoTop, photoBottom;
  // Sizes are scaled from a reference page of 2480 x 3508 pixels, so a quarter-size page (620 x
  // 877) gets scale 0.25, left 52, right 567 and a line pitch of 12. The minimums keep tiny pages
  // drawable.
  explicit Layout(uint32_t width, uint32_t height) {
    scale = width / 2480.0;
    const double v = height / 3508.0;
    left = static_cast<int>(210 * scale);
    right = static_cast<int>(width - 210 * scale);
    top = static_cast<int>(280 * v);
    bottom = static_cast<int>(height - 300 * v);
    linePitch = std::max(3, static_cast<int>(50 * v));
    glyphHeight = std::max(2, static_cast<int>(30 * v));
    cellWidth = std::max(2, static_cast<int>(24 * scale));
    photoLeft = static_cast<int>(width * 0.22);
    photoRight = static_cast<int>(width * 0.78);
    photoTop = static_cast<int>(height * 0.42);
    photoBottom = static_cast<int>(height * 0.66);
  }
  bool InPhoto(int x, int y) const {
    return x >= photoLeft && x < photoRight && y >= photoTop && y < photoBottom;
  }
};

// Ink of the text at (x, y): paragraphs of eight lines with a blank line between, words of
// 5x7 glyphs with gaps, ragged line ends.
bool TextInk(const Layout& l, int x, int y, uint64_t variant) {
  if (x < l.left || x >= l.right || y < l.top || y >= l.bottom) {
    return false;
  }
  // Keeps one line pitch free of text above and below the photograph.
  if (y >= l.photoTop - l.linePitch && y < l.photoBottom + l.linePitch) {
    return false;
  }
  const int line = (y - l.top) / l.linePitch;
  // Lines cycle in nines: 0..7 carry text and 8 is the gap, so line%9 == 7 is a paragraph's last
  // line.
  if (line % 9 == 8) {
    return false;  // paragraph gap
  }
  const int inLine = (y - l.top) % l.linePitch;
  if (inLine >= l.glyphHeight) {
    return false;
  }
  // A paragraph's last line ends at 30..79% of the text width (a hash of 20 gives 50%); other
  // lines lose 0..3 cells at the right.
  const int lineEnd = line % 9 == 7 ? l.left + (l.right - l.left) *
                                                   (30 + static_cast<int>(Hash(line, 7) % 50)) / 100
                                    : l.right - static_cast<int>(Hash(line, 9) % 4) * l.cellWidth;
  if (x >= lineEnd) {
    return false;
  }
  const int column = (x - l.left) / l.cellWidth;
  const uint64_t glyph = Hash(static_cast<uint64_t>(line) * 977 + variant * 0x9E37, column);
  if (glyph % 6 == 0) {
    return false;  // space between words
  }
  // Splits each cell into six columns 0..5 and the glyph height into seven rows 0..6, so the bit
  // tested lies in the 35 bits above bit 8 of the hash.
  const int gx = (x - l.left) % l.cellWidth * 6 / l.cellWidth;
  if (gx == 5) {
    return false;  // space between letters
  }
  const int gy = inLine * 7 / l.glyphHeight;
  return ((glyph >> (8 + gy * 5 + gx)) & 1) != 0;
}

// A photograph's tones without noise: smooth colour fields with some sharp shapes in them.
void PhotoColour(const Layout& l, int x, int y, int rgb[3]) {
  // Units scale with the page, so the photograph looks the same at any size; the disc below has
  // radius 4 of these units around (9, 6).
  const double fx = (x - l.photoLeft) / (80.0 * l.scale);
  const double fy = (y - l.photoTop) / (60.0 * l.scale);
  rgb[0] = static_cast<int>(130 + 80 * std::sin(fx * 0.9) * std::cos(fy * 0.7));
  rgb[1] = static_cast<int>(115 + 70 * std::cos(fx * 0.6 + fy * 0.8));
  rgb[2] = static_cast<int>(100 + 60 * std::sin(fx * 1.3 - fy * 0.5));
  const double cx = fx - 9, cy = fy - 6;
  if (cx * cx + cy * cy < 16) {  // a disc
    rgb[0] = 200;
    rgb[1] = 60 + static_cast<int>(10 * cy);
    rgb[2] = 50;
  }
}

// Aborts on failure, so callers never hold an unallocated page.
ScanPage Allocate(uint32_t width, uint32_t height, int bits) {
  ScanPage page;
  if (imaging::AllocImage(&page.image, width, height, bits) != imaging::IMG_OK) {
    std::abort();
  }
  return page;
}

}  // namespace

// Zeroing the source leaves its destructor nothing to free, so the buffer is freed once.
ScanPage::ScanPage(ScanPage&& other) noexcept : image(other.image) {
  imaging::ZeroDescriptor(&other.image);
}
ScanPage& ScanPage::operator=(ScanPage&& other) noexcept {
  if (this != &other) {
    imaging::FreeImage(&image);
    image = other.image;
    imaging::ZeroDescriptor(&other.image);
  }
  return *this;
}
ScanPage::~ScanPage() {
  imaging::FreeImage(&image);
}
uint32_t ScanPage::width() const {
  return static_cast<uint32_t>(image.bitmapInfo->biWidth);
}
uint32_t ScanPage::height() const {
  return static_cast<uint32_t>(image.bitmapInfo->biHeight);
}
int ScanPage::bits() const {
  return image.bitmapInfo->biBitCount;
}
// Packed length rounded up to whole bytes: 2481 pixels at 1 bit give 311 bytes.
uint32_t ScanPage::rowBytes() const {
  return (width() * static_cast<uint32_t>(bits()) + 7) / 8;
}
// The buffer stores the bottom row first, so y = 0 maps to its last row.
const uint8_t* ScanPage::row(uint32_t y) const {
  return image.buffer + size_t{height() - 1 - y} * image.bytesPerRow;
}

std::vector<uint8_t> ScanPage::TopDownRows(bool oneIsBlack) const {
  const uint32_t n = rowBytes();
  std::vector<uint8_t> rows(size_t{n} * height());
  for (uint32_t y = 0; y < height(); ++y) {
    const uint8_t* in = row(y);
    uint8_t* out = rows.data() + size_t{y} * n;
    if (bits() == 24) {
      for (uint32_t x = 0; x < width(); ++x) {
        // Stored rows are blue-green-red; the output is red-green-blue.
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
      }
    } else if (bits() == 1 && oneIsBlack) {
      for (uint32_t i = 0; i < n; ++i) {
        // Stored line art has a set bit for white (grey >= 128); inverting makes a set bit black.
        out[i] = static_cast<uint8_t>(~in[i]);
      }
      if (width() % 8 != 0) {
        // Clears the padding bits after the last pixel: width 2481 leaves one pixel in the last
        // byte, and 0xFF00 >> 1 truncated to a byte is 0x80.
        out[n - 1] &= static_cast<uint8_t>(0xFF00 >> (width() % 8));
      }
    } else {
      std::memcpy(out, in, n);
    }
  }
  return rows;
}

uint32_t PageWidth() {
  // Short mode draws a quarter-size page.
  return ShortMode() ? kPageWidth / 4 : kPageWidth;
}
uint32_t PageHeight() {
  return ShortMode() ? kPageHeight / 4 : kPageHeight;
}

ScanPage MakeScanPage(PageKind kind, Content content, int variant) {
  return MakeScanPage(kind, content, PageWidth(), PageHeight(), variant);
}

ScanPage MakeScanPage(PageKind kind, Content content, uint32_t width, uint32_t height,
                      int variant) {
  const int bits = kind == PageKind::kColour ? 24 : kind == PageKind::kGrey ? 8 : 1;
  ScanPage page = Allocate(width, height, bits);
  const Layout layout(width, height);
  const bool document = content == Content::kDocument;
  // The seed mixes kind, content and variant so each combination gets its own noise, yet repeats
  // across runs.
  Noise noise{Random{0x5CA11ull + static_cast<uint64_t>(kind) * 31 + (document ? 0 : 7) +
                     static_cast<uint64_t>(variant) * 1009}};

  // Paper texture: random values on a coarse grid, interpolated between grid points.
  const int cell = 6;
  // Two extra grid columns and rows keep gx + 1 and the row below in range at the last pixel.
  const uint32_t gridWidth = width / cell + 2;
  const uint32_t gridHeight = height / cell + 2;
  std::vector<int8_t> grid(size_t{gridWidth} * gridHeight);
  Random textureRandom{0x7E47ull};
  for (int8_t& g : grid) {
    g = static_cast<int8_t>(static_cast<int>(textureRandom.Next() % 9) - 4);
  }
  // Lamp fall-off across the width, a little along the travel of the carriage, in 1/1024.
  std::vector<int> falloff(width);
  for (uint32_t x = 0; x < width; ++x) {
    // d runs from -1 at the left edge to 1 at the right, so brightness is 1024 at the centre and
    // 947 at the edges.
    const double d = 2.0 * x / std::max<uint32_t>(1, width - 1) - 1.0;
    falloff[x] = static_cast<int>(1024 * (1.0 - 0.075 * d * d));
  }
  // Dust on the glass: dark specks of 2 x 2 pixels (scaled) at fixed places.
  Random dustRandom{0xD057ull};
  std::vector<std::pair<uint32_t, uint32_t>> dust(60);
  for (auto& [dx, dy] : dust) {
    dx = static_cast<uint32_t>(dustRandom.Next() % width);
    dy = static_cast<uint32_t>(dustRandom.Next() % height);
  }
  const uint32_t speck = std::max<uint32_t>(1, static_cast<uint32_t>(2 * layout.scale));

  // Offset by one so ink[x] is the left neighbour and ink[0] stays 0 at the left edge; previousInk
  // holds the row above.
  std::vector<uint8_t> previousInk(width + 1, 0);
  std::vector<uint8_t> ink(width + 1, 0);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* out = page.image.buffer + size_t{height - 1 - y} * page.image.bytesPerRow;
    // Falls from 1024 at the top to about 1004 at the bottom.
    const int travel = 1024 - static_cast<int>(20 * y / std::max<uint32_t>(1, height));
    const int8_t* g0 = grid.data() + size_t{y / cell} * gridWidth;
    const int8_t* g1 = g0 + gridWidth;
    const int fy = static_cast<int>(y % cell);
    std::vector<uint32_t> dustHere;
    for (const auto& [dx, dy] : dust) {
      // Unsigned wrap-around makes this true only when dy <= y < dy + speck.
      if (y - dy < speck) {
        dustHere.push_back(dx);
      }
    }
    for (uint32_t x = 0; x < width; ++x) {
      ink[x + 1] =
          document && TextInk(layout, static_cast<int>(x), static_cast<int>(y), variant) ? 1 : 0;
    }
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t gx = x / cell;
      const int fx = static_cast<int>(x % cell);
      // Bilinear blend of the four surrounding grid values, keeping texture within -4..4.
      const int texture = ((g0[gx] * (cell - fx) + g0[gx + 1] * fx) * (cell - fy) +
                           (g1[gx] * (cell - fx) + g1[gx + 1] * fx) * fy) /
                          (cell * cell);
      const int light = falloff[x] * travel >> 10;
      int rgb[3] = {240 + texture, 237 + texture, 229 + texture};
      if (document && layout.InPhoto(static_cast<int>(x), static_cast<int>(y))) {
        PhotoColour(layout, static_cast<int>(x), static_cast<int>(y), rgb);
      } else {
        // The scanner's optics blur each edge of the print over about one pixel.
        const int coverage = ink[x + 1] * 2 + ink[x] + previousInk[x + 1];
        if (coverage != 0) {
          for (int& c : rgb) {
            c = (c * (4 - coverage) + 32 * coverage) / 4;
          }
        }
      }
      for (const uint32_t dx : dustHere) {
        if (x - dx < speck) {
          rgb[0] = rgb[1] = rgb[2] = 40;
        }
      }
      for (int& c : rgb) {
        // Lighting is applied after ink and dust, so dark marks dim toward the edges too.
        c = c * light >> 10;
      }
      switch (kind) {
        case PageKind::kColour:
          out[3 * x] = Clamp(rgb[2] + noise.Next());
          out[3 * x + 1] = Clamp(rgb[1] + noise.Next());
          out[3 * x + 2] = Clamp(rgb[0] + noise.Next());
          break;
        case PageKind::kGrey:
          // The weights sum to 256, so the shift gives a 0..255 grey.
          out[x] = Clamp(((77 * rgb[0] + 150 * rgb[1] + 29 * rgb[2]) >> 8) + noise.Next());
          break;
        case PageKind::kLineArt: {
          // The scanner's fixed threshold on the grey value, noise included.
          const int grey = ((77 * rgb[0] + 150 * rgb[1] + 29 * rgb[2]) >> 8) + 2 * noise.Next();
          if (grey >= 128) {
            out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
          }
          break;
        }
      }
    }
    // The row just drawn becomes the previous row for the next one.
    std::swap(ink, previousInk);
  }
  return page;
}

const char* PageName(PageKind kind, Content content) {
  const bool blank = content == Content::kBlank;
  switch (kind) {
    case PageKind::kColour:
      return blank ? "colour-blank" : "colour";
    case PageKind::kGrey:
      return blank ? "grey-blank" : "grey";
    case PageKind::kLineArt:
      return blank ? "lineart-blank" : "lineart";
  }
  // Reached only for a value outside the enum.
  return "?";
}

}  // namespace vlm::bench
