// Feeds arbitrary bytes to the JPEG reader, into a grey and a colour image whose size the first
// byte picks, so that clipping in both directions is reached.
#include <cstddef>
#include <cstdint>

#include "imaging/imaging.h"

using namespace vlm::imaging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) {
    return 0;
  }
  const uint32_t side = size > 0 ? 1 + (data[0] & 63) : 16;
  for (int bits : {8, 24}) {
    ImageDescriptor image{};
    if (AllocImage(&image, side, side + 3, bits) != IMG_OK) {
      return 0;
    }
    LoadJpegFromMemory(data, static_cast<uint32_t>(size), &image);
    FreeImage(&image);
  }
  return 0;
}
