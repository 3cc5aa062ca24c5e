// Import from and drawing onto the library's own pixel surface.
#include "imaging/surface.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "imaging/image_rows.h"

namespace vlm::imaging {

using namespace detail;

namespace {

// A surface is usable only with a positive size and exactly width * height pixel words, so row y
// can be taken as pixels[y * width] without further checks.
bool IsConsistent(const Surface* surface) {
  return surface != nullptr && surface->width > 0 && surface->height > 0 &&
         surface->pixels.size() ==
             static_cast<size_t>(surface->width) * static_cast<size_t>(surface->height);
}

// The default palette of a palette device: the 20 reserved colours. A two-colour bitmap gets
// black and white from its two ends.
ImagePalette StockPalette(int bits) {
  static constexpr PaletteEntry kReserved[20] = {
      {0, 0, 0, 0},       {128, 0, 0, 0},     {0, 128, 0, 0},     {128, 128, 0, 0},
      {0, 0, 128, 0},     {128, 0, 128, 0},   {0, 128, 128, 0},   {192, 192, 192, 0},
      {192, 220, 192, 0}, {166, 202, 240, 0}, {255, 251, 240, 0}, {160, 160, 164, 0},
      {128, 128, 128, 0}, {255, 0, 0, 0},     {0, 255, 0, 0},     {255, 255, 0, 0},
      {0, 0, 255, 0},     {255, 0, 255, 0},   {0, 255, 255, 0},   {255, 255, 255, 0},
  };
  // A two-colour table gets the first and last reserved entries, so index 0 is black and 1 is
  // white; every deeper table gets all 20, and ImageFromBitmap keeps only as many as the image
  // holds, e.g. 16 for 4 bits.
  ImagePalette palette;
  if (bits == 1) {
    palette.entries = {kReserved[0], kReserved[19]};
  } else {
    palette.entries.assign(std::begin(kReserved), std::end(kReserved));
  }
  return palette;
}

// Squared distance over red, green and blue, searching the first `count` entries. Because the
// comparison is strict, ties keep the earliest entry, and a count of 0 returns 0.
int NearestEntry(const ImagePalette& palette, size_t count, uint32_t pixel) {
  const int red = (pixel >> 16) & 0xFF;
  const int green = (pixel >> 8) & 0xFF;
  const int blue = pixel & 0xFF;
  int best = 0;
  int bestDistance = std::numeric_limits<int>::max();
  for (size_t i = 0; i < count; ++i) {
    const PaletteEntry& e = palette.entries[i];
    const int dr = e.red - red;
    const int dg = e.green - green;
    const int db = e.blue - blue;
    const int distance = dr * dr + dg * dg + db * db;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = static_cast<int>(i);
    }
  }
  return best;
}

}  // namespace

Surface MakeSurface(int32_t width, int32_t height, int deviceBits, uint32_t fill) {
  Surface surface;
  // Negative sizes become 0, which IsConsistent then rejects.
  surface.width = std::max(width, 0);
  surface.height = std::max(height, 0);
  surface.deviceBits = deviceBits;
  surface.pixels.assign(static_cast<size_t>(surface.width) * surface.height, fill);
  surface.clip = ClipRect{0, 0, surface.width, surface.height};
  return surface;
}

int ImageFromBitmap(const Surface* bitmap, const ImagePalette* palette, ImageDescriptor* image) {
  if (image == nullptr) {
    return IMG_E_RANGE;
  }
  ZeroDescriptor(image);
  if (!IsConsistent(bitmap)) {
    return IMG_E_BITMAP;
  }
  const int deviceBits = bitmap->deviceBits;
  // Depths round up to the next image depth: 1 stays 1, 2 to 4 become 4, 5 to 8 become 8, and 16
  // or 32 become 24.
  const int bits = deviceBits <= 1 ? 1 : deviceBits <= 4 ? 4 : deviceBits <= 8 ? 8 : 24;
  ImagePalette stock;
  if (bits <= 8 && (palette == nullptr || palette->entries.empty())) {
    stock = StockPalette(bits);
    palette = &stock;
  }
  int result = AllocImage(image, static_cast<uint32_t>(bitmap->width),
                          static_cast<uint32_t>(bitmap->height), bits);
  if (result != IMG_OK) {
    return result;
  }
  image->imageFlags = 0;
  const uint32_t width = static_cast<uint32_t>(bitmap->width);
  if (bits == 24) {
    for (uint32_t y = 0; y < static_cast<uint32_t>(bitmap->height); ++y) {
      const uint32_t* from = &bitmap->pixels[static_cast<size_t>(y) * width];
      uint8_t* to = Row(image, y);
      for (uint32_t x = 0; x < width; ++x) {
        // Each 0xFFRRGGBB word is stored as blue, green, red; the top byte is dropped.
        to[3 * x] = static_cast<uint8_t>(from[x]);
        to[3 * x + 1] = static_cast<uint8_t>(from[x] >> 8);
        to[3 * x + 2] = static_cast<uint8_t>(from[x] >> 16);
      }
    }
    return IMG_OK;
  }
  // The table takes at most 1 << bits entries, and the caller's palette can shorten it.
  // NearestEntry searches only these, so an index never exceeds the table.
  const size_t count = std::min<size_t>(size_t{1} << bits, palette->entries.size());
  for (size_t i = 0; i < count; ++i) {
    const PaletteEntry& e = palette->entries[i];
    uint8_t* entry = image->palette + 4 * i;
    entry[0] = e.blue;
    entry[1] = e.green;
    entry[2] = e.red;
    entry[3] = 0;
  }
  image->colorCount = static_cast<int32_t>(count);
  // Neighbouring pixels mostly repeat, so the last match is remembered.
  uint32_t lastPixel = 0;
  // -1 forces a lookup for the very first pixel, whatever lastPixel holds.
  int lastIndex = -1;
  for (uint32_t y = 0; y < static_cast<uint32_t>(bitmap->height); ++y) {
    const uint32_t* from = &bitmap->pixels[static_cast<size_t>(y) * width];
    uint8_t* to = Row(image, y);
    for (uint32_t x = 0; x < width; ++x) {
      // The top byte is masked off so that words differing only there still reuse the remembered
      // match.
      const uint32_t pixel = from[x] & 0xFFFFFF;
      if (lastIndex < 0 || pixel != lastPixel) {
        lastIndex = NearestEntry(*palette, count, pixel);
        lastPixel = pixel;
      }
      // One-bit rows are packed with the first pixel in the top bit. Only set bits are ORed in, so
      // index 0 leaves the bit as the row already holds it.
      if (bits == 1) {
        if (lastIndex != 0) {
          to[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
      } else {
        to[x] = static_cast<uint8_t>(lastIndex);
      }
    }
  }
  return IMG_OK;
}

int CreateImagePalette(ImageDescriptor* image, ImagePalette* palette) {
  if (image == nullptr || image->bitmapInfo == nullptr || palette == nullptr) {
    return IMG_E_RANGE;
  }
  palette->version = 0x300;
  palette->entries.clear();
  // A table with no entries is filled with the grey ramp before copying. A count that stays at 0
  // or below, or a missing table, gives an empty palette and still returns IMG_OK.
  if (image->colorCount == 0) {
    FillGreyRamp(image);
  }
  if (image->colorCount <= 0 || image->palette == nullptr) {
    return IMG_OK;
  }
  const uint32_t count = std::min(static_cast<uint32_t>(image->colorCount), TableCapacity(image));
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = image->palette + 4 * i;
    // Table quads are blue, green, red, reserved; the palette entry wants red first.
    palette->entries.push_back(PaletteEntry{entry[2], entry[1], entry[0], 0});
  }
  return IMG_OK;
}

namespace {

// An image that is freed on every path.
struct Scratch {
  ImageDescriptor image{};
  // The destructor frees the image on every early return in DrawImage; FreeImage is then expected
  // to cope with a descriptor that was never allocated.
  ~Scratch() { FreeImage(&image); }
};

}  // namespace

int DrawImage(Surface* device, ImagePalette* palette, int32_t sourceX, int32_t sourceY,
              ImageDescriptor* image, int32_t destinationX, int32_t destinationY, int ditherMode) {
  if (!IsConsistent(device)) {
    // Any inconsistent device, including a null one, is reported as a memory error.
    return IMG_E_MEMORY;
  }
  int result = ValidateImage(image, {1, 8, 24});
  if (result != IMG_OK) {
    return result;
  }
  const int64_t width = Width(image);
  const int64_t height = Height(image);
  // The visible part: from the source point to the image's end, inside clip and surface.
  const int64_t clipLeft = std::max<int64_t>(device->clip.left, 0);
  const int64_t clipTop = std::max<int64_t>(device->clip.top, 0);
  const int64_t clipRight = std::min<int64_t>(device->clip.right, device->width);
  const int64_t clipBottom = std::min<int64_t>(device->clip.bottom, device->height);
  int64_t left = std::max<int64_t>(destinationX, clipLeft);
  int64_t top = std::max<int64_t>(destinationY, clipTop);
  int64_t right = std::min<int64_t>(int64_t{destinationX} + (width - sourceX), clipRight);
  int64_t bottom = std::min<int64_t>(int64_t{destinationY} + (height - sourceY), clipBottom);
  // Source pixels before the image's start are not there to draw.
  left = std::max<int64_t>(left, int64_t{destinationX} - sourceX);
  top = std::max<int64_t>(top, int64_t{destinationY} - sourceY);
  const bool visible = left < right && top < bottom;

  ImageDescriptor* drawn = image;
  int64_t fromX = 0;  // image pixel drawn at (left, top)
  int64_t fromY = 0;
  if (visible) {
    fromX = sourceX + (left - destinationX);
    fromY = sourceY + (top - destinationY);
  }
  const int bits = Bits(image);
  // Reduction is needed for a 24-bit image on an 8-bit device, and for a deep image on a device of
  // 4 bits or fewer unless its table already holds 1 to 16 colours.
  const bool reduce =
      visible &&
      ((device->deviceBits == 8 && bits == 24) ||
       (device->deviceBits <= 4 && bits >= 8 && (image->colorCount < 1 || image->colorCount > 16)));
  Scratch reduced;
  Scratch expanded;
  if (reduce) {
    const uint32_t w = static_cast<uint32_t>(right - left);
    const uint32_t h = static_cast<uint32_t>(bottom - top);
    // Only the visible rectangle is copied and reduced, so the reduced image starts at (left, top)
    // of the device.
    ImageDescriptor part = *image;
    SetImageArea(&part, static_cast<uint32_t>(fromX), static_cast<uint32_t>(fromY),
                 static_cast<uint32_t>(fromX) + w - 1, static_cast<uint32_t>(fromY) + h - 1);
    // An 8-bit source is first expanded to 24 bits, and the reduction then works from that copy.
    if (bits == 8) {
      result = AllocImageInMemory(&expanded.image, w, h, 24);
      if (result == IMG_OK) {
        result = ExpandToRgb(&part, &expanded.image);
      }
      if (result != IMG_OK) {
        return result;
      }
      part = expanded.image;
    }
    result = AllocImageInMemory(&reduced.image, w, h, 8);
    if (result != IMG_OK) {
      return result;
    }
    const int colours =
        device->deviceBits == 8 ? 256 : std::max(2, 1 << std::max(device->deviceBits, 1));
    const int mode = device->deviceBits == 8 && ditherMode == 0 ? kReduceNearest
                     : ditherMode == 2                          ? kReduceNearestDither
                                                                : kReduceTreeDither;
    result = ReduceColors(colours, &part, &reduced.image, mode);
    if (result != IMG_OK) {
      return result;
    }
    drawn = &reduced.image;
    // The reduced copy begins at the visible corner, so it is read from its origin.
    fromX = 0;
    fromY = 0;
  }

  ImagePalette made;
  // The palette is made even when nothing is visible, so the caller still gets one back.
  result = CreateImagePalette(drawn, &made);
  if (result != IMG_OK) {
    return result;
  }
  if (visible) {
    const int drawnBits = Bits(drawn);
    std::array<uint32_t, 256> colours;
    // Indices beyond the palette draw black.
    colours.fill(SurfaceColour(0, 0, 0));
    for (size_t i = 0; i < made.entries.size() && i < colours.size(); ++i) {
      const PaletteEntry& e = made.entries[i];
      colours[i] = SurfaceColour(e.red, e.green, e.blue);
    }
    for (int64_t y = top; y < bottom; ++y) {
      const uint8_t* row = Row(drawn, static_cast<uint32_t>(fromY + (y - top)));
      uint32_t* to = &device->pixels[static_cast<size_t>(y) * device->width];
      for (int64_t x = left; x < right; ++x) {
        const size_t px = static_cast<size_t>(fromX + (x - left));
        switch (drawnBits) {
          case 1:
            // Bit 7 - px % 8 of byte px / 8: the first pixel of each byte is its top bit.
            to[x] = colours[(row[px / 8] >> (7 - px % 8)) & 1];
            break;
          case 8:
            to[x] = colours[row[px]];
            break;
          default:
            // 24-bit rows hold blue, green, red.
            to[x] = SurfaceColour(row[3 * px + 2], row[3 * px + 1], row[3 * px]);
            break;
        }
      }
    }
  }
  if (palette != nullptr) {
    *palette = std::move(made);
  }
  return IMG_OK;
}

}  // namespace vlm::imaging
