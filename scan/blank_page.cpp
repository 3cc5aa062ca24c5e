#include "scan/blank_page.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "core/logs.h"

namespace vlm {
namespace {

using imaging::ImageDescriptor;

// The probe and which of its pixels are light, read once instead of pixel by pixel. A value
// above 0 is light, as GetPixelValue returns it; the scans never leave the probe.
struct Probe {
  ImageDescriptor image{};
  std::vector<uint8_t> light;  // rows from the top
  uint32_t width = 0;
  ~Probe() { imaging::FreeImage(&image); }
  bool Light(uint32_t x, uint32_t y) const { return light[size_t(y) * width + x] != 0; }
};

void ReadLightPixels(Probe* probe) {
  const ImageDescriptor& image = probe->image;
  const uint32_t width = uint32_t(image.bitmapInfo->biWidth);
  const uint32_t height = uint32_t(image.bitmapInfo->biHeight);
  const int bits = image.bitmapInfo->biBitCount;
  probe->width = width;
  probe->light.assign(size_t(width) * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = image.buffer + size_t(height - 1 - y) * image.bytesPerRow;
    uint8_t* out = probe->light.data() + size_t(y) * width;
    for (uint32_t x = 0; x < width; ++x) {
      if (bits == 1) {
        out[x] = (row[x / 8] >> (7 - x % 8)) & 1;
      } else if (bits == 8) {
        out[x] = row[x] != 0;
      } else {
        out[x] = (row[3 * x] | row[3 * x + 1] | row[3 * x + 2]) != 0;
      }
    }
  }
}

// Samples the page's working area down to about 100 pixels across. Nearest-pixel sampling of the
// area itself gives the pixels a copy of the area would give, so the page is never copied.
int Shrink(ImageDescriptor* area, ImageDescriptor* small) {
  uint32_t width = area->endX - area->startX + 1;
  uint32_t height = area->endY - area->startY + 1;
  if (width == 1) {
    // A one-pixel-wide area would divide by zero below.
    return imaging::IMG_E_RANGE;
  }
  uint32_t factor = 10000u / (width - 1);
  auto smallWidth = uint32_t(double(factor) * double(width) / 100.0);
  auto smallHeight = uint32_t(double(factor) * double(height) / 100.0);
  int r = imaging::AllocImage(small, smallWidth, smallHeight, area->bitmapInfo->biBitCount);
  if (r != 0) {
    return r;
  }
  r = imaging::ResizeImage(area, small);
  if (r != 0) {
    imaging::FreeImage(small);
  }
  return r;
}

// The level of the paper: the median grey value of the probe ((r + g + b) / 3 for colour, as
// the threshold weighs it). Content covers less than half of any page worth judging.
int PaperLevel(const ImageDescriptor& probe) {
  const uint32_t width = uint32_t(probe.bitmapInfo->biWidth);
  const uint32_t height = uint32_t(probe.bitmapInfo->biHeight);
  const bool colour = probe.bitmapInfo->biBitCount == 24;
  uint64_t counts[256] = {};
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = probe.buffer + size_t(y) * probe.bytesPerRow;
    for (uint32_t x = 0; x < width; ++x) {
      ++counts[colour ? (row[3 * x] + row[3 * x + 1] + row[3 * x + 2]) / 3 : row[x]];
    }
  }
  const uint64_t half = (uint64_t(width) * height + 1) / 2;
  uint64_t seen = 0;
  for (int level = 0; level < 256; ++level) {
    if ((seen += counts[level]) >= half) {
      return level;
    }
  }
  return 255;
}

// The threshold between marks and paper. On white paper it is 192. On grey or coloured
// paper, which 192 would turn wholly dark and so make every page blank, a mark is what is at
// least a quarter darker than the paper. A page too dark to be paper keeps 192.
int MarkThreshold(int paperLevel) {
  constexpr int kWhitePaperThreshold = 192;
  constexpr int kWhitePaper = 208;  // the paper stands clear above 192, noise included
  constexpr int kDarkestPaper = 64;
  if (paperLevel >= kWhitePaper || paperLevel < kDarkestPaper) {
    return kWhitePaperThreshold;
  }
  return paperLevel * 3 / 4;
}

// The two-level probe: the area sampled down, grey pages turned to grey values (the colour
// table looked up for the sampled pixels only: the same values as for the whole page first),
// grey and colour thresholded between marks and the paper's own level.
int MakeProbe(ImageDescriptor* page, bool blankTest, ImageDescriptor* probe) {
  WriteDebugLog(blankTest ? "IsBlank start\n" : "Autocrop start\n");
  if (!page || !page->bitmapInfo || page->endX < page->startX || page->endY < page->startY) {
    return imaging::IMG_E_RANGE;
  }
  int bits = page->bitmapInfo->biBitCount;
  if (bits != 1 && bits != 8 && bits != 24) {
    return imaging::IMG_E_BPP;
  }
  WriteDebugLog("Allocate for copy done\n");
  ImageDescriptor area = *page;
  int r = imaging::ValidateImage(&area, {1, 8, 24});
  if (r != 0) {
    return r;
  }
  WriteDebugLog("Copy made\n");
  if ((r = Shrink(&area, probe)) != 0) {
    return r;
  }
  if (bits == 1) {
    WriteDebugLog(blankTest ? "Small image made - 1\n" : "Small image made\n");
    return 0;
  }
  if (bits == 8 && (r = imaging::ConvertToGrey(probe, probe)) != 0) {
    imaging::FreeImage(probe);
    return r;
  }
  WriteDebugLog(blankTest ? "Small image made - 2\n" : "Small image made\n");
  if ((r = imaging::ThresholdImage(MarkThreshold(PaperLevel(*probe)), probe, probe)) != 0) {
    imaging::FreeImage(probe);
    return r;
  }
  WriteDebugLog("Kodalith made\n");
  return 0;
}

int MakeProbe(ImageDescriptor* page, bool blankTest, Probe* probe) {
  int r = MakeProbe(page, blankTest, &probe->image);
  if (r == 0) {
    ReadLightPixels(probe);
  }
  return r;
}

// Positions from `from` to `to` inclusive, in the direction of `step`; empty when `to` lies
// behind `from`.
struct Span {
  int64_t from, to, direction;
  int64_t step() const { return direction; }
};

// A content line holds two light and two dark pixels; one stray pixel of either kind is not
// enough.
bool IsContentLine(const Probe& probe, bool row, uint32_t line, Span positions) {
  if ((positions.to - positions.from) * positions.step() < 0) {
    return false;
  }
  auto at = [&](int64_t p) {
    return row ? probe.Light(uint32_t(p), line) : probe.Light(line, uint32_t(p));
  };
  int light = 0;
  for (int64_t p = positions.from;; p += positions.step()) {
    if (at(p) && ++light == 2) {
      int dark = 0;
      for (int64_t q = positions.from;; q += positions.step()) {
        if (!at(q) && ++dark == 2) {
          return true;
        }
        if (q == positions.to) {
          return false;
        }
      }
    }
    if (p == positions.to) {
      return false;
    }
  }
}

// The first content line among `lines`, each tested over `positions`.
std::optional<uint32_t> FirstContentLine(const Probe& probe, bool rows, Span lines,
                                         Span positions) {
  if ((lines.to - lines.from) * lines.step() < 0) {
    return std::nullopt;
  }
  for (int64_t l = lines.from;; l += lines.step()) {
    if (IsContentLine(probe, rows, uint32_t(l), positions)) {
      return uint32_t(l);
    }
    if (l == lines.to) {
      return std::nullopt;
    }
  }
}

struct Scans {
  std::optional<uint32_t> top, bottom, left, right;
};

// The four scans: rows from the top and from the bottom, columns from the left and from the
// right. The scans from the bottom and the right leave out row and column 0, those from the top
// and the left the last row and column.
std::optional<uint32_t> Scan(const Probe& probe, int which) {
  const int64_t X = probe.image.endX, Y = probe.image.endY;
  switch (which) {
    case 0:
      return FirstContentLine(probe, true, {0, Y - 1, 1}, {0, X - 1, 1});
    case 1:
      return FirstContentLine(probe, true, {Y, 1, -1}, {X, 1, -1});
    case 2:
      return FirstContentLine(probe, false, {0, X - 1, 1}, {0, Y - 1, 1});
    default:
      return FirstContentLine(probe, false, {X, 1, -1}, {Y, 1, -1});
  }
}

}  // namespace

int MakeProbeImage(ImageDescriptor* page, ImageDescriptor* probe) {
  imaging::ZeroDescriptor(probe);
  return MakeProbe(page, true, probe);
}

int IsBlankPage(ImageDescriptor* page) {
  Probe probe;
  int r = MakeProbe(page, true, &probe);
  if (r != 0) {
    return r;
  }
  for (int which = 0; which < 4; ++which) {
    if (Scan(probe, which)) {
      return 0;
    }
  }
  return 1;
}

int AutoCropPage(ImageDescriptor* page) {
  Probe probe;
  int r = MakeProbe(page, false, &probe);
  if (r != 0) {
    return r;
  }
  const uint32_t X = probe.image.endX, Y = probe.image.endY;
  const uint32_t H = page->endY, W = page->endX;
  auto top = Scan(probe, 0);
  auto bottom = Scan(probe, 1);
  auto left = Scan(probe, 2);
  auto right = Scan(probe, 3);
  // A line found by a scan implies Y (or X) is at least 1.
  uint32_t newTop = top && *top > 0 ? (*top - 1) * H / Y : 0;
  uint32_t newBottom = bottom ? *bottom * H / Y : H;
  uint32_t newLeft = left && *left > 0 ? (*left - 1) * W / X : 0;
  uint32_t newRight = right ? *right * W / X : W;
  char line[128];
  std::snprintf(line, sizeof line, "New image area: %d, %d, %d, %d\n", int(newLeft), int(newTop),
                int(newRight), int(newBottom));
  WriteDebugLog(line);
  imaging::SetImageArea(page, newLeft, newTop, newRight, newBottom);
  WriteDebugLog("New image area set. Autocrop completed\n");
  return 0;
}

}  // namespace vlm
