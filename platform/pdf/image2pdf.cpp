/*
 * Collects image paths into a page queue, checks each one as it is added, and at MakePDF loads
 * every queued page and streams it through a PdfWriter into a temporary file. That temporary file
 * is renamed over the output only when everything succeeded. AddImage first checks just the first
 * 65536 bytes of the file and reads the whole file only when that prefix was not enough. SetDPI
 * and SetResolution change only the page queued last, so they must follow its AddImage. Build
 * reuses one PageImage for all pages, and its writer reads already written bytes back from the
 * temporary file by flushing and then calling pread.
 */
#include "platform/pdf/image2pdf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <utility>

#include "platform/pdf/image_page.h"
#include "platform/pdf/page_image.h"

namespace vlm::pdf {
namespace {

// Numbers repeat across calls: AddImage reports an unreadable file as 1, like a bad argument, and
// Build reports output failures as 2, like AddImage's unembeddable image, so callers tell them
// apart by which call returned.
constexpr int kResultOk = 0;
constexpr int kResultBadArgument = 1;
constexpr int kResultNotReadable = 1;
constexpr int kResultNotEmbeddable = 2;
constexpr int kResultOutputFile = 2;
constexpr int kResultDocument = 3;

// Reads the file, or only its first `limit` bytes; `whole` says whether that was all of it.
bool ReadFile(const std::string& path, size_t limit, std::vector<uint8_t>& bytes, bool& whole,
              std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "Could not open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = path + " is not a file";
    return false;
  }
  // Whether the read is whole is decided from the size fstat reports. For example, a 100000-byte
  // file with limit 65536 gives whole false and a 65536-byte buffer; with limit SIZE_MAX every
  // regular file is whole.
  whole = static_cast<uint64_t>(st.st_size) <= limit;
  bytes.resize(whole ? static_cast<size_t>(st.st_size) : limit);
  size_t done = 0;
  // read may return fewer bytes than asked, so it loops; a zero return means the file ended before
  // the size fstat gave and is reported as a read error without an errno text.
  while (done < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // errno is saved first because close may change it before the message is built.
      const int saved = errno;
      close(fd);
      error = "Could not read " + path + (n < 0 ? std::string(": ") + std::strerror(saved) : "");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

// With SIZE_MAX as the limit the read is never cut, so the buffer takes the file's full size.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  bool whole = true;
  return ReadFile(path, SIZE_MAX, bytes, whole, error);
}

// Whether the headers in `bytes` describe an image that a page can be made of.
bool CanMakePage(std::span<const uint8_t> bytes, std::string& error) {
  // A JPEG passes once its frame header is found; a TIFF must also get a plan other than
  // Unsupported, so a Decode plan passes here and is decoded later by LoadPageImage. A JPEG whose
  // frame header lies past the bytes given fails with a message, which lets AddImage retry with
  // the whole file.
  if (IsJpeg(bytes)) {
    JpegFacts facts;
    return ReadJpegFacts(bytes, facts, error);
  }
  if (IsTiff(bytes)) {
    TiffFacts facts;
    if (!ReadTiffFacts(bytes, facts, error)) {
      return false;
    }
    if (PlanTiff(facts) == TiffPlan::Unsupported) {
      error = "The TIFF image uses a form this writer cannot embed";
      return false;
    }
    return true;
  }
  error = "The file is neither a JPEG nor a TIFF image";
  return false;
}

// Copies `text` into the caller's buffer, cut to its size without splitting a UTF-8 sequence.
void CopyErrorText(const std::string& text, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    return;
  }
  // One byte of the buffer is kept for the terminating zero.
  size_t length = std::min(text.size(), static_cast<size_t>(size) - 1);
  if (length < text.size()) {
    // When the cut falls on a continuation byte, the cut moves back to the lead byte so the
    // partial character is dropped. For example, with size 5 and the text abc followed by a
    // two-byte character, length starts at 4, byte 4 is a continuation byte, and the buffer gets
    // abc.
    while (length > 0 && (static_cast<uint8_t>(text[length]) & 0xC0) == 0x80) {
      --length;
    }
  }
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

// A new file beside `path` that nobody else has opened, so that the finished document can be
// renamed into place in one step.
int CreateTemporaryBeside(const std::string& path, std::string& temporary) {
  // The name combines the process id, a per-process counter and a random number so that concurrent
  // callers seldom pick the same name. O_EXCL turns a clash into EEXIST, which is retried up to
  // 100 times.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".pdf-%d-%u-%08x.part", static_cast<int>(getpid()),
                  counter.fetch_add(1), static_cast<unsigned>(random()));
    // A short hidden name in the same folder: a long output name leaves no room for a suffix.
    const size_t slash = path.rfind('/');
    // With no slash in path, the temporary file is made in the current directory, where a relative
    // output name also lands.
    temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + suffix;
    const int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Any error other than EEXIST returns -1 at once, leaving errno for the caller's message.
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  // After 100 clashes errno is set again so that Build's message still names a cause.
  errno = EEXIST;
  return -1;
}

// Reads exactly size bytes at offset without moving the descriptor's position, so the sink's later
// writes still append. A zero return, as for an offset past the end, counts as failure.
bool PreadAll(int fd, void* data, size_t size, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Output through a buffer: the page images are large, the object headers many and small.
class FileSink {
 public:
  explicit FileSink(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

  // Data that would overflow the buffer forces a flush first. Blocks of 64 KiB or more are written
  // directly after a flush, which keeps the output order; smaller ones are copied in. For example,
  // with 1 MiB minus 10 bytes buffered, a 100-byte header causes a flush and is then buffered.
  bool Write(const void* data, size_t size) {
    if (buffer_.size() + size > kBufferSize && !Flush()) {
      return false;
    }
    // Image data goes out from where it lies.
    if (size >= kDirectSize) {
      return Flush() && WriteAll(static_cast<const uint8_t*>(data), size);
    }
    const auto* p = static_cast<const uint8_t*>(data);
    buffer_.insert(buffer_.end(), p, p + size);
    return true;
  }
  // The buffer is cleared even when the write fails, so its bytes are lost and the file must be
  // treated as failed.
  bool Flush() {
    const bool ok = WriteAll(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }
  int savedErrno() const { return errno_; }

 private:
  static constexpr size_t kBufferSize = 1 << 20;
  static constexpr size_t kDirectSize = 1 << 16;

  bool WriteAll(const uint8_t* p, size_t size) {
    while (size > 0) {
      const ssize_t n = write(fd_, p, size);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        // A zero-byte write has no errno of its own, so EIO is recorded; the value is kept because
        // later calls may overwrite errno before Build builds its message.
        errno_ = n < 0 ? errno : EIO;
        return false;
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  int fd_;
  std::vector<uint8_t> buffer_;
  int errno_ = 0;
};

}  // namespace

bool LoadPageImage(const std::string& path, double xResolution, double yResolution, PageImage& page,
                   std::string& error) {
  // The file is read into the memory of the page's former data, so that a document's pages
  // reuse one buffer instead of each touching fresh memory.
  std::vector<uint8_t> bytes = std::move(page.data);
  // page.data was moved into bytes above, so a page whose read fails is left without data.
  if (!ReadWholeFile(path, bytes, error)) {
    return false;
  }
  bool ok = false;
  TiffFacts facts;
  // Only a TIFF planned as Decode goes through the imaging library. JPEGs, directly embeddable
  // TIFFs and TIFFs whose facts could not be read go to PageFromBytes, which sets its own error.
  if (IsTiff(bytes) && ReadTiffFacts(bytes, facts, error) && PlanTiff(facts) == TiffPlan::Decode) {
    ok = PageFromDecodedTiff(path, facts, page, error);
  } else {
    ok = PageFromBytes(std::move(bytes), page, error);
  }
  // The override applies only when both axes are positive; a queued 0 keeps the resolution chosen
  // from the file.
  if (ok && xResolution > 0 && yResolution > 0) {
    page.xResolution = xResolution;
    page.yResolution = yResolution;
  }
  return ok;
}

int Image2Pdf::AddImage(const char* path) {
  if (path == nullptr || *path == '\0') {
    lastError_ = "No image file was named";
    return kResultBadArgument;
  }
  // The headers are near the start of almost every file; the rest is read when needed.
  std::vector<uint8_t> bytes;
  bool whole = false;
  if (!ReadFile(path, 65536, bytes, whole, lastError_)) {
    return kResultNotReadable;
  }
  std::string error;
  bool ok = CanMakePage(bytes, error);
  // The whole file is read and checked again only when the check failed and the file is longer
  // than the prefix; a file that was read in full fails at once.
  if (!ok && !whole) {
    if (!ReadWholeFile(path, bytes, lastError_)) {
      return kResultNotReadable;
    }
    ok = CanMakePage(bytes, error);
  }
  if (!ok) {
    lastError_ = std::string(path) + ": " + error;
    return kResultNotEmbeddable;
  }
  // Only the path is queued; Build reads the file again, so a file changed or removed in between
  // fails there.
  queue_.push_back(QueuedPage{path});
  return kResultOk;
}

int Image2Pdf::SetDPI(int dpi) {
  // The range is checked before the queue, so an out-of-range value reports the range even when
  // nothing is queued.
  if (dpi < 0 || dpi > kMaxDpi) {
    lastError_ = "Resolution " + std::to_string(dpi) + " dpi is out of range";
    return kResultBadArgument;
  }
  // dpi 0 resets the last page to the file's own resolution; any other value is passed to
  // SetResolution for both axes.
  if (dpi == 0) {
    if (queue_.empty()) {
      lastError_ = "No page is queued";
      return kResultBadArgument;
    }
    queue_.back().xResolution = 0;
    queue_.back().yResolution = 0;
    return kResultOk;
  }
  return SetResolution(dpi, dpi);
}

int Image2Pdf::SetResolution(double xResolution, double yResolution) {
  if (queue_.empty()) {
    lastError_ = "No page is queued";
    return kResultBadArgument;
  }
  // A negated conjunction also rejects NaN, since every comparison with NaN is false.
  if (!(xResolution > 0 && xResolution <= kMaxDpi && yResolution > 0 && yResolution <= kMaxDpi)) {
    lastError_ = "The resolution is out of range";
    return kResultBadArgument;
  }
  queue_.back().xResolution = xResolution;
  queue_.back().yResolution = yResolution;
  return kResultOk;
}

int Image2Pdf::SetCreator(const char* text) {
  info_.creator = text ? text : "";
  return kResultOk;
}

int Image2Pdf::SetProducer(const char* text) {
  info_.producer = text ? text : "";
  return kResultOk;
}

int Image2Pdf::SetTitle(const char* text) {
  info_.title = text ? text : "";
  return kResultOk;
}

int Image2Pdf::SetCreationDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff counts seconds east of UTC; for example, 3600 becomes 60 minutes.
  return SetCreationDate(now, static_cast<int>(local.tm_gmtoff / 60));
}

int Image2Pdf::SetCreationDate(std::time_t instant, int utcOffsetMinutes) {
  info_.hasCreationDate = true;
  info_.creationDate = instant;
  info_.utcOffsetMinutes = utcOffsetMinutes;
  return kResultOk;
}

int Image2Pdf::Build(const std::string& path, std::string& error) {
  std::string temporary;
  const int fd = CreateTemporaryBeside(path, temporary);
  if (fd < 0) {
    error = "Could not create the PDF file " + path + ": " + std::strerror(errno);
    return kResultOutputFile;
  }
  FileSink file(fd);
  bool sinkFailed = false;
  // The sink callback records whether the file itself failed, so that a false from the writer maps
  // to output code 2 rather than document code 3.
  PdfWriter writer(
      [&](const void* data, size_t size) {
        sinkFailed = !file.Write(data, size);
        return !sinkFailed;
      },
      // Images already written are compared from the file, not from copies in memory.
      [&](uint64_t offset, void* data, size_t size) {
        // Flushing before pread makes every byte the writer has passed so far readable at its
        // offset in the file.
        if (!file.Flush()) {
          sinkFailed = true;
          return false;
        }
        return PreadAll(fd, data, size, offset);
      });
  int result = kResultOk;
  PageImage page;
  // The loop stops at the first failed page; later pages are not read.
  for (size_t i = 0; i < queue_.size() && result == kResultOk; ++i) {
    const QueuedPage& queued = queue_[i];
    std::string reason;
    if (!LoadPageImage(queued.path, queued.xResolution, queued.yResolution, page, reason)) {
      error = "Could not add page " + std::to_string(i + 1) + " to the PDF file: " + reason;
      result = kResultDocument;
    } else if (!writer.AddPage(page)) {
      result = sinkFailed ? kResultOutputFile : kResultDocument;
    }
  }
  if (result == kResultOk && !writer.Finish(info_)) {
    result = sinkFailed ? kResultOutputFile : kResultDocument;
  }
  // This last flush writes the buffered tail after Finish.
  if (result == kResultOk && !file.Flush()) {
    sinkFailed = true;
    result = kResultOutputFile;
  }
  // A page-load message set in the loop takes precedence; otherwise the saved errno of the sink or
  // the writer's own message is used.
  if (result != kResultOk && error.empty()) {
    error = sinkFailed
                ? "Could not write the PDF file " + path + ": " + std::strerror(file.savedErrno())
                : writer.error();
  }
  // close is always called; its failure counts only after an otherwise successful build, since a
  // delayed write error can surface there.
  if (close(fd) != 0 && result == kResultOk) {
    error = "Could not write the PDF file " + path + ": " + std::strerror(errno);
    result = kResultOutputFile;
  }
  // rename replaces any existing file at path in one step, so path never holds a partly written
  // PDF.
  if (result == kResultOk && rename(temporary.c_str(), path.c_str()) != 0) {
    error = "Could not put the PDF file in place as " + path + ": " + std::strerror(errno);
    result = kResultOutputFile;
  }
  // Every failure after the temporary file was created, including a failed rename, removes it, so
  // an earlier file at path stays as it was.
  if (result != kResultOk) {
    unlink(temporary.c_str());
  }
  return result;
}

int Image2Pdf::MakePDF(const char* path, int /*option*/, char* errorText, int errorTextSize) {
  std::string error;
  int result = kResultOk;
  if (path == nullptr || *path == '\0') {
    error = "No PDF file was named";
    result = kResultBadArgument;
  } else if (queue_.empty()) {
    error = "No pages were added to the PDF file " + std::string(path);
    result = kResultDocument;
  } else {
    result = Build(path, error);
  }
  // The queue is emptied whatever the result, so a failed document must be queued again from its
  // first page. On success the caller's buffer gets an empty string.
  queue_.clear();
  if (result != kResultOk) {
    lastError_ = error;
    CopyErrorText(error, errorText, errorTextSize);
  } else {
    CopyErrorText("", errorText, errorTextSize);
  }
  return result;
}

Image2Pdf& DefaultImage2Pdf() {
  // A function-local static, built on first use.
  static Image2Pdf instance;
  return instance;
}

}  // namespace vlm::pdf

namespace vlm {

// Each I2PDF_* function forwards to the single default instance.
int I2PDF_AddImage(const char* path) {
  return pdf::DefaultImage2Pdf().AddImage(path);
}
int I2PDF_SetDPI(int dpi) {
  return pdf::DefaultImage2Pdf().SetDPI(dpi);
}
int I2PDF_SetCreator(const char* text) {
  return pdf::DefaultImage2Pdf().SetCreator(text);
}
int I2PDF_SetProducer(const char* text) {
  return pdf::DefaultImage2Pdf().SetProducer(text);
}
int I2PDF_SetTitle(const char* text) {
  return pdf::DefaultImage2Pdf().SetTitle(text);
}
int I2PDF_SetCreationDate() {
  return pdf::DefaultImage2Pdf().SetCreationDate();
}
int I2PDF_MakePDF(const char* path, int option, char* errorText, int errorTextSize) {
  return pdf::DefaultImage2Pdf().MakePDF(path, option, errorText, errorTextSize);
}

}  // namespace vlm
