// Internal to the image file writers: where encoded bytes go, and how the rows of a working
// area are reached. Format cores write to a ByteSink; saving to a path is a thin adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "imaging/image_rows.h"
#include "imaging/imaging.h"

namespace vlm::imaging::detail {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // False once any write has taken fewer bytes than asked; the failure sticks, so a core may
  // write on and check once at the end.
  virtual bool Write(const void* data, size_t size) = 0;
  bool Put(uint8_t byte) { return Write(&byte, 1); }
  bool PutLe16(uint32_t value);
  bool PutLe32(uint32_t value);
  bool PutBe32(uint32_t value);
};

class MemorySink : public ByteSink {
 public:
  bool Write(const void* data, size_t size) override;
  std::vector<uint8_t> bytes;
};

// A file written under a hidden temporary name beside its target and renamed over the target
// only when complete: a failed save leaves no partial file, an older file of that name
// survives a failure, and a folder watcher never picks up a half-written file.
class FileSink : public ByteSink {
 public:
  explicit FileSink(size_t bufferSize = 131072);
  ~FileSink() override;  // discards the temporary file unless Commit succeeded
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  int Open(const char* path);  // IMG_OK or IMG_E_CREATE
  bool Write(const void* data, size_t size) override;
  bool Failed() const { return failed_; }
  // Flushes, closes and renames over the target: IMG_OK or IMG_E_WRITE.
  int Commit();

 private:
  bool Flush();
  void Discard();

  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  int fd_ = -1;
  bool failed_ = false;
  std::string path_;
  std::string tempPath_;
};

// Runs encode(FileSink&) into a temporary file beside path and puts it in place only when the
// whole file was written: the result of encode, IMG_E_CREATE, IMG_E_WRITE or IMG_E_MEMORY.
template <typename Encode>
int WriteFileThroughSink(const char* path, size_t bufferSize, Encode&& encode) {
  try {
    FileSink file(bufferSize);
    int rc = file.Open(path);
    if (rc != IMG_OK) {
      return rc;
    }
    rc = encode(file);
    if (rc == IMG_OK && file.Failed()) {
      rc = IMG_E_WRITE;
    }
    return rc == IMG_OK ? file.Commit() : rc;
  } catch (const std::bad_alloc&) {
    return IMG_E_MEMORY;
  }
}

// Width, height and rows of a validated image's working area.
struct Area {
  explicit Area(const ImageDescriptor& image);
  // Row y of the area, 0 at its top, from the first byte of the image row (not of the area).
  const uint8_t* Row(uint32_t y) const {
    return image->buffer + static_cast<size_t>(imageHeight - 1 - (top + y)) * image->bytesPerRow;
  }
  const ImageDescriptor* image;
  uint32_t left, top, width, height, imageHeight, bits;
};

// The first min(colorCount, limit) colour-table entries; entries without a colour stay black.
struct Rgb {
  uint8_t red, green, blue;
};
std::vector<Rgb> ColourTable(const ImageDescriptor& image, uint32_t entries);

bool HasColourTable(const ImageDescriptor& image);

}  // namespace vlm::imaging::detail
