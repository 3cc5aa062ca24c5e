/*
 * Packs integers into bytes and collects encoded output either in memory or in a file that is
 * written under a temporary name and renamed over its target. FileSink fills a fixed buffer in
 * Write and drains it in Flush. Any failed write sets a flag that stays set. Open must succeed
 * before Write, and Commit or Discard ends the file. Area maps rows counted from the top of an
 * area onto image rows that are stored bottom-up, and ColourTable turns four-byte palette entries
 * into Rgb.
 */
#include "imaging/writer_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vlm::imaging::detail {

// Low byte first: 0x1234 gives 0x34 then 0x12, and bits above 16 are dropped.
bool ByteSink::PutLe16(uint32_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return Write(b, 2);
}

bool ByteSink::PutLe32(uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return Write(b, 4);
}

// High byte first: 0x01020304 gives 01 02 03 04.
bool ByteSink::PutBe32(uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return Write(b, 4);
}

bool MemorySink::Write(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Never returns false; running out of memory surfaces as std::bad_alloc from insert.
  bytes.insert(bytes.end(), p, p + size);
  return true;
}

FileSink::FileSink(size_t bufferSize) : buffer_(bufferSize) {}

FileSink::~FileSink() {
  Discard();
}

int FileSink::Open(const char* path) {
  // Rejects an empty path and a second Open on a sink that already holds a file.
  if (path == nullptr || *path == '\0' || fd_ >= 0) {
    return IMG_E_CREATE;
  }
  path_ = path;
  // Replacing keeps what writing into the old file would have kept: a link still leads to the
  // file it names, a folder or a file we may not write stays as it is, the mode stays.
  struct stat existing {};
  const bool exists = stat(path, &existing) == 0;
  if (exists) {
    if (!S_ISREG(existing.st_mode) || access(path, W_OK) != 0) {
      return IMG_E_CREATE;
    }
    // With links resolved, the temporary file and the rename land beside the real file.
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) {
      return IMG_E_CREATE;
    }
    path_ = resolved;
    std::free(resolved);
  }
  const size_t slash = path_.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (name.empty()) {
    return IMG_E_CREATE;
  }
  // Shared by all sinks, so with the process id each name differs, e.g. "/out/a.bmp" becomes
  // "/out/.a.bmp.<pid>-<n>.part".
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath_ = folder + "." + name + "." + std::to_string(getpid()) + "-" +
                std::to_string(counter.fetch_add(1)) + ".part";
    // 0666 so that a new file gets the permissions of a directly created one.
    fd_ = open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      if (exists) {
        fchmod(fd_, existing.st_mode & 07777);
      }
      return IMG_OK;
    }
    // Only a name clash is retried, up to 100 times; any other error, such as a missing folder,
    // fails at once.
    if (errno != EEXIST) {
      break;
    }
  }
  tempPath_.clear();
  return IMG_E_CREATE;
}

bool FileSink::Flush() {
  size_t done = 0;
  // Partial writes go round for the rest and EINTR retries; a zero or negative result marks the
  // sink failed.
  while (!failed_ && done < used_) {
    const ssize_t n = write(fd_, buffer_.data() + done, used_ - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      failed_ = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  used_ = 0;
  return !failed_;
}

bool FileSink::Write(const void* data, size_t size) {
  if (fd_ < 0 || failed_) {
    failed_ = true;
    return false;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // The buffer is flushed only when full, so a write that exactly fills it stays buffered until
    // the next Write or Commit.
    if (used_ == buffer_.size() && !Flush()) {
      return false;
    }
    const size_t n = std::min(size, buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, p, n);
    used_ += n;
    p += n;
    size -= n;
  }
  return true;
}

int FileSink::Commit() {
  if (fd_ < 0) {
    return IMG_E_WRITE;
  }
  bool ok = Flush();
  // Closes even after a failed flush so the descriptor is released, and an error from close also
  // fails the save.
  ok = close(fd_) == 0 && ok;
  fd_ = -1;
  // On any failure the temporary file is removed and an existing target keeps its old contents.
  if (!ok || std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    failed_ = true;
    Discard();
    return IMG_E_WRITE;
  }
  // Keeps the destructor's Discard from unlinking a file of that name.
  tempPath_.clear();
  return IMG_OK;
}

void FileSink::Discard() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!tempPath_.empty()) {
    unlink(tempPath_.c_str());
    tempPath_.clear();
  }
}

// End coordinates are inclusive: startX 10 and endX 19 give width 10.
Area::Area(const ImageDescriptor& img)
    : image(&img),
      left(img.startX),
      top(img.startY),
      width(img.endX - img.startX + 1),
      height(img.endY - img.startY + 1),
      imageHeight(static_cast<uint32_t>(img.bitmapInfo->biHeight)),
      bits(img.bitmapInfo->biBitCount) {}

std::vector<Rgb> ColourTable(const ImageDescriptor& image, uint32_t entries) {
  std::vector<Rgb> table(entries, Rgb{0, 0, 0});
  if (!HasColourTable(image)) {
    return table;
  }
  // Asking for 256 entries from a 16-colour palette leaves 240 of them black.
  const uint32_t n = std::min<uint32_t>(entries, static_cast<uint32_t>(image.colorCount));
  for (uint32_t i = 0; i < n; ++i) {
    // Four bytes per entry, blue first; the fourth byte is ignored.
    const uint8_t* e = image.palette + 4 * i;
    table[i] = Rgb{e[2], e[1], e[0]};
  }
  return table;
}

bool HasColourTable(const ImageDescriptor& image) {
  return image.palette != nullptr && image.colorCount > 0;
}

}  // namespace vlm::imaging::detail
