// The imaging library: images held in the layout of a device-independent bitmap (header,
// colour table, bottom-up pixel rows) and described by an ImageDescriptor, the operations on
// them and the image file writers and readers. Plain functions over descriptors; every function
// returns 0 or one of the negative codes below and never talks to the user.
#pragma once

#include <cstdint>

namespace vlm::imaging {

// Error codes keep their numbers: the application shows them to the user.
enum ImagingError : int {
  IMG_OK = 0,
  IMG_E_RANGE = -1,
  IMG_E_WRITE = -3,
  IMG_E_OPEN_READ = -4,
  IMG_E_VALUE = -5,
  IMG_E_COMPRESSION = -9,
  IMG_E_CREATE = -10,
  IMG_E_COMPRESSED_DIB = -12,
  IMG_E_MEMORY = -14,
  IMG_E_BPP = -26,
  IMG_E_BUFFER = -42,
  IMG_E_READ = -62,
  IMG_E_BITMAP = -68,
  IMG_E_TOO_LARGE = -73,
  // Format-specific codes are added beside their format's section below.
};

// A short English text for a code, for logs and messages ("unknown imaging error" otherwise).
const char* ImagingErrorText(int code);

#pragma pack(push, 1)
struct BitmapInfoHeader {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(BitmapInfoHeader) == 40);

struct ImageDescriptor {
  uint8_t* buffer;  // bottom pixel row
  uint32_t startX;  // working area, inclusive, rows counted from the top
  uint32_t startY;
  uint32_t endX;
  uint32_t endY;
  uint32_t bytesPerRow;
  uint8_t* palette;  // colour-table entries of 4 bytes: blue, green, red, 0
  int32_t colorCount;
  uint32_t imageFlags;  // bit 0: the colour table is a grey ramp
  BitmapInfoHeader* bitmapInfo;
  void* dibSection;  // owner of the pixels when they are not in the block behind the header
};

// ---- Descriptor and buffers ---------------------------------------------------------------



// ---- Image operations ---------------------------------------------------------------------



// ---- TIFF ---------------------------------------------------------------------------------



// ---- JPEG ---------------------------------------------------------------------------------



// ---- PNG and GIF --------------------------------------------------------------------------



// ---- BMP, PCX, TGA and EPS ----------------------------------------------------------------



}  // namespace vlm::imaging
