// The imaging library: images held in the layout of a device-independent bitmap (header,
// colour table, bottom-up pixel rows) and described by an ImageDescriptor, the operations on
// them and the image file writers and readers. Plain functions over descriptors; every function
// returns 0 or one of the negative codes below and never talks to the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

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

// Bit 0 of imageFlags.
constexpr uint32_t kImageFlagGrey = 1;

// Compression values of a device-independent bitmap header.
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiRle8 = 1;
constexpr uint32_t kBiRle4 = 2;
constexpr uint32_t kBiBitfields = 3;

// Kept for start-up order; images always live in ordinary heap memory, so there is no
// platform bitmap flag to set.
void InitImaging();

// One zero-filled block holds the 40-byte header, 2^bits colour-table entries (none for 16 and
// 24 bits) and the bottom-up pixel rows. 4 bits give an 8-bit image; tables get a grey ramp.
// Returns 0, IMG_E_RANGE (zero size), IMG_E_MEMORY, IMG_E_BPP. On failure the descriptor is
// zeroed.
int AllocImage(ImageDescriptor* image, uint32_t width, uint32_t height, int bitsPerPixel);
int AllocImageInMemory(ImageDescriptor* image, uint32_t width, uint32_t height, int bitsPerPixel);
// Releases the block and zeroes the descriptor; a zeroed descriptor is left alone.
void FreeImage(ImageDescriptor* image);
void ZeroDescriptor(ImageDescriptor* image);
// A second view of the same pixels; only one of the two may be freed.
void CopyDescriptor(const ImageDescriptor* source, ImageDescriptor* destination);
// Inclusive corners, counted from the top-left of the image.
ImageDescriptor* SetImageArea(ImageDescriptor* image, uint32_t startX, uint32_t startY,
                              uint32_t endX, uint32_t endY);
struct ImageRect {
  int32_t left;
  int32_t top;
  int32_t right;  // inclusive, as endX
  int32_t bottom;
};
void SetImageAreaFromRect(const ImageRect* rect, ImageDescriptor* image);
// Swaps reversed corners in place. Returns 0, IMG_E_BUFFER, IMG_E_RANGE, IMG_E_COMPRESSED_DIB,
// IMG_E_BPP (bits not in acceptedBits).
int ValidateImage(ImageDescriptor* image, std::initializer_list<int> acceptedBits);
// Copies the common size of the two working areas, top-left to top-left, and then the colour
// table; overlapping areas of one buffer copy correctly. 1, 8 and 24 bits, both the same.
int CopyImage(ImageDescriptor* source, ImageDescriptor* destination);
int CopyImagePixels(ImageDescriptor* source, ImageDescriptor* destination);
void CopyPalette(const ImageDescriptor* source, ImageDescriptor* destination);
// 1 when the colour table is the grey ramp of the image's depth (or a 16-bit image flagged grey).
int IsGreyPalette(const ImageDescriptor* image);
// Pixels never live in a platform bitmap here, so there is no second copy of the table to
// refresh: returns 0 for any image (IMG_E_RANGE for a null descriptor).
int UpdateDibColorTable(ImageDescriptor* image);
// Imports a packed DIB (header, colour table, pixels) of `size` bytes, as a scanner delivers it:
// 1, 4 (plain or RLE4), 8 (plain or RLE8), 16, 24 and 32 bits (plain or bit fields); top-down
// rows are accepted for the uncompressed forms. Nothing is read beyond `size`. Returns 0,
// IMG_E_RANGE (no header), IMG_E_BPP, IMG_E_COMPRESSION (malformed run-length data),
// IMG_E_READ (the block ends before the pixels its header announces), IMG_E_MEMORY.
int ImageFromPackedDib(const void* packedDib, size_t size, ImageDescriptor* image);
// As ImageFromPackedDib, for a block from std::malloc that the image takes over: a bottom-up
// 1, 8 or 24-bit bitmap laid out as AllocImage lays out its block becomes the image without a
// copy of its pixels, any other form is converted and the block freed. The image comes out the
// same either way; the block is the callee's in every case, failures included.
int AdoptPackedDib(void* block, size_t size, ImageDescriptor* image);

// Rotation: the angle is counter-clockwise in degrees; 0, 90, 180 and 270 move pixels exactly,
// other angles sample the nearest source pixel and leave destination pixels that map outside
// the source untouched. At 90 and 270 the destination area must be the source area turned, at
// 180 the same size (else IMG_E_RANGE). Overlapping memory is handled through a temporary copy.
int RotateImage(double angle, ImageDescriptor* source, ImageDescriptor* destination);
// Non-zero flag: +90 (left); zero: -90 (right).
int RotateImage90(int direction, ImageDescriptor* source, ImageDescriptor* destination);

// The bitmap, palette and device of the drawing functions are in imaging/surface.h.

// ---- Image operations ---------------------------------------------------------------------

// Nearest-pixel scaling of the source area onto the destination area.
int ResizeImage(ImageDescriptor* source, ImageDescriptor* destination);
// 8- or 24-bit source into an 8-bit destination with a grey ramp.
int ConvertToGrey(ImageDescriptor* source, ImageDescriptor* destination);
// Two-level image of the same depth (8 or 24 bits); threshold 0..255 else IMG_E_VALUE.
int ThresholdImage(int threshold, ImageDescriptor* source, ImageDescriptor* destination);
// Pixel at (x, y) of the whole image: a bit, an index or blue*65536 + green*256 + red.
int GetPixelValue(ImageDescriptor* image, uint32_t x, uint32_t y);
int InvertImage(ImageDescriptor* source, ImageDescriptor* destination);
int ExpandToRgb(ImageDescriptor* source, ImageDescriptor* destination);
// Mapping modes of ReduceColors.
enum ReduceMode : int {
  kReduceTree = 0,
  kReduceTreeDither = 1,
  kReduceNearest = 2,
  kReduceNearestDither = 3,
};
// Builds a palette of at most `colors` (2..256) colours from the 24-bit source area into the
// 8-bit destination's table and maps the area onto it. Serialised by a process-wide lock.
int ReduceColors(int colors, ImageDescriptor* source, ImageDescriptor* destination, int mode);

// ---- TIFF ---------------------------------------------------------------------------------

// Codes of the TIFF writer and reader beside the common ones.
enum TiffError : int {
  IMG_E_NOT_TIFF = -6,          // bad byte-order mark, version not 42, IFD out of reach
  IMG_E_PAGE_NOT_FOUND = -51,   // the requested page is not in the file
  IMG_E_TIFF_BIG_ENDIAN = -69,  // pages are only appended to little-endian files
};

// The compression parameter: an index in bits 0..3 and two options.
enum TiffCompression : int {
  kTiffNone = 0,          // 1
  kTiffLzw = 1,           // 5
  kTiffPackBits = 2,      // 32773
  kTiffCcittHuffman = 3,  // 2, modified Huffman
  kTiffGroup4 = 4,        // 4
  kTiffGroup3 = 5,        // 3, one-dimensional
  kTiffJpegOld = 6,       // 6, always one strip
  kTiffJpeg = 7,          // 7
  kTiffOneStrip = 0x10,   // the whole page as one strip
  kTiffLsbFirst = 0x20,   // 1-bit images: FillOrder 2
};

// Creates or replaces path with one page made of the image's working area (1, 8, 16 or 24
// bits). Returns 0, the validation codes, IMG_E_COMPRESSION, IMG_E_CREATE, IMG_E_WRITE,
// IMG_E_MEMORY. A file that could not be written completely is deleted.
int SaveTiff(const char* path, ImageDescriptor* image, int compression);
// Appends one page (created as a one-page multi-page file when path does not exist) and writes
// the new page total into every page. Also IMG_E_NOT_TIFF, IMG_E_TIFF_BIG_ENDIAN, IMG_E_READ;
// when appending fails the file gets its earlier content back.
int SaveTiffPage(const char* path, ImageDescriptor* image, int compression, int pageNumber);
// Reads the first page into the already allocated image, from the top-left of its working area;
// the image's depth must match the file's (IMG_E_BPP). A page whose Orientation says it is
// stored turned or mirrored comes out as shown (orientations 5 to 8 swap width and height).
// Returns 0, IMG_E_OPEN_READ, IMG_E_NOT_TIFF, IMG_E_COMPRESSION (a compression, layout or
// sample format other than unsigned integers that is not read), IMG_E_BPP,
// IMG_E_TOO_LARGE (beyond the reader's pixel cap), IMG_E_READ (data ends or is damaged; the
// rows decoded so far stay in the image), IMG_E_MEMORY.
int LoadTiff(const char* path, ImageDescriptor* image);
// As LoadTiff for the page at position pageIndex (0 first) of the chain; IMG_E_PAGE_NOT_FOUND.
int LoadTiffPage(const char* path, ImageDescriptor* image, int pageIndex);
// Number of pages in the file, or a negative code.
int CountTiffPages(const char* path);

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
  int components;   // 1 grey, 3 colour, 4 CMYK
  int progressive;  // 1 for a progressive file
  int densityUnit;  // 0, 1 (dots per inch) or 2 (dots per centimetre)
  int xDensity;
  int yDensity;
};
// 0, -4, -43.
int GetJpegInfo(const char* path, JpegInfo* info);

// ---- PNG and GIF --------------------------------------------------------------------------

enum PngError : int {
  IMG_E_PNG_COMBINATION = -63,  // bit depth and colour type do not form a valid PNG pair
  IMG_E_PNG_COMPRESSOR = -64,   // the compressor reported an error
};

// SavePng options: bit 0 Adam7 interlacing; bits 1..3 the row filter of 8-bit grey and 24-bit
// images: 0 adaptive, 2 None, 4 Sub, 6 Up, 8 Average, 10 Paeth. Values outside 0..11 and all
// palette images use None. The application passes 0.
constexpr int kPngInterlace = 1;
constexpr int kPngFilterAdaptive = 0;
constexpr int kPngFilterNone = 2;
constexpr int kPngFilterSub = 4;
constexpr int kPngFilterUp = 6;
constexpr int kPngFilterAverage = 8;
constexpr int kPngFilterPaeth = 10;

// Writes the working area: 1-bit and 8-bit colour images as palette images, 8-bit grey-ramp
// images as grey, 24-bit as truecolour, always at 11812 pixels per metre. The file appears
// only when complete; an older file of that name survives a failure. Returns 0, the codes of
// ValidateImage, IMG_E_VALUE (a palette image without colour table), IMG_E_CREATE,
// IMG_E_WRITE, IMG_E_MEMORY, IMG_E_PNG_COMBINATION, IMG_E_PNG_COMPRESSOR.
int SavePng(const char* path, ImageDescriptor* image, int options);
// Writes a GIF87a file of the working area of a 1-bit or 8-bit image with its colour table as
// the global table. Returns 0, the codes of ValidateImage, IMG_E_BPP (24-bit), IMG_E_RANGE
// (more colours than the depth indexes), IMG_E_TOO_LARGE, IMG_E_VALUE (no colour table),
// IMG_E_CREATE, IMG_E_WRITE, IMG_E_MEMORY.
int SaveGif(const char* path, ImageDescriptor* image);

// ---- BMP, PCX, TGA and EPS ----------------------------------------------------------------

// Each writes the working area to a file that appears only when complete; an older file of
// that name survives a failure. Besides the codes of ValidateImage they return IMG_E_CREATE,
// IMG_E_WRITE and IMG_E_MEMORY.
//
// 1, 8 or 24 bits, rows bottom-up; rleOption 1 stores 8-bit images as RLE8 (IMG_E_COMPRESSION
// for other depths or options other than 0 and 1). IMG_E_VALUE for a 1- or 8-bit image without
// colour table.
int SaveBmp(const char* path, ImageDescriptor* image, int rleOption);
// 1 or 8 bits (IMG_E_BPP for 24), run-length coded, with the 256-colour palette block behind
// the rows of 8-bit images. IMG_E_TOO_LARGE beyond 65535 pixels.
int SavePcx(const char* path, ImageDescriptor* image);
// 24 bits only (IMG_E_BPP otherwise); rleOption 1 run-length coded, 0 raw. IMG_E_TOO_LARGE
// beyond 65535 pixels.
int SaveTga(const char* path, ImageDescriptor* image, int rleOption);
// 8 or 24 bits (IMG_E_BPP for 1): grey-ramp images as grey, others as RGB, in hexadecimal.
// IMG_E_VALUE for an 8-bit colour image without colour table.
int SaveEps(const char* path, ImageDescriptor* image);

// ---- Printing -----------------------------------------------------------------------------

// Starting, drawing into or completing the print job failed.
constexpr int IMG_E_PRINT_JOB = -18;
// Cancelled by the progress callback during banded printing.
constexpr int IMG_E_PRINT_CANCELLED = -15;

// A rectangle in device pixels: left and top, width and height.
struct DeviceRect {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
};

// How pixels are merged when an image is stretched onto a device: black-on-white keeps a black
// pixel wherever black ones merge (thin lines of 1-bit pages survive a reduction), colour-on-
// colour keeps one of the merged pixels.
enum class StretchMode { BlackOnWhite, ColorOnColor };

// What PrintImage draws on: a printer (platform/printer/) or a recorder in tests. Coordinates
// are device pixels counted from the top-left of the printable area. Every job call returns
// false when it failed.
class PrintDevice {
 public:
  virtual ~PrintDevice() = default;
  // Pixels per inch.
  virtual int HorizontalResolution() const = 0;
  virtual int VerticalResolution() const = 0;
  // The printable area in device pixels.
  virtual int PrintableWidth() const = 0;
  virtual int PrintableHeight() const = 0;

  virtual bool StartDocument(const std::string& name) = 0;
  virtual bool StartPage() = 0;
  // Draws the working area of the image into the rectangle. `jpeg`, when given, is the image's
  // working area as a JPEG file, which a device may use as it stands instead of the pixels.
  virtual bool DrawImage(const ImageDescriptor& image, const DeviceRect& rect, StretchMode mode,
                         const std::vector<uint8_t>* jpeg) = 0;
  virtual bool EndPage() = 0;
  virtual bool EndDocument() = 0;
  virtual void AbortDocument() = 0;
};

// Called with a progress count (0 to 10) while a job runs; non-zero cancels the job.
using PrintProgressCallback = std::function<int(int progress)>;

// The rectangle (left, top, right, bottom, inclusive, in thousandths of an inch) in device pixels
// at the given resolution.
DeviceRect DeviceRectFromThousandths(const ImageRect& rect, int dpiX, int dpiY);

// Prints the working area of a 1-, 8- or 24-bit image as one job named after `windowTitle` (at
// most 79 characters), stretched into `rect` (thousandths of an inch, inclusive). 1-bit images
// are reduced or enlarged to the device rectangle here, black winning where pixels merge; others
// go to the device as they are. Halftone mode 0 is the only one built. One job at a time per
// process. Returns 0 (also when the callback cancelled the job, which is then aborted), the
// validation codes, -1 (the rectangle is empty, below `minimumSize` or beyond the printable area:
// no job is started), IMG_E_PRINT_JOB (the job could not be started, drawn or completed),
// IMG_E_MEMORY, IMG_E_VALUE (a halftone mode other than 0).
int PrintImage(const std::string& windowTitle, PrintDevice* device, int halftoneMode,
               ImageDescriptor* image, const ImageRect& rect, int minimumSize,
               const PrintProgressCallback& callback, const std::vector<uint8_t>* jpeg = nullptr);

// Scales the source's working area onto the destination's (1-bit images, both the same depth):
// black-on-white, so that a destination pixel is black when any source pixel it covers is.
int StretchBlackOnWhite(ImageDescriptor* source, ImageDescriptor* destination);

}  // namespace vlm::imaging
