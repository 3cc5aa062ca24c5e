// Packed DIBs come from scanner drivers: any block must convert or fail cleanly, and a
// converted image must be fit for the operations that follow a scan.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "imaging/imaging.h"

using namespace vlm::imaging;

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Run-length data can legitimately describe a huge page in a few bytes; keep each run small.
  if (size >= sizeof(BitmapInfoHeader)) {
    BitmapInfoHeader header;
    std::memcpy(&header, data, sizeof header);
    int64_t width = header.biWidth < 0 ? -int64_t{header.biWidth} : header.biWidth;
    int64_t height = header.biHeight < 0 ? -int64_t{header.biHeight} : header.biHeight;
    if (width * height > (int64_t{1} << 18)) {
      return 0;
    }
  }
  ImageDescriptor image;
  std::memset(&image, 0xA5, sizeof image);
  int result = ImageFromPackedDib(data, size, &image);
  if (result != IMG_OK) {
    ImageDescriptor zero{};
    Check(std::memcmp(&image, &zero, sizeof image) == 0);
    return 0;
  }
  const int bits = image.bitmapInfo->biBitCount;
  Check(bits == 1 || bits == 8 || bits == 24);
  Check(image.colorCount >= 0 && image.colorCount <= (bits == 24 ? 0 : 1 << bits));
  const uint32_t width = static_cast<uint32_t>(image.bitmapInfo->biWidth);
  const uint32_t height = static_cast<uint32_t>(image.bitmapInfo->biHeight);
  // Wider or higher pages import but are beyond what the operations take.
  const bool withinLimits = width <= (bits == 1 ? 65535u : 32768u) && height <= 32768;
  Check(ValidateImage(&image, {1, 8, 24}) == (withinLimits ? IMG_OK : IMG_E_RANGE));
  // Touch every pixel through the operations a scanned page goes through.
  if (withinLimits && uint64_t{width} * height <= 4096) {
    ImageDescriptor turned{};
    if (AllocImage(&turned, height, width, bits) == IMG_OK) {
      Check(RotateImage90(1, &image, &turned) == IMG_OK);
      FreeImage(&turned);
    }
    if (bits != 1) {
      ImageDescriptor grey{};
      if (AllocImage(&grey, width, height, 8) == IMG_OK) {
        Check(ConvertToGrey(&image, &grey) == IMG_OK);
        FreeImage(&grey);
      }
    }
    Check(InvertImage(&image, &image) == IMG_OK);
  }
  FreeImage(&image);
  return 0;
}
