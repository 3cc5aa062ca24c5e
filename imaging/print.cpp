/*
 * Prints one image as a one-page job on a PrintDevice, with one job in the process at a time. The
 * target rectangle, given in thousandths of an inch, is turned into device pixels and must fit in
 * the printable area. A 1-bit image whose size differs from the target is first redrawn at the
 * target size by StretchBlackOnWhite, where a pixel is black when any source pixel it covers is
 * black. The progress callback is asked once before drawing, and a cancel, like most failures
 * after StartDocument, ends in AbortDocument.
 */
#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "imaging/image_rows.h"
#include "imaging/imaging.h"

namespace vlm::imaging {

namespace {

using detail::AreaHeight;
using detail::AreaWidth;
using detail::Bits;
using detail::Row;

// Serialises printing across the process: a job is a sequence of device calls that must not
// interleave with another one.
std::mutex& PrintLock() {
  static std::mutex lock;
  return lock;
}

// The colour-table index that is black: the darker of the two entries (index 0 without a table).
int BlackIndex(const ImageDescriptor* image) {
  // Without a palette or with fewer than two entries, index 0 counts as black.
  if (image->palette == nullptr || image->colorCount < 2) {
    return 0;
  }
  // Palette entries are four bytes; the weights 114, 587 and 299 go to the entry's first, second
  // and third bytes, and a tie keeps index 0.
  const auto luminance = [&](int i) {
    const uint8_t* e = image->palette + 4 * i;
    return 114 * e[0] + 587 * e[1] + 299 * e[2];
  };
  return luminance(1) < luminance(0) ? 1 : 0;
}

int Bit(const uint8_t* row, uint32_t x) {
  // Bits are most significant first: x = 9 is bit 6 of byte 1.
  return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

// The job's state between the device calls: the callback and its progress count.
class AbortProcedure {
 public:
  // The callback is held by reference and must outlive this object.
  explicit AbortProcedure(const PrintProgressCallback& callback) : callback_(callback) {}

  // False once the callback asked to cancel.
  bool Continue() {
    if (!cancelled_ && callback_) {
      if (callback_(progress_) != 0) {
        cancelled_ = true;
      }
      // The callback first sees 0, then one more each call, capped at 10.
      progress_ = std::min(progress_ + 1, 10);
    }
    return !cancelled_;
  }
  bool cancelled() const { return cancelled_; }

 private:
  const PrintProgressCallback& callback_;
  int progress_ = 0;
  bool cancelled_ = false;
};

// Frees the owned image on every return path of PrintImage.
class ImageOwner {
 public:
  ImageOwner() { ZeroDescriptor(&image); }
  ~ImageOwner() { FreeImage(&image); }
  ImageOwner(const ImageOwner&) = delete;
  ImageOwner& operator=(const ImageOwner&) = delete;
  ImageDescriptor image;
};

}  // namespace

// The right and bottom edges are inclusive: left 500, right 1499 at 300 dpi give x 150 and width
// 1000 * 300 / 1000 = 300.
DeviceRect DeviceRectFromThousandths(const ImageRect& rect, int dpiX, int dpiY) {
  // 64-bit products: a page of a few hundred inches at 2400 dpi overflows 32 bits.
  const auto scale = [](int64_t value, int dpi) {
    return static_cast<int32_t>(value * dpi / 1000);
  };
  return DeviceRect{scale(rect.left, dpiX), scale(rect.top, dpiY),
                    scale(int64_t{rect.right} - rect.left + 1, dpiX),
                    scale(int64_t{rect.bottom} - rect.top + 1, dpiY)};
}

int StretchBlackOnWhite(ImageDescriptor* source, ImageDescriptor* destination) {
  int result = ValidateImage(source, {1});
  if (result != IMG_OK) {
    return result;
  }
  result = ValidateImage(destination, {1});
  if (result != IMG_OK) {
    return result;
  }
  const uint32_t sourceWidth = AreaWidth(source);
  const uint32_t sourceHeight = AreaHeight(source);
  const uint32_t width = AreaWidth(destination);
  const uint32_t height = AreaHeight(destination);
  const int black = BlackIndex(source);
  const int destinationBlack = BlackIndex(destination);
  std::vector<uint8_t> blackInRows;
  std::vector<uint32_t> blackBefore;
  try {
    blackInRows.resize(sourceWidth);
    blackBefore.resize(sourceWidth + 1);
  } catch (const std::bad_alloc&) {
    return IMG_E_MEMORY;
  }
  for (uint32_t y = 0; y < height; ++y) {
    // The source rows and columns a destination pixel covers; at least one when enlarging.
    const uint32_t firstRow = static_cast<uint32_t>(uint64_t{y} * sourceHeight / height);
    const uint32_t endRow =
        std::max(firstRow + 1, static_cast<uint32_t>(uint64_t{y + 1} * sourceHeight / height));
    std::fill(blackInRows.begin(), blackInRows.end(), 0);
    for (uint32_t sy = firstRow; sy < endRow; ++sy) {
      const uint8_t* row = Row(source, source->startY + sy);
      for (uint32_t x = 0; x < sourceWidth; ++x) {
        // ORs the covered rows, so a column is black when any of them is black there.
        blackInRows[x] |= Bit(row, source->startX + x) == black ? 1 : 0;
      }
    }
    for (uint32_t x = 0; x < sourceWidth; ++x) {
      // A running count with blackBefore[0] staying 0, so any column range is tested with one
      // subtraction.
      blackBefore[x + 1] = blackBefore[x] + blackInRows[x];
    }
    uint8_t* out = Row(destination, destination->startY + y);
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t firstColumn = static_cast<uint32_t>(uint64_t{x} * sourceWidth / width);
      const uint32_t endColumn =
          std::max(firstColumn + 1, static_cast<uint32_t>(uint64_t{x + 1} * sourceWidth / width));
      const bool isBlack = blackBefore[endColumn] != blackBefore[firstColumn];
      const int value = isBlack ? destinationBlack : 1 - destinationBlack;
      const uint32_t dx = destination->startX + x;
      const uint8_t mask = static_cast<uint8_t>(0x80 >> (dx & 7));
      // Sets or clears the one bit and leaves the other seven pixels of the byte as they were.
      out[dx >> 3] = static_cast<uint8_t>(value ? (out[dx >> 3] | mask) : (out[dx >> 3] & ~mask));
    }
  }
  return IMG_OK;
}

int PrintImage(const std::string& windowTitle, PrintDevice* device, int halftoneMode,
               ImageDescriptor* image, const ImageRect& rect, int minimumSize,
               const PrintProgressCallback& callback, const std::vector<uint8_t>* jpeg) {
  int result = ValidateImage(image, {1, 8, 24});
  if (result != IMG_OK) {
    return result;
  }
  if (device == nullptr) {
    return IMG_E_RANGE;
  }
  if (halftoneMode != 0) {
    return IMG_E_VALUE;
  }
  std::lock_guard<std::mutex> lock(PrintLock());

  const DeviceRect target =
      DeviceRectFromThousandths(rect, device->HorizontalResolution(), device->VerticalResolution());
  // The 64-bit sums keep x + width from overflowing before the comparison.
  if (target.width <= 0 || target.height <= 0 || target.width < minimumSize ||
      target.height < minimumSize || target.x < 0 || target.y < 0 ||
      int64_t{target.x} + target.width > device->PrintableWidth() ||
      int64_t{target.y} + target.height > device->PrintableHeight()) {
    return IMG_E_RANGE;
  }

  // A 1-bit page reaches the device at the device's own size, merged black-on-white here: a
  // printer left to scale it would drop thin lines.
  const bool bilevel = Bits(image) == 1;
  const StretchMode mode = bilevel ? StretchMode::BlackOnWhite : StretchMode::ColorOnColor;
  ImageOwner stretched;
  ImageDescriptor* drawn = image;
  if (bilevel && (AreaWidth(image) != static_cast<uint32_t>(target.width) ||
                  AreaHeight(image) != static_cast<uint32_t>(target.height))) {
    result = AllocImage(&stretched.image, static_cast<uint32_t>(target.width),
                        static_cast<uint32_t>(target.height), 1);
    if (result != IMG_OK) {
      return result;
    }
    // The copied palette lets BlackIndex of the new image pick the same colour as black.
    CopyPalette(image, &stretched.image);
    // Dots per inch to pixels per metre: 300 / 0.0254 = 11811.02, rounded to 11811.
    stretched.image.bitmapInfo->biXPelsPerMeter =
        static_cast<int32_t>(device->HorizontalResolution() / 0.0254 + 0.5);
    stretched.image.bitmapInfo->biYPelsPerMeter =
        static_cast<int32_t>(device->VerticalResolution() / 0.0254 + 0.5);
    result = StretchBlackOnWhite(image, &stretched.image);
    if (result != IMG_OK) {
      return result;
    }
    drawn = &stretched.image;
    // The JPEG data no longer matches the stretched pixels, so it is not passed on.
    jpeg = nullptr;
  }

  AbortProcedure abort(callback);
  const std::string name = windowTitle.substr(0, 79);
  if (!device->StartDocument(name)) {
    return IMG_E_PRINT_JOB;
  }
  if (!device->StartPage()) {
    device->AbortDocument();
    return IMG_E_PRINT_JOB;
  }
  // If the callback cancels, DrawImage is skipped and the check below aborts the document.
  if (abort.Continue() && !device->DrawImage(*drawn, target, mode, jpeg)) {
    device->AbortDocument();
    return IMG_E_PRINT_JOB;
  }
  if (abort.cancelled()) {
    device->AbortDocument();
    return IMG_E_PRINT_CANCELLED;
  }
  if (!device->EndPage()) {
    device->AbortDocument();
    return IMG_E_PRINT_JOB;
  }
  if (!device->EndDocument()) {
    return IMG_E_PRINT_JOB;
  }
  return IMG_OK;
}

}  // namespace vlm::imaging
