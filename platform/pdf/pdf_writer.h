// The PDF writer core: a document of pages that each show one image scaled to the whole page,
// written object by object to a byte sink. It knows nothing of files or image formats; the
// page images come to it already encoded (see platform/pdf/page_image.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::pdf {

// Where the PDF bytes go. Returns false when the bytes could not be taken.
using ByteSink = std::function<bool(const void* data, size_t size)>;
// Reads back `size` bytes that the sink took, from `offset` counted from the first byte of the
// document. Returns false when it cannot.
using ByteReader = std::function<bool(uint64_t offset, void* data, size_t size)>;

enum class ImageFilter {
  Dct,       // JPEG data as it is
  CcittFax,  // Group 4 data as it is
  Flate,     // zlib data
  Lzw,       // LZW data, most significant bit first, code width growing one code early
};

enum class ColorSpace { Gray, Rgb, Cmyk, Indexed };

// One page image, encoded. `data` is the stream content exactly as it goes into the file.
struct PageImage {
  uint32_t width = 0;        // pixels
  uint32_t height = 0;       // pixels
  double xResolution = 300;  // dots per inch; the page measures pixels / resolution inches
  double yResolution = 300;
  ImageFilter filter = ImageFilter::Flate;
  ColorSpace colorSpace = ColorSpace::Gray;
  int bitsPerComponent = 8;  // 1 or 8
  // Samples are inverted when drawn: a 1-bit image whose 0 bits are white, or the inverted CMYK
  // that Adobe's JPEG writers store.
  bool invert = false;
  bool blackIs1 = false;  // CcittFax only: 1 bits are black in the coded rows
  // Lzw and Flate: 2 when each sample was stored as the difference to the one on its left
  // (TIFF's horizontal predictor), 1 otherwise.
  int predictor = 1;
  std::vector<uint8_t> palette;  // Indexed only: red, green, blue per entry
  std::vector<uint8_t> data;
  // A page of its own size with the image drawn into a rectangle of it, in points from the
  // bottom-left; a page width of 0 makes the page the image's size (the resolutions give it).
  struct Placement {
    double pageWidth = 0;
    double pageHeight = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
  } placement;
};

// The document information entries. Empty texts are left out.
struct DocumentInfo {
  std::string creator;  // UTF-8
  std::string producer;
  std::string title;
  bool hasCreationDate = false;
  std::time_t creationDate = 0;  // the instant
  int utcOffsetMinutes = 0;      // local time = creationDate + offset, as written in the file
};

// A PDF text string for `utf8`: a literal string when every character is printable ASCII,
// otherwise UTF-16BE with a byte-order mark, written in hexadecimal. Bytes that are not valid
// UTF-8 become U+FFFD so that a bad title never breaks the file.
std::string PdfTextString(std::string_view utf8);

// A PDF date, "D:YYYYMMDDHHmmSS+HH'mm'" (or "Z" for UTC), for the instant seen at the offset.
std::string PdfDate(std::time_t instant, int utcOffsetMinutes);

// A number written the way PDF wants it: no exponent, at most four decimals, no trailing zeros.
std::string PdfNumber(double value);

// Writes one document. Call AddPage for every page in order, then Finish once. Each call
// returns false when the sink refused bytes or the page is unusable; the writer then stays
// failed and error() says why. A page whose image (data and description) equals an earlier
// page's shows that image object again instead of storing a second copy. Images are compared
// byte by byte: with a reader, against what the sink took; without one, against copies kept in
// memory (up to 64 MiB of them).
class PdfWriter {
 public:
  explicit PdfWriter(ByteSink sink, ByteReader reader = nullptr);

  bool AddPage(const PageImage& page);
  bool Finish(const DocumentInfo& info);

  const std::string& error() const { return error_; }
  size_t pageCount() const { return pageObjects_.size(); }

 private:
  bool Put(std::string_view text);
  bool PutBytes(const void* data, size_t size);
  bool BeginObject(uint32_t number);
  bool Fail(std::string message);
  uint32_t NewObject();

  struct StoredImage;
  bool SameAsStored(const StoredImage& stored, const std::vector<uint8_t>& data);

  ByteSink sink_;
  ByteReader reader_;
  uint64_t offset_ = 0;
  bool started_ = false;
  bool failed_ = false;
  std::string error_;
  std::vector<uint64_t> objectOffsets_;  // index = object number - 1
  std::vector<uint32_t> pageObjects_;
  // The images stored so far, for finding a page's image among them.
  struct StoredImage {
    uint64_t hash;
    uint32_t object;
    std::string dictionary;
    uint64_t offset;  // of the data in the document
    size_t size;
    std::vector<uint8_t> data;  // a copy, when there is no reader
  };
  static constexpr size_t kKeptImageBytes = size_t{64} << 20;
  std::vector<StoredImage> images_;
  size_t keptImageBytes_ = 0;
};

}  // namespace vlm::pdf
