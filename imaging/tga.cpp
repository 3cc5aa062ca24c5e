// TGA writer: 24-bit truecolour, raw or run-length coded, bottom row first, with the image ID
// field and the new-format footer.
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

constexpr char kImageId[] = "Ombrel Image";
constexpr char kSignature[] = "TRUEVISION-XFILE.";  // with its zero byte: 18 bytes

inline bool SamePixel(const uint8_t* a, const uint8_t* b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Packets of at most 128 pixels, kept within the row: runs of two and more equal pixels as run
// packets, everything else as raw packets.
void EncodeRow(const uint8_t* p, size_t pixels, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < pixels) {
    size_t run = 1;
    // Counts how many pixels starting at i equal pixel i, stopping at the row's end or at 128.
    while (i + run < pixels && run < 128 && SamePixel(p + 3 * (i + run), p + 3 * i)) {
      ++run;
    }
    if (run >= 2) {
      // A run packet's header is 0x80 | (count - 1), so a run of 128 gives 0xFF; it is followed by
      // one pixel.
      out.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
      out.insert(out.end(), p + 3 * i, p + 3 * i + 3);
      i += run;
      continue;
    }
    size_t j = i + 1;
    // The raw packet stops just before a pair of equal pixels so that the pair can start a run.
    // Example: A A B C C codes as 0x81 A, 0x00 B, 0x81 C.
    while (j < pixels && j - i < 128 &&
           !(j + 1 < pixels && SamePixel(p + 3 * j, p + 3 * (j + 1)))) {
      ++j;
    }
    out.push_back(static_cast<uint8_t>(j - i - 1));
    out.insert(out.end(), p + 3 * i, p + 3 * j);
    i = j;
  }
}

int EncodeTga(const ImageDescriptor& image, bool rle, ByteSink& sink) {
  const Area area(image);
  // Header bytes: 0 is the ID length (46), 2 the type (2 raw, 10 run-length truecolour), 12 to 15
  // width and height little-endian, 16 bits per pixel. Byte 17 stays 0, a bottom-left origin.
  uint8_t header[18 + 46] = {};
  header[0] = 46;
  header[2] = rle ? 10 : 2;
  header[12] = static_cast<uint8_t>(area.width);
  header[13] = static_cast<uint8_t>(area.width >> 8);
  header[14] = static_cast<uint8_t>(area.height);
  header[15] = static_cast<uint8_t>(area.height >> 8);
  header[16] = 24;
  // The ID is written without its zero byte; the rest of the 46-byte field stays zero.
  std::memcpy(header + 18, kImageId, sizeof kImageId - 1);
  sink.Write(header, sizeof header);

  const size_t rowBytes = 3 * static_cast<size_t>(area.width);
  std::vector<uint8_t> coded;
  for (uint32_t k = 0; k < area.height; ++k) {
    // A bottom-left origin needs the last row first; each row starts at the area's left pixel.
    const uint8_t* row = area.Row(area.height - 1 - k) + 3 * static_cast<size_t>(area.left);
    if (!rle) {
      sink.Write(row, rowBytes);
      continue;
    }
    coded.clear();
    EncodeRow(row, area.width, coded);
    sink.Write(coded.data(), coded.size());
  }

  uint8_t footer[26] = {};
  // The footer's extension and developer offsets stay zero, and the signature follows at byte 8.
  std::memcpy(footer + 8, kSignature, sizeof kSignature);
  return sink.Write(footer, sizeof footer) ? IMG_OK : IMG_E_WRITE;
}

std::mutex& TgaLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

int SaveTga(const char* path, ImageDescriptor* image, int rleOption) {
  int rc = ValidateImage(image, {8, 24});
  if (rc != IMG_OK) {
    return rc;
  }
  // 8-bit images pass validation but are refused here; only 24 bits are written.
  if (image->bitmapInfo->biBitCount != 24) {
    return IMG_E_BPP;
  }
  const Area area(*image);
  // Width and height must fit the header's 16-bit fields.
  if (area.width > 65535 || area.height > 65535) {
    return IMG_E_TOO_LARGE;
  }
  std::lock_guard<std::mutex> guard(TgaLock());
  return detail::WriteFileThroughSink(path, 131072, [&](detail::FileSink& file) {
    // Only rleOption 1 selects run-length coding; any other value writes raw rows.
    return EncodeTga(*image, rleOption == 1, file);
  });
}

}  // namespace vlm::imaging
