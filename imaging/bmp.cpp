// BMP writer: 1, 8 and 24 bits, rows bottom-up, optionally RLE8 for 8-bit images.
#include <algorithm>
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

// A 14-byte file header plus a 40-byte info header; the palette follows right after.
constexpr uint32_t kHeaderBytes = 54;

// Counts the bytes equal to p[from] from there on, at least 1, capped by limit and the row end n;
// for example, {5,5,5,7} from 0 gives 3.
size_t RunLength(const uint8_t* p, size_t from, size_t n, size_t limit) {
  size_t r = 1;
  while (from + r < n && r < limit && p[from + r] == p[from]) {
    ++r;
  }
  return r;
}

// RLE8 of one row without the end-of-line code: runs of 2 and more as (count, value),
// stretches of at least 3 unrepeated bytes in absolute mode (padded to an even length), and
// shorter stretches as runs of one.
void EncodeRle8Row(const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < n) {
    const size_t run = RunLength(p, i, n, 255);
    if (run >= 2) {
      out.push_back(static_cast<uint8_t>(run));
      out.push_back(p[i]);
      i += run;
      continue;
    }
    size_t j = i;
    // For {1,2,3,3,3} the stretch stops at index 2, where three equal bytes begin; the literal of
    // 2 goes out as (1,1)(1,2), then the run as (3,3).
    while (j < n && j - i < 255 && RunLength(p, j, n, 3) < 3) {
      ++j;
    }
    const size_t literal = j - i;
    // Absolute mode needs a count of 3 or more, because 0 followed by 0, 1 or 2 are escape codes.
    if (literal < 3) {
      for (size_t k = i; k < j; ++k) {
        out.push_back(1);
        out.push_back(p[k]);
      }
    } else {
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(literal));
      out.insert(out.end(), p + i, p + j);
      if (literal % 2) {
        out.push_back(0);
      }
    }
    i = j;
  }
}

// Calls emit(bytes, size) for each stored row, bottom row first; RLE8 rows carry their
// end-of-line code and the last one the end-of-bitmap code.
template <typename Emit>
void ForEachRow(const Area& area, bool rle, Emit emit) {
  // For example, width 10 at 1 bit gives 2 bytes, padded to 4; width 5 at 24 bits gives 15, padded
  // to 16.
  const size_t rowBytes = (static_cast<size_t>(area.width) * area.bits + 7) / 8;
  const size_t padded = (rowBytes + 3) & ~size_t{3};
  // The memcpy path writes only rowBytes, so the padding keeps its zeros.
  std::vector<uint8_t> row(padded, 0);
  std::vector<uint8_t> coded;
  for (uint32_t k = 0; k < area.height; ++k) {
    // A positive height in the header means bottom-up storage, so k = 0 is the last image row.
    const uint32_t y = area.height - 1 - k;
    const uint8_t* src = area.Row(y);
    if (area.bits == 1) {
      detail::GatherBits(src, area.left, area.width, row.data());
    } else {
      std::memcpy(row.data(), src + static_cast<size_t>(area.left) * (area.bits / 8), rowBytes);
    }
    if (!rle) {
      emit(row.data(), padded);
      continue;
    }
    coded.clear();
    // Only rowBytes are coded, so compressed rows carry no 4-byte padding.
    EncodeRle8Row(row.data(), rowBytes, coded);
    coded.push_back(0);
    coded.push_back(k + 1 == area.height ? 1 : 0);
    emit(coded.data(), coded.size());
  }
}

int EncodeBmp(const ImageDescriptor& image, bool rle, ByteSink& sink) {
  const Area area(image);
  uint32_t colours = 0;
  if (area.bits <= 8) {
    // biClrUsed 0 means a full table, 256 entries at 8 bits; a negative colorCount counts as 0.
    const uint32_t capacity =
        image.bitmapInfo->biClrUsed != 0 ? image.bitmapInfo->biClrUsed : 1u << area.bits;
    colours = std::min<uint32_t>(std::max(image.colorCount, 0), capacity);
    if (colours == 0 || image.palette == nullptr) {
      return IMG_E_VALUE;  // readers would take pixels for colours
    }
  }
  const uint32_t offset = kHeaderBytes + 4 * colours;
  uint64_t pixelBytes = 0;
  // This first pass only counts bytes, so the sizes can be written before any pixels; the second
  // pass codes every row again.
  ForEachRow(area, rle, [&](const uint8_t*, size_t n) { pixelBytes += n; });
  // Summed in 64 bits so that an image too large for the 32-bit size field is refused, not
  // wrapped.
  if (offset + pixelBytes > 0xFFFFFFFFu) {
    return IMG_E_TOO_LARGE;
  }
  const uint32_t fileSize = offset + static_cast<uint32_t>(pixelBytes);

  sink.Write("BM", 2);
  sink.PutLe32(fileSize);
  sink.PutLe32(0);
  sink.PutLe32(offset);
  sink.PutLe32(40);
  sink.PutLe32(area.width);
  sink.PutLe32(area.height);
  sink.PutLe16(1);
  sink.PutLe16(area.bits);
  sink.PutLe32(rle ? 1 : 0);
  sink.PutLe32(fileSize - offset);
  sink.PutLe32(static_cast<uint32_t>(image.bitmapInfo->biXPelsPerMeter));
  sink.PutLe32(static_cast<uint32_t>(image.bitmapInfo->biYPelsPerMeter));
  sink.PutLe32(colours);
  sink.PutLe32(colours);
  for (uint32_t i = 0; i < colours; ++i) {
    const uint8_t* e = image.palette + 4 * i;
    // Only the first three bytes of each palette entry are copied; the fourth is written as 0.
    const uint8_t entry[4] = {e[0], e[1], e[2], 0};
    sink.Write(entry, 4);
  }
  bool ok = true;
  // Write runs before && so that every row is still attempted after a failure.
  ForEachRow(area, rle, [&](const uint8_t* p, size_t n) { ok = sink.Write(p, n) && ok; });
  return ok ? IMG_OK : IMG_E_WRITE;
}

// A single process-wide mutex, so calls to SaveBmp never overlap.
std::mutex& BmpLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

int SaveBmp(const char* path, ImageDescriptor* image, int rleOption) {
  int rc = ValidateImage(image, {1, 8, 24});
  if (rc != IMG_OK) {
    return rc;
  }
  const bool rle = rleOption == 1;
  // Only options 0 and 1 are accepted, and RLE only for 8-bit images.
  if (rleOption < 0 || rleOption > 1 || (rle && image->bitmapInfo->biBitCount != 8)) {
    return IMG_E_COMPRESSION;
  }
  std::lock_guard<std::mutex> guard(BmpLock());
  return detail::WriteFileThroughSink(
      path, 131072, [&](detail::FileSink& file) { return EncodeBmp(*image, rle, file); });
}

}  // namespace vlm::imaging
