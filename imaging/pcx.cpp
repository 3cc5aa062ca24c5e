// PCX writer: 1-bit and 8-bit images, one plane, run-length coded rows.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/writer_support.h"

namespace vlm::imaging {
namespace {

using detail::Area;
using detail::ByteSink;

// Runs of up to 63 equal bytes become a count byte 0xC0 + n and the value; a lone byte below
// 0xC0 stands for itself, a lone byte of 0xC0 and above needs a count of one, or a reader
// would take it for a count.
void EncodeRow(const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 63 && p[i + run] == p[i]) {
      ++run;
    }
    if (run > 1 || p[i] >= 0xC0) {
      out.push_back(static_cast<uint8_t>(0xC0 + run));
    }
    out.push_back(p[i]);
    i += run;
  }
}

int EncodePcx(const ImageDescriptor& image, ByteSink& sink) {
  const Area area(image);
  const bool hasTable = detail::HasColourTable(image);
  const size_t rowBytes = area.bits == 1 ? (area.width + 7) / 8 : area.width;
  const size_t lineBytes = rowBytes + (rowBytes % 2);

  uint8_t header[128] = {};
  header[0] = 10;
  header[1] = hasTable ? 5 : 3;
  header[2] = 1;
  header[3] = static_cast<uint8_t>(area.bits);
  const uint32_t window[4] = {image.startX, image.startY, image.endX, image.endY};
  for (int i = 0; i < 4; ++i) {
    header[4 + 2 * i] = static_cast<uint8_t>(window[i]);
    header[5 + 2 * i] = static_cast<uint8_t>(window[i] >> 8);
  }
  header[12] = 640 & 0xFF;
  header[13] = 640 >> 8;
  header[14] = 480 & 0xFF;
  header[15] = 480 >> 8;
  if (area.bits == 1 || image.colorCount <= 16) {
    const auto table = detail::ColourTable(image, 16);
    for (int i = 0; i < 16; ++i) {
      header[16 + 3 * i] = table[i].red;
      header[17 + 3 * i] = table[i].green;
      header[18 + 3 * i] = table[i].blue;
    }
  }
  header[65] = 1;
  header[66] = static_cast<uint8_t>(lineBytes);
  header[67] = static_cast<uint8_t>(lineBytes >> 8);
  header[68] = 1;
  sink.Write(header, sizeof header);

  std::vector<uint8_t> line(lineBytes, 0);
  std::vector<uint8_t> coded;
  coded.reserve(2 * lineBytes);
  for (uint32_t y = 0; y < area.height; ++y) {
    const uint8_t* row = area.Row(y);
    if (area.bits == 1) {
      detail::GatherBits(row, area.left, area.width, line.data());
    } else {
      std::memcpy(line.data(), row + area.left, area.width);
    }
    coded.clear();
    EncodeRow(line.data(), line.size(), coded);
    sink.Write(coded.data(), coded.size());
  }

  // Readers look for the colours of an 8-bit image only in this block, so every 8-bit image
  // with a colour table gets it, not only those of more than 16 colours.
  if (area.bits == 8 && hasTable) {
    sink.Put(12);
    for (const auto& c : detail::ColourTable(image, 256)) {
      const uint8_t rgb[3] = {c.red, c.green, c.blue};
      sink.Write(rgb, 3);
    }
  }
  return IMG_OK;
}

}  // namespace

int SavePcx(const char* path, ImageDescriptor* image) {
  int rc = ValidateImage(image, {1, 8, 24});
  if (rc != IMG_OK) {
    return rc;
  }
  if (image->bitmapInfo->biBitCount == 24) {
    return IMG_E_BPP;
  }
  const Area area(*image);
  if (area.width > 65535 || area.height > 65535) {
    return IMG_E_TOO_LARGE;
  }
  return detail::WriteFileThroughSink(
      path, 131072, [&](detail::FileSink& file) { return EncodePcx(*image, file); });
}

}  // namespace vlm::imaging
