#include "scan/page_preview.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace vlm {

using imaging::ImageDescriptor;
using imaging::ImageRect;

namespace {

uint32_t AreaWidth(const ImageDescriptor& page) {
  return page.endX - page.startX + 1;
}
uint32_t AreaHeight(const ImageDescriptor& page) {
  return page.endY - page.startY + 1;
}

// Row y of the whole image, counted from the top (the rows are stored bottom-up).
const uint8_t* RowOf(const ImageDescriptor& page, uint32_t y) {
  const auto height = static_cast<uint32_t>(page.bitmapInfo->biHeight);
  return page.buffer + static_cast<size_t>(height - 1 - y) * page.bytesPerRow;
}

// The source span [first, last) that destination index d of n covers in a length of m: at
// least one source pixel, so that enlarging repeats pixels instead of leaving gaps.
struct Span {
  uint32_t first, last;
};
std::vector<Span> Spans(uint32_t sourceLength, uint32_t destinationLength) {
  std::vector<Span> spans(destinationLength);
  for (uint32_t d = 0; d < destinationLength; ++d) {
    uint32_t first = uint32_t(uint64_t(d) * sourceLength / destinationLength);
    uint32_t last = uint32_t(uint64_t(d + 1) * sourceLength / destinationLength);
    spans[d] = {first, std::max(last, first + 1)};
  }
  return spans;
}

// The page's pixels as blue, green, red bytes of one row of the area, through the colour table
// for 1 and 8-bit pages.
class RowReader {
 public:
  explicit RowReader(const ImageDescriptor& page)
      : page_(page), bits_(page.bitmapInfo->biBitCount), bgr_(size_t(AreaWidth(page)) * 3) {
    if (bits_ == 1 || bits_ == 8) {
      const int entries = bits_ == 1 ? 2 : 256;
      for (int i = 0; i < entries; ++i) {
        const uint8_t* e = page.palette ? page.palette + 4 * i : nullptr;
        const bool inTable = e && i < page.colorCount;
        // A missing table reads as the grey ramp of the depth.
        const uint8_t grey = uint8_t(bits_ == 1 ? (i ? 255 : 0) : i);
        for (int c = 0; c < 3; ++c) {
          table_[i][c] = inTable ? e[c] : grey;
        }
      }
    }
  }

  // Blue, green, red of the area's row y (area-relative).
  const uint8_t* Row(uint32_t y) {
    const uint8_t* row = RowOf(page_, page_.startY + y);
    const uint32_t width = AreaWidth(page_);
    if (bits_ == 24) {
      return row + size_t(page_.startX) * 3;
    }
    uint8_t* out = bgr_.data();
    if (bits_ == 8) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* c = table_[row[page_.startX + x]];
        out[0] = c[0];
        out[1] = c[1];
        out[2] = c[2];
        out += 3;
      }
    } else {
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t at = page_.startX + x;
        const uint8_t* c = table_[(row[at >> 3] >> (7 - (at & 7))) & 1];
        out[0] = c[0];
        out[1] = c[1];
        out[2] = c[2];
        out += 3;
      }
    }
    return bgr_.data();
  }

 private:
  const ImageDescriptor& page_;
  int bits_;
  uint8_t table_[256][3] = {};
  std::vector<uint8_t> bgr_;
};

}  // namespace

ThumbnailSize ThumbnailSizeFor(const ImageDescriptor& page, int frameWidth, int frameHeight) {
  const uint32_t w = page.endX - page.startX;
  const uint32_t h = page.endY - page.startY;
  const auto W = uint32_t(std::max(frameWidth, 1));
  const auto H = uint32_t(std::max(frameHeight, 1));
  ThumbnailSize size{int(w), int(h)};
  if (w > W || h > H) {
    const double sx = double(W) * 100 / w;
    const double sy = double(H) * 100 / h;
    if (sy > sx) {
      size = {int(W), int(h * sx / 100)};
    } else {
      size = {int(w * sy / 100), int(H)};
    }
  }
  size.width = std::max(size.width, 1);
  size.height = std::max(size.height, 1);
  return size;
}

FramePoint ThumbnailOffset(ThumbnailSize thumbnail, int frameWidth, int frameHeight) {
  // Centred on the thumbnail's last pixel, as its far edge is counted.
  return {std::max((frameWidth - (thumbnail.width - 1)) / 2, 0),
          std::max((frameHeight - (thumbnail.height - 1)) / 2, 0)};
}

FramePoint ClampToThumbnail(FramePoint point, ThumbnailSize thumbnail, FramePoint offset) {
  return {std::clamp(point.x, offset.x, offset.x + thumbnail.width - 1),
          std::clamp(point.y, offset.y, offset.y + thumbnail.height - 1)};
}

bool SelectionFromDrag(FramePoint from, FramePoint to, FrameRect* selection) {
  const int width = std::abs(to.x - from.x);
  const int height = std::abs(to.y - from.y);
  if (width * height < 5) {
    return false;
  }
  *selection = {std::min(from.x, to.x), std::min(from.y, to.y), std::max(from.x, to.x),
                std::max(from.y, to.y)};
  return true;
}

ImageRect CropRectangle(const ImageDescriptor& page, ThumbnailSize thumbnail, FramePoint offset,
                        const FrameRect& selection) {
  // A thumbnail one pixel high has its last row at 0; it then stands for the page 1:1.
  const int lastRow = std::max(thumbnail.height - 1, 1);
  const int s = int(page.endY - page.startY) * 100 / lastRow;
  const int left = s * (selection.left - offset.x) / 100;
  const int right = left + s * (selection.right - selection.left) / 100;
  const int top = s * (selection.top - offset.y) / 100;
  const int bottom = top + s * (selection.bottom - selection.top) / 100;
  // The thumbnail shows the working area, which autocrop may have moved off the image's corner.
  const auto fit = [](int value, uint32_t start, uint32_t end) {
    return int(std::clamp<int64_t>(int64_t(start) + value, start, end));
  };
  return {fit(left, page.startX, page.endX), fit(top, page.startY, page.endY),
          fit(right, page.startX, page.endX), fit(bottom, page.startY, page.endY)};
}

namespace {

// The new image takes the page's place, keeping its resolution (turned with it).
void TakeOver(ImageDescriptor* page, ImageDescriptor* replacement, bool turned) {
  int32_t x = page->bitmapInfo->biXPelsPerMeter;
  int32_t y = page->bitmapInfo->biYPelsPerMeter;
  if (turned) {
    std::swap(x, y);
  }
  replacement->bitmapInfo->biXPelsPerMeter = x;
  replacement->bitmapInfo->biYPelsPerMeter = y;
  imaging::FreeImage(page);
  *page = *replacement;
}

}  // namespace

int CropPage(ImageDescriptor* page, const ImageRect& rect) {
  imaging::SetImageAreaFromRect(&rect, page);
  ImageDescriptor cropped{};
  int result = imaging::AllocImage(&cropped, AreaWidth(*page), AreaHeight(*page),
                                   page->bitmapInfo->biBitCount);
  if (result == imaging::IMG_OK) {
    result = imaging::CopyImage(page, &cropped);
  }
  if (result != imaging::IMG_OK) {
    imaging::FreeImage(&cropped);
    return result;
  }
  TakeOver(page, &cropped, false);
  return imaging::IMG_OK;
}

int TurnPage(ImageDescriptor* page, int degrees) {
  if (degrees == 180) {
    return imaging::RotateImage(180, page, page);
  }
  ImageDescriptor turned{};
  int result = imaging::AllocImage(&turned, AreaHeight(*page), AreaWidth(*page),
                                   page->bitmapInfo->biBitCount);
  if (result == imaging::IMG_OK) {
    result = imaging::RotateImage90(degrees > 0 ? 1 : 0, page, &turned);
  }
  if (result != imaging::IMG_OK) {
    imaging::FreeImage(&turned);
    return result;
  }
  imaging::CopyPalette(page, &turned);
  TakeOver(page, &turned, true);
  return imaging::IMG_OK;
}

int InvertPage(ImageDescriptor* page) {
  return imaging::InvertImage(page, page);
}

bool DrawThumbnailRgb(const ImageDescriptor& page, int width, int height, uint8_t* rgb,
                      size_t stride) {
  if (!page.buffer || !page.bitmapInfo || width <= 0 || height <= 0 || page.endX < page.startX ||
      page.endY < page.startY) {
    return false;
  }
  const int bits = page.bitmapInfo->biBitCount;
  if (bits != 1 && bits != 8 && bits != 24) {
    return false;
  }
  const std::vector<Span> columns = Spans(AreaWidth(page), uint32_t(width));
  const std::vector<Span> rows = Spans(AreaHeight(page), uint32_t(height));
  RowReader reader(page);
  // Sums of blue, green and red per thumbnail column over the rows of one thumbnail row; a
  // 32-bit sum holds 16 million full-white pixels, far more than one thumbnail pixel covers.
  std::vector<uint32_t> sums(size_t(width) * 3);
  for (int d = 0; d < height; ++d) {
    std::fill(sums.begin(), sums.end(), 0u);
    for (uint32_t y = rows[d].first; y < rows[d].last; ++y) {
      const uint8_t* source = reader.Row(y);
      uint32_t* sum = sums.data();
      for (const Span& span : columns) {
        uint32_t b = 0, g = 0, r = 0;
        for (const uint8_t* p = source + size_t(span.first) * 3; p < source + size_t(span.last) * 3;
             p += 3) {
          b += p[0];
          g += p[1];
          r += p[2];
        }
        sum[0] += b;
        sum[1] += g;
        sum[2] += r;
        sum += 3;
      }
    }
    uint8_t* out = rgb + size_t(d) * stride;
    const uint32_t rowCount = rows[d].last - rows[d].first;
    const uint32_t* sum = sums.data();
    for (const Span& span : columns) {
      const uint32_t count = rowCount * (span.last - span.first);
      const uint32_t half = count / 2;
      out[0] = uint8_t((sum[2] + half) / count);
      out[1] = uint8_t((sum[1] + half) / count);
      out[2] = uint8_t((sum[0] + half) / count);
      out += 3;
      sum += 3;
    }
  }
  return true;
}

}  // namespace vlm
