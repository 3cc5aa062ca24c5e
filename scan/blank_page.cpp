#include "scan/blank_page.h"

#include <cstdio>
#include <optional>

#include "core/logs.h"

namespace vlm {
namespace {

using imaging::ImageDescriptor;

// Releases the probe on every way out.
struct Probe {
  ImageDescriptor image{};
  ~Probe() { imaging::FreeImage(&image); }
};

// Shrinks the copy to about 100 pixels across, in place.
int Shrink(ImageDescriptor* copy) {
  if (copy->endX == 0) {
    // A one-pixel-wide area would divide by zero below.
    return imaging::IMG_E_RANGE;
  }
  uint32_t factor = 10000u / copy->endX;
  uint32_t width = copy->endX - copy->startX + 1;
  uint32_t height = copy->endY - copy->startY + 1;
  auto smallWidth = uint32_t(double(factor) * double(width) / 100.0);
  auto smallHeight = uint32_t(double(factor) * double(height) / 100.0);
  ImageDescriptor small{};
  int r = imaging::AllocImage(&small, smallWidth, smallHeight, copy->bitmapInfo->biBitCount);
  if (r != 0) {
    return r;
  }
  r = imaging::ResizeImage(copy, &small);
  if (r != 0) {
    imaging::FreeImage(&small);
    return r;
  }
  imaging::FreeImage(copy);
  *copy = small;
  return 0;
}

int MakeProbe(ImageDescriptor* page, bool blankTest, Probe* probe) {
  WriteDebugLog(blankTest ? "IsBlank start\n" : "Autocrop start\n");
  if (!page || !page->bitmapInfo || page->endX < page->startX || page->endY < page->startY) {
    return imaging::IMG_E_RANGE;
  }
  int bits = page->bitmapInfo->biBitCount;
  if (bits != 1 && bits != 8 && bits != 24) {
    return imaging::IMG_E_BPP;
  }
  ImageDescriptor* copy = &probe->image;
  int r =
      imaging::AllocImage(copy, page->endX - page->startX + 1, page->endY - page->startY + 1, bits);
  if (r != 0) {
    return r;
  }
  WriteDebugLog("Allocate for copy done\n");
  if ((r = imaging::CopyImage(page, copy)) != 0) {
    return r;
  }
  WriteDebugLog("Copy made\n");
  if (bits == 1) {
    if ((r = Shrink(copy)) != 0) {
      return r;
    }
    WriteDebugLog(blankTest ? "Small image made - 1\n" : "Small image made\n");
    return 0;
  }
  if (bits == 8 && (r = imaging::ConvertToGrey(copy, copy)) != 0) {
    return r;
  }
  if ((r = Shrink(copy)) != 0) {
    return r;
  }
  WriteDebugLog(blankTest ? "Small image made - 2\n" : "Small image made\n");
  if ((r = imaging::ThresholdImage(192, copy, copy)) != 0) {
    return r;
  }
  WriteDebugLog("Kodalith made\n");
  return 0;
}

bool Light(ImageDescriptor* probe, uint32_t x, uint32_t y) {
  return imaging::GetPixelValue(probe, x, y) > 0;
}

// Positions from `from` to `to` inclusive, in the direction of `step`; empty when `to` lies
// behind `from`.
struct Span {
  int64_t from, to, direction;
  int64_t step() const { return direction; }
};

// A content line holds two light and two dark pixels; one stray pixel of either kind is not
// enough.
bool IsContentLine(ImageDescriptor* probe, bool row, uint32_t line, Span positions) {
  if ((positions.to - positions.from) * positions.step() < 0) {
    return false;
  }
  auto at = [&](int64_t p) {
    return row ? Light(probe, uint32_t(p), line) : Light(probe, line, uint32_t(p));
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
std::optional<uint32_t> FirstContentLine(ImageDescriptor* probe, bool rows, Span lines,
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
std::optional<uint32_t> Scan(ImageDescriptor* probe, int which) {
  const int64_t X = probe->endX, Y = probe->endY;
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

int IsBlankPage(ImageDescriptor* page) {
  Probe probe;
  int r = MakeProbe(page, true, &probe);
  if (r != 0) {
    return r;
  }
  for (int which = 0; which < 4; ++which) {
    if (Scan(&probe.image, which)) {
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
  auto top = Scan(&probe.image, 0);
  auto bottom = Scan(&probe.image, 1);
  auto left = Scan(&probe.image, 2);
  auto right = Scan(&probe.image, 3);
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
