#include "scan/page_preview.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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

namespace {

// Rows of the area, top first, as pointers to its first pixel.
std::vector<uint8_t*> AreaRows(const ImageDescriptor& image, size_t pixelBytes) {
  std::vector<uint8_t*> rows(AreaHeight(image));
  const auto height = static_cast<uint32_t>(image.bitmapInfo->biHeight);
  for (uint32_t y = 0; y < rows.size(); ++y) {
    rows[y] = image.buffer + size_t(height - 1 - (image.startY + y)) * image.bytesPerRow +
              image.startX * pixelBytes;
  }
  return rows;
}

void ReverseInto(const uint8_t* from, uint8_t* to, uint32_t pixels, size_t n) {
  const uint8_t* in = from + (pixels - 1) * n;
  for (uint32_t x = 0; x < pixels; ++x, in -= n, to += n) {
    to[0] = in[0];
    if (n == 3) {
      to[1] = in[1];
      to[2] = in[2];
    }
  }
}

// Half a turn of an 8 or 24-bit area in place: row y and row height - 1 - y trade places, each
// read backwards.
void HalfTurnInPlace(ImageDescriptor* page) {
  const size_t n = size_t(page->bitmapInfo->biBitCount / 8);
  const auto rows = AreaRows(*page, n);
  const uint32_t width = AreaWidth(*page), height = AreaHeight(*page);
  std::vector<uint8_t> top(width * n), bottom(width * n);
  for (uint32_t y = 0; y < (height + 1) / 2; ++y) {
    uint8_t* a = rows[y];
    uint8_t* b = rows[height - 1 - y];
    std::copy(a, a + width * n, top.begin());
    std::copy(b, b + width * n, bottom.begin());
    ReverseInto(bottom.data(), a, width, n);
    if (a != b) {
      ReverseInto(top.data(), b, width, n);
    }
  }
}

bool WholeBytes(const ImageDescriptor& page) {
  const int bits = page.bitmapInfo ? page.bitmapInfo->biBitCount : 0;
  return page.buffer && (bits == 8 || bits == 24) && page.endX >= page.startX &&
         page.endY >= page.startY && page.endX < static_cast<uint32_t>(page.bitmapInfo->biWidth) &&
         page.endY < static_cast<uint32_t>(page.bitmapInfo->biHeight);
}

}  // namespace

// Half a turn of an 8 or 24-bit page is made here, as the imaging library makes it but without
// its per-pixel mapping, which takes several times as long; quarter turns and 1-bit pages go to
// the library.
int TurnPage(ImageDescriptor* page, int degrees) {
  if (degrees == 180) {
    if (!WholeBytes(*page)) {
      return imaging::RotateImage(180, page, page);
    }
    HalfTurnInPlace(page);
    return imaging::IMG_OK;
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

namespace {

// Adds a row's bytes to 16-bit sums, sixteen at a time where the processor can.
void AddRow(const uint8_t* source, uint16_t* sum, size_t bytes) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= bytes; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
    __m128i* low = reinterpret_cast<__m128i*>(sum + i);
    __m128i* high = reinterpret_cast<__m128i*>(sum + i + 8);
    _mm_storeu_si128(low, _mm_add_epi16(_mm_loadu_si128(low), _mm_unpacklo_epi8(v, zero)));
    _mm_storeu_si128(high, _mm_add_epi16(_mm_loadu_si128(high), _mm_unpackhi_epi8(v, zero)));
  }
#endif
  for (; i < bytes; ++i) {
    sum[i] = uint16_t(sum[i] + source[i]);
  }
}
void AddRow(const uint8_t* source, uint32_t* sum, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    sum[i] += source[i];
  }
}

// Sums the rows of each thumbnail row column by column first, then the columns of each
// thumbnail pixel.
template <typename Sum>
void Shrink(const ImageDescriptor& page, const std::vector<Span>& columns,
            const std::vector<Span>& rows, uint8_t* rgb, size_t stride) {
  RowReader reader(page);
  const size_t bytes = size_t(AreaWidth(page)) * 3;
  std::vector<Sum> sums(bytes);
  for (size_t d = 0; d < rows.size(); ++d) {
    std::fill(sums.begin(), sums.end(), Sum{0});
    for (uint32_t y = rows[d].first; y < rows[d].last; ++y) {
      AddRow(reader.Row(y), sums.data(), bytes);
    }
    uint8_t* out = rgb + d * stride;
    const uint32_t rowCount = rows[d].last - rows[d].first;
    for (const Span& span : columns) {
      uint32_t b = 0, g = 0, r = 0;
      for (const Sum* p = sums.data() + size_t(span.first) * 3;
           p < sums.data() + size_t(span.last) * 3; p += 3) {
        b += p[0];
        g += p[1];
        r += p[2];
      }
      const uint32_t count = rowCount * (span.last - span.first);
      const uint32_t half = count / 2;
      out[0] = uint8_t((r + half) / count);
      out[1] = uint8_t((g + half) / count);
      out[2] = uint8_t((b + half) / count);
      out += 3;
    }
  }
}

}  // namespace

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
  uint32_t tallest = 0;
  for (const Span& span : rows) {
    tallest = std::max(tallest, span.last - span.first);
  }
  // 16-bit sums hold 257 rows of 255; one pixel's columns are added in 32 bits. A thumbnail
  // pixel of more than 16 million page pixels would overflow those; no page is that large.
  if (tallest <= 257) {
    Shrink<uint16_t>(page, columns, rows, rgb, stride);
  } else {
    Shrink<uint32_t>(page, columns, rows, rgb, stride);
  }
  return true;
}

}  // namespace vlm
