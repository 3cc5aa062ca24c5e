// JPEG files: the file and memory adapters around the codec cores, the process-wide density
// and the lock that every JPEG read and write holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/jpeg_codec.h"

namespace vlm::imaging {
namespace {

// A function-local static gives one mutex for the whole process, built on first use.
// SetJpegDensity, SaveJpeg, EncodeJpeg, LoadJpeg and LoadJpegFromMemory hold it, so the pending
// density and the codec calls are never used by two threads at once.
std::mutex& JpegLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by JpegLock().
jpeg::Density& PendingDensity() {
  static jpeg::Density density;
  return density;
}

// Both encoders share this check. A null image gives IMG_E_RANGE. ValidateImage then accepts only
// 8- and 24-bit images. Last, each side of the inclusive working area must fit the 16 bits a frame
// header holds: startX 0 with endX 65535 gives 65536 columns and IMG_E_TOO_LARGE.
int CheckForWrite(ImageDescriptor* image) {
  if (image == nullptr) {
    return IMG_E_RANGE;
  }
  const int result = ValidateImage(image, {8, 24});
  if (result != IMG_OK) {
    return result;
  }
  if (image->endX - image->startX + 1 > 65535 || image->endY - image->startY + 1 > 65535) {
    return IMG_E_TOO_LARGE;
  }
  return IMG_OK;
}

class FileSink : public jpeg::ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  // write may take fewer bytes than asked, so the loop advances past what it took. EINTR retries,
  // and zero or any other error reports failure to the encoder.
  bool Write(const uint8_t* data, size_t size) override {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

class CallbackSink : public jpeg::ByteSink {
 public:
  CallbackSink(JpegWriteFunction write, void* context) : write_(write), context_(context) {}
  bool Write(const uint8_t* data, size_t size) override {
    // The size is narrowed to 32 bits for the callback, and the callback's answer is passed on as
    // is.
    return write_(context_, data, static_cast<uint32_t>(size));
  }

 private:
  JpegWriteFunction write_;
  void* context_;
};

// Runs one encode with the pending density and puts the density back to its default
// afterwards, whatever the outcome: it belongs to the page that was being written.
int EncodeLocked(const ImageDescriptor& image, int quality, jpeg::ByteSink& sink) {
  // The density is copied and reset before encoding, so a failed encode does not leave it for the
  // next one.
  const jpeg::Density density = PendingDensity();
  PendingDensity() = jpeg::Density{};
  return jpeg::Encode(image, quality, density, sink);
}

// Fills bytes with the whole file. A null path, a failed open or a non-regular file gives
// IMG_E_OPEN_READ, a file above 2^31-1 bytes gives IMG_E_JPEG_UNSUPPORTED, and a failed allocation
// gives IMG_E_MEMORY. A read error partway stops the loop and keeps what arrived.
int ReadWholeFile(const char* path, std::vector<uint8_t>& bytes) {
  if (path == nullptr) {
    return IMG_E_OPEN_READ;
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return IMG_E_OPEN_READ;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0x7FFFFFFF) {
    ::close(fd);
    return st.st_size > 0x7FFFFFFF ? IMG_E_JPEG_UNSUPPORTED : IMG_E_OPEN_READ;
  }
  try {
    // resize zero-fills the buffer. A bad_alloc is turned into a code because callers only take
    // codes.
    bytes.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return IMG_E_MEMORY;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // A file that shrank while being read is decoded as far as it goes.
  bytes.resize(done);
  return IMG_OK;
}

void StoreDensity(const jpeg::FrameInfo& info, ImageDescriptor* image) {
  // Unit 0 gives only an aspect ratio, so the header is left as it was. Per inch: 300 dpi gives
  // (3000000 + 127) / 254 = 11811 pixels per metre. Per centimetre: 118 gives 11800.
  if (!info.densityFound || image->bitmapInfo == nullptr) {
    return;
  }
  // Dots per inch and per centimetre become the header's pixels per metre.
  if (info.density.unit == 1) {
    image->bitmapInfo->biXPelsPerMeter = (info.density.x * 10000 + 127) / 254;
    image->bitmapInfo->biYPelsPerMeter = (info.density.y * 10000 + 127) / 254;
  } else if (info.density.unit == 2) {
    image->bitmapInfo->biXPelsPerMeter = info.density.x * 100;
    image->bitmapInfo->biYPelsPerMeter = info.density.y * 100;
  }
}

int DecodeLocked(const uint8_t* data, size_t size, ImageDescriptor* image) {
  jpeg::FrameInfo info;
  // The density is stored even when the decode fails, because the headers may have been read
  // before the damage.
  const int result = jpeg::Decode(data, size, image, &info);
  StoreDensity(info, image);
  return result;
}

}  // namespace

// A value out of range leaves its field as it was. Passing 0 for a density therefore keeps the
// current one. Units 0 to 2 follow JFIF: none, per inch, per centimetre.
void SetJpegDensity(int xDensity, int yDensity, int unit) {
  std::lock_guard<std::mutex> guard(JpegLock());
  jpeg::Density& density = PendingDensity();
  // A zero density is not a density; it would make the aspect ratio undefined for readers.
  if (xDensity >= 1 && xDensity <= 65535) {
    density.x = xDensity;
  }
  if (yDensity >= 1 && yDensity <= 65535) {
    density.y = yDensity;
  }
  if (unit >= 0 && unit <= 2) {
    density.unit = unit;
  }
}

// The image is checked before the lock is taken. The density is reset on every path, here by hand
// when the file cannot be created, so it never carries over to another page.
int SaveJpeg(const char* path, ImageDescriptor* image, int quality) {
  int result = CheckForWrite(image);
  if (result != IMG_OK) {
    return result;
  }
  std::lock_guard<std::mutex> guard(JpegLock());
  const int fd = path ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
  if (fd < 0) {
    PendingDensity() = jpeg::Density{};
    return IMG_E_CREATE;
  }
  FileSink sink(fd);
  result = EncodeLocked(*image, quality, sink);
  // A failed close counts only when the encode itself succeeded, so the first error is the one
  // reported.
  if (::close(fd) != 0 && result == IMG_OK) {
    result = IMG_E_WRITE;
  }
  // A failed save removes the partial file instead of leaving a truncated JPEG behind.
  if (result != IMG_OK) {
    ::unlink(path);
  }
  return result;
}

int EncodeJpeg(ImageDescriptor* image, int quality, JpegWriteFunction write, void* context) {
  if (write == nullptr) {
    return IMG_E_RANGE;
  }
  int result = CheckForWrite(image);
  if (result != IMG_OK) {
    return result;
  }
  std::lock_guard<std::mutex> guard(JpegLock());
  CallbackSink sink(write, context);
  return EncodeLocked(*image, quality, sink);
}

// The image is validated before the file is read, so a bad descriptor costs no I/O. The whole file
// is then read and decoded under the lock.
int LoadJpeg(const char* path, ImageDescriptor* image) {
  if (image == nullptr) {
    return IMG_E_RANGE;
  }
  int result = ValidateImage(image, {8, 24});
  if (result != IMG_OK) {
    return result;
  }
  std::lock_guard<std::mutex> guard(JpegLock());
  std::vector<uint8_t> bytes;
  result = ReadWholeFile(path, bytes);
  if (result != IMG_OK) {
    return result;
  }
  return DecodeLocked(bytes.data(), bytes.size(), image);
}

int LoadJpegFromMemory(const uint8_t* data, uint32_t size, ImageDescriptor* image) {
  // A null pointer is accepted here only with size 0; Decode then refuses the null data itself.
  if (image == nullptr || (data == nullptr && size != 0)) {
    return IMG_E_RANGE;
  }
  const int result = ValidateImage(image, {8, 24});
  if (result != IMG_OK) {
    return result;
  }
  std::lock_guard<std::mutex> guard(JpegLock());
  return DecodeLocked(data, size, image);
}

// No lock is taken: with a null image, Decode reads the headers only up to the first scan and
// touches neither an image nor the pending density. A file without density data reports unit 0 at
// 1:1.
int GetJpegInfo(const char* path, JpegInfo* info) {
  if (info == nullptr) {
    return IMG_E_RANGE;
  }
  std::vector<uint8_t> bytes;
  int result = ReadWholeFile(path, bytes);
  if (result != IMG_OK) {
    return result;
  }
  jpeg::FrameInfo frame;
  result = jpeg::Decode(bytes.data(), bytes.size(), nullptr, &frame);
  if (result != IMG_OK) {
    return result;
  }
  info->width = frame.width;
  info->height = frame.height;
  info->components = frame.components;
  info->progressive = frame.progressive ? 1 : 0;
  info->densityUnit = frame.densityFound ? frame.density.unit : 0;
  info->xDensity = frame.densityFound ? frame.density.x : 1;
  info->yDensity = frame.densityFound ? frame.density.y : 1;
  return IMG_OK;
}

}  // namespace vlm::imaging
