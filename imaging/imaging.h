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

// The file is not a JPEG file that the reader supports (more than four components, no scan
// before the end, arithmetic or lossless coding, damaged or truncated data, over the limits).
constexpr int IMG_E_JPEG_UNSUPPORTED = -43;

// Sets the density written into the next JPEG (unit 0 none, 1 dots per inch, 2 dots per
// centimetre). Only values in range are taken: unit 0..2, densities 1..65535. Every write puts
// the triple back to (unit 0, 1, 1).
void SetJpegDensity(int xDensity, int yDensity, int unit);

// Writes the working area of an 8- or 24-bit image as a JPEG file, quality 1..100.
// 0, -1, -3, -10, -12, -14, -26, -42, -73. A failed write leaves no file behind.
int SaveJpeg(const char* path, ImageDescriptor* image, int quality);

// The same JPEG data handed to a writer callback in pieces, for embedding without a file.
// The callback returns false when it could not take the bytes (the result is then -3).
using JpegWriteFunction = bool (*)(void* context, const uint8_t* data, uint32_t size);
int EncodeJpeg(ImageDescriptor* image, int quality, JpegWriteFunction write, void* context);

// Reads a JPEG file into the working area of an already allocated 8- or 24-bit image, clipped
// to the smaller of the two sizes. A grey file gives an 8-bit image the grey ramp; a colour
// file read into an 8-bit image gives its luminance. Density (units 1 and 2) goes into the
// header's pixels per metre. 0, -1, -4, -12, -14, -26, -42, -43; a failed read may leave part
// of the image decoded.
int LoadJpeg(const char* path, ImageDescriptor* image);
int LoadJpegFromMemory(const uint8_t* data, uint32_t size, ImageDescriptor* image);

// What a JPEG file holds, read from its headers, so that a caller can allocate to fit.
struct JpegInfo {
  uint32_t width;
  uint32_t height;
  int components;    // 1 grey, 3 colour, 4 CMYK
  int progressive;   // 1 for a progressive file
  int densityUnit;   // 0, 1 (dots per inch) or 2 (dots per centimetre)
  int xDensity;
  int yDensity;
};
// 0, -4, -43.
int GetJpegInfo(const char* path, JpegInfo* info);


// ---- PNG and GIF --------------------------------------------------------------------------



// ---- BMP, PCX, TGA and EPS ----------------------------------------------------------------



}  // namespace vlm::imaging
