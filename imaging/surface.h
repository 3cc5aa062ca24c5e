// The small bitmap, device and palette of the library's own that the drawing and import
// functions work with: a 32-bit pixel surface with a clip rectangle. The preview wraps its
// pixels for painting (0xFFRRGGBB words, top row first), and tests read them directly.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/imaging.h"

namespace vlm::imaging {

struct PaletteEntry {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
  uint8_t flags;
};

// A logical palette: made by CreateImagePalette, handed back by DrawImage.
struct ImagePalette {
  uint16_t version = 0x300;
  std::vector<PaletteEntry> entries;
};

// Right and bottom exclusive, as a client rectangle.
struct ClipRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

// Stands for a bitmap as well as for a window's client area with its device context.
struct Surface {
  int32_t width = 0;
  int32_t height = 0;
  int deviceBits = 32;           // colour depth of the device it stands for: 1, 4, 8, 16, 24 or 32
  std::vector<uint32_t> pixels;  // 0xFFRRGGBB, top row first
  ClipRect clip{};               // drawing stays inside it (and inside the surface)
};

constexpr uint32_t SurfaceColour(uint8_t red, uint8_t green, uint8_t blue) {
  return 0xFF000000u | (uint32_t{red} << 16) | (uint32_t{green} << 8) | blue;
}

// A surface filled with one colour, clipped to itself.
Surface MakeSurface(int32_t width, int32_t height, int deviceBits = 32,
                    uint32_t fill = SurfaceColour(255, 255, 255));

// The bitmap's pixels as an image: 24 bits from a deep device, else indices into `palette`
// (the stock palette when null), each pixel taking its nearest entry. Returns 0,
// IMG_E_BITMAP (not a consistent surface), or an allocation code; on failure the descriptor is
// zeroed.
int ImageFromBitmap(const Surface* bitmap, const ImagePalette* palette, ImageDescriptor* image);
// The image's colour table as a logical palette; none for 24 bits. A table with no entries is
// given the grey ramp first. Returns 0 or IMG_E_RANGE (no image or no palette to fill).
int CreateImagePalette(ImageDescriptor* image, ImagePalette* palette);
// Draws the image from (sourceX, sourceY) of the whole image to (destinationX, destinationY) of
// the device, clipped; a low-colour device gets a reduced 8-bit copy (ditherMode 0: no
// dithering on 8-bit devices; 2 and every other case: error diffusion). The palette drawn with
// is handed back when `palette` is not null. Returns 0, IMG_E_MEMORY (no usable device) or a
// validation or reduction code.
int DrawImage(Surface* device, ImagePalette* palette, int32_t sourceX, int32_t sourceY,
              ImageDescriptor* image, int32_t destinationX, int32_t destinationY, int ditherMode);

}  // namespace vlm::imaging
