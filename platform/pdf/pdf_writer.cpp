/*
 * Writes a PDF file front to back through a byte sink, one page per image, keeping only object
 * offsets and a record of the images already written. Each AddPage writes a page object, its
 * content stream and, unless an identical image was stored earlier, an image object; Finish then
 * writes the page tree, the info dictionary, the catalog, the cross-reference table and the
 * trailer. Objects 1 to 3 are numbered in advance so that pages can refer to the page tree before
 * it exists. Failure is sticky: the first error is kept and every later write returns false.
 */
#include "platform/pdf/pdf_writer.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vlm::pdf {
namespace {

// Fixed numbers for the objects that every page points to or that the trailer names; page
// objects follow from 4 on.
constexpr uint32_t kCatalogObject = 1;
constexpr uint32_t kPagesObject = 2;
constexpr uint32_t kInfoObject = 3;

// Decodes one UTF-8 sequence at `i`; returns U+FFFD and advances one byte when it is invalid.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  // Casting to unsigned makes the bit tests below behave the same whether char is signed or not.
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    // For C3 A9 the lead gives length 2 and cp 3; the continuation adds 0x29, giving (3 << 6) |
    // 0x29 = 0xE9.
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the string is replaced rather than read past the end.
  if (i + length > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < length; ++k) {
    const uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      // Only one byte is consumed, so the byte that broke the sequence is examined again as a lead
      // byte.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms (C0 80 gives cp 0, below min 0x80), values past U+10FFFF and surrogate halves
  // all become U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return cp;
}

// One 64-bit FNV-1a pass; the caller passes the running hash, so several buffers can be chained.
uint64_t Fnv1a(uint64_t hash, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash = (hash ^ p[i]) * 0x100000001b3ULL;
  }
  return hash;
}

const char* FilterName(ImageFilter filter) {
  switch (filter) {
    case ImageFilter::Dct:
      return "/DCTDecode";
    case ImageFilter::CcittFax:
      return "/CCITTFaxDecode";
    case ImageFilter::Flate:
      return "/FlateDecode";
    case ImageFilter::Lzw:
      return "/LZWDecode";
  }
  return "";
}

// The number of values per pixel, used for Decode arrays and the predictor's /Colors; an Indexed
// pixel is one palette index.
int ComponentCount(ColorSpace space) {
  switch (space) {
    case ColorSpace::Gray:
    case ColorSpace::Indexed:
      return 1;
    case ColorSpace::Rgb:
      return 3;
    case ColorSpace::Cmyk:
      return 4;
  }
  return 1;
}

// Two uppercase digits per byte, high nibble first, as PDF hex strings take them.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

std::string PdfTextString(std::string_view utf8) {
  bool plain = true;
  for (char c : utf8) {
    // Bytes 0x80 and above fail one of the two tests whichever signedness char has, so any
    // non-ASCII text takes the UTF-16 path.
    if (c < 0x20 || c > 0x7E) {
      plain = false;
      break;
    }
  }
  // Printable ASCII, including the empty string, becomes a literal string, with only parentheses
  // and backslashes escaped.
  if (plain) {
    std::string out = "(";
    for (char c : utf8) {
      if (c == '(' || c == ')' || c == '\\') {
        out += '\\';
      }
      out += c;
    }
    return out + ")";
  }
  // Anything else is written as UTF-16BE behind the FE FF byte order mark, in a hex string.
  std::vector<uint8_t> units = {0xFE, 0xFF};
  const auto put = [&](uint32_t unit) {
    units.push_back(static_cast<uint8_t>(unit >> 8));
    units.push_back(static_cast<uint8_t>(unit & 0xFF));
  };
  for (size_t i = 0; i < utf8.size();) {
    const uint32_t cp = NextCodePoint(utf8, i);
    // U+1F600: 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 & 0x3FF = 0x200 gives DE00.
    if (cp >= 0x10000) {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  return "<" + Hex(units) + ">";
}

std::string PdfDate(std::time_t instant, int utcOffsetMinutes) {
  // Shifting the instant and then breaking it down as UTC gives that zone's wall-clock time
  // without depending on the process time zone.
  const std::time_t local = instant + static_cast<std::time_t>(utcOffsetMinutes) * 60;
  std::tm tm{};
  gmtime_r(&local, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "D:%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = text;
  if (utcOffsetMinutes == 0) {
    return out + "Z";
  }
  // An offset of -90 minutes is written as -01'30'.
  const int magnitude = std::abs(utcOffsetMinutes);
  std::snprintf(text, sizeof text, "%c%02d'%02d'", utcOffsetMinutes < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return out + text;
}

std::string PdfNumber(double value) {
  // Four decimals are kept. Comparing with 0 turns a negative zero into 0.0, so "-0" is never
  // written.
  const double rounded = std::round(value * 10000.0) / 10000.0;
  char text[64];
  // to_chars, not printf: under a comma-decimal locale "%f" would write "595,2", which no PDF
  // reader takes for a number.
  const auto [end, error] = std::to_chars(text, text + sizeof text, rounded == 0 ? 0.0 : rounded,
                                          std::chars_format::fixed, 4);
  std::string out = error == std::errc() ? std::string(text, end) : std::string("0");
  // Trailing zeros are stripped: 595.2000 becomes 595.2 and 612.0000 becomes 612. A failed
  // conversion writes "0".
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') {
      out.pop_back();
    }
    if (out.back() == '.') {
      out.pop_back();
    }
  }
  return out;
}

// The three zero slots are the reserved objects 1 to 3, so the first NewObject returns 4.
PdfWriter::PdfWriter(ByteSink sink, ByteReader reader)
    : sink_(std::move(sink)), reader_(std::move(reader)), objectOffsets_(3, 0) {}

// Sizes are compared first. Without a reader the kept copy is compared; with one, the bytes
// already written are read back in chunks of at most 1 MiB. A failed read counts as a difference,
// so the image is written again rather than shared.
bool PdfWriter::SameAsStored(const StoredImage& stored, const std::vector<uint8_t>& data) {
  if (stored.size != data.size()) {
    return false;
  }
  if (!reader_) {
    return stored.data == data;
  }
  std::vector<uint8_t> chunk(std::min<size_t>(data.size(), size_t{1} << 20));
  for (size_t done = 0; done < data.size();) {
    const size_t n = std::min(chunk.size(), data.size() - done);
    if (!reader_(stored.offset + done, chunk.data(), n) ||
        std::memcmp(chunk.data(), data.data() + done, n) != 0) {
      return false;
    }
    done += n;
  }
  return true;
}

// Only the first message is kept; returning false lets callers write return Fail(...).
bool PdfWriter::Fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(message);
  }
  return false;
}

bool PdfWriter::PutBytes(const void* data, size_t size) {
  if (failed_) {
    return false;
  }
  // offset_ counts every byte written and becomes the cross-reference offsets, so it must advance
  // exactly as the sink does.
  if (size != 0 && !sink_(data, size)) {
    return Fail("The PDF file could not be written");
  }
  offset_ += size;
  return true;
}

bool PdfWriter::Put(std::string_view text) {
  return PutBytes(text.data(), text.size());
}

namespace {

// A 64-bit hash of the bytes, eight at a time; equal images are still compared byte by byte.
uint64_t HashBytes(const uint8_t* data, size_t size) {
  // Seeding with the size separates inputs that differ only in length; memcpy reads the eight-byte
  // words without alignment demands.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ size;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  for (; i < size; ++i) {
    h = (h ^ data[i]) * 0xC4CEB9FE1A85EC53ull;
  }
  return h ^ (h >> 32);
}

}  // namespace

uint32_t PdfWriter::NewObject() {
  objectOffsets_.push_back(0);
  // Object numbers are 1-based, so the new size is the new number; its offset stays 0 until
  // BeginObject records it.
  return static_cast<uint32_t>(objectOffsets_.size());
}

bool PdfWriter::BeginObject(uint32_t number) {
  if (!started_) {
    started_ = true;
    // The binary comment line tells transfer programs that the file is not text.
    if (!Put("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n")) {
      return false;
    }
  }
  // The recorded offset is that of the "N 0 obj" line, which is where the cross-reference table
  // must point.
  objectOffsets_[number - 1] = offset_;
  return Put(std::to_string(number) + " 0 obj\n");
}

bool PdfWriter::AddPage(const PageImage& page) {
  if (failed_) {
    return false;
  }
  if (page.width == 0 || page.height == 0) {
    return Fail("Page " + std::to_string(pageCount() + 1) + " has no pixels");
  }
  // Writing !(x > 0) also rejects NaN, which fails every comparison.
  if (!(page.xResolution > 0) || !(page.yResolution > 0) || !std::isfinite(page.xResolution) ||
      !std::isfinite(page.yResolution)) {
    return Fail("Page " + std::to_string(pageCount() + 1) + " has no usable resolution");
  }
  if (page.colorSpace == ColorSpace::Indexed &&
      (page.palette.empty() || page.palette.size() % 3 != 0 || page.palette.size() > 256 * 3)) {
    return Fail("Page " + std::to_string(pageCount() + 1) + " has an unusable colour table");
  }
  const bool placed = page.placement.pageWidth > 0;
  // Without a placement, the page size follows from pixels and resolution: 2480 pixels at 300 dpi
  // give 2480 * 72 / 300 = 595.2 points.
  const double pageWidth = placed ? page.placement.pageWidth : page.width * 72.0 / page.xResolution;
  const double pageHeight =
      placed ? page.placement.pageHeight : page.height * 72.0 / page.yResolution;
  const double imageWidth = placed ? page.placement.width : pageWidth;
  const double imageHeight = placed ? page.placement.height : pageHeight;
  // The image's dictionary and data decide whether an earlier page already stored it.
  std::string image = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(page.width) +
                      " /Height " + std::to_string(page.height) + " /ColorSpace ";
  switch (page.colorSpace) {
    case ColorSpace::Gray:
      image += "/DeviceGray";
      break;
    case ColorSpace::Rgb:
      image += "/DeviceRGB";
      break;
    case ColorSpace::Cmyk:
      image += "/DeviceCMYK";
      break;
    case ColorSpace::Indexed:
      // The high value is the entry count minus one, so a full 768-byte palette gives 255.
      image += "[/Indexed /DeviceRGB " + std::to_string(page.palette.size() / 3 - 1) + " <" +
               Hex(page.palette) + ">]";
      break;
  }
  image += " /BitsPerComponent " + std::to_string(page.bitsPerComponent);
  // Each component's range is swapped, so RGB gets [1 0 1 0 1 0].
  if (page.invert) {
    const int components = ComponentCount(page.colorSpace);
    image += " /Decode [";
    for (int c = 0; c < components; ++c) {
      image += c == 0 ? "1 0" : " 1 0";
    }
    image += "]";
  }
  image += std::string(" /Filter ") + FilterName(page.filter);
  if (page.filter == ImageFilter::CcittFax) {
    image += " /DecodeParms << /K -1 /Columns " + std::to_string(page.width) + " /Rows " +
             std::to_string(page.height) + (page.blackIs1 ? " /BlackIs1 true" : "") + " >>";
  }
  // Predictor 2 is TIFF horizontal differencing, declared only for Flate and LZW data.
  if (page.predictor == 2 && page.filter != ImageFilter::CcittFax &&
      page.filter != ImageFilter::Dct) {
    image += " /DecodeParms << /Predictor 2 /Colors " +
             std::to_string(ComponentCount(page.colorSpace)) + " /BitsPerComponent " +
             std::to_string(page.bitsPerComponent) + " /Columns " + std::to_string(page.width) +
             " >>";
  }
  const uint64_t hash = HashBytes(page.data.data(), page.data.size());
  uint32_t imageObject = 0;
  for (const StoredImage& stored : images_) {
    // The hash rules out most candidates cheaply; an equal dictionary and equal bytes are still
    // required before an object is shared.
    if (stored.hash == hash && stored.dictionary == image && SameAsStored(stored, page.data)) {
      imageObject = stored.object;
      break;
    }
  }
  const bool newImage = imageObject == 0;
  const uint32_t pageObject = NewObject();
  // A page that reuses an image takes only two new numbers; its page dictionary then refers to the
  // earlier image object.
  const uint32_t contentObject = NewObject();
  if (newImage) {
    imageObject = NewObject();
  }

  std::string dict = "<< /Type /Page /Parent " + std::to_string(kPagesObject) +
                     " 0 R /MediaBox [0 0 " + PdfNumber(pageWidth) + " " + PdfNumber(pageHeight) +
                     "] /Resources << /XObject << /Im0 " + std::to_string(imageObject) +
                     " 0 R >> >> /Contents " + std::to_string(contentObject) + " 0 R >>\nendobj\n";
  if (!BeginObject(pageObject) || !Put(dict)) {
    return false;
  }

  // The cm operator scales the unit square the image fills to imageWidth by imageHeight points and
  // moves it to the placement corner.
  const std::string content = "q " + PdfNumber(imageWidth) + " 0 0 " + PdfNumber(imageHeight) +
                              " " + PdfNumber(placed ? page.placement.x : 0) + " " +
                              PdfNumber(placed ? page.placement.y : 0) + " cm /Im0 Do Q\n";
  if (!BeginObject(contentObject) || !Put("<< /Length " + std::to_string(content.size()) +
                                          " >>\nstream\n" + content + "endstream\nendobj\n")) {
    return false;
  }

  if (newImage) {
    // The dictionary text lacks its closing >> so that /Length can be appended here.
    const std::string head =
        image + " /Length " + std::to_string(page.data.size()) + " >>\nstream\n";
    if (!BeginObject(imageObject) || !Put(head)) {
      return false;
    }
    // Without a reader, copies are kept up to a bound, so that a long document of different
    // pages does not hold all of them in memory.
    if (reader_ || keptImageBytes_ + page.data.size() <= kKeptImageBytes) {
      // offset_ is now the start of the stream data, the position SameAsStored reads back from.
      StoredImage stored{hash, imageObject, image, offset_, page.data.size(), {}};
      if (!reader_) {
        keptImageBytes_ += page.data.size();
        stored.data = page.data;
      }
      images_.push_back(std::move(stored));
    }
    if (!PutBytes(page.data.data(), page.data.size()) || !Put("\nendstream\nendobj\n")) {
      return false;
    }
  }
  // A page joins the page tree only once all its objects have been written.
  pageObjects_.push_back(pageObject);
  return true;
}

bool PdfWriter::Finish(const DocumentInfo& info) {
  if (failed_) {
    return false;
  }
  if (pageObjects_.empty()) {
    return Fail("The PDF document has no pages");
  }
  std::string kids;
  for (uint32_t object : pageObjects_) {
    kids += (kids.empty() ? "" : " ") + std::to_string(object) + " 0 R";
  }
  // The page tree, info and catalog objects come after the pages; the cross-reference table makes
  // their position in the file irrelevant.
  if (!BeginObject(kPagesObject) || !Put("<< /Type /Pages /Kids [" + kids + "] /Count " +
                                         std::to_string(pageObjects_.size()) + " >>\nendobj\n")) {
    return false;
  }
  std::string entries;
  if (!info.title.empty()) {
    entries += " /Title " + PdfTextString(info.title);
  }
  if (!info.creator.empty()) {
    entries += " /Creator " + PdfTextString(info.creator);
  }
  if (!info.producer.empty()) {
    entries += " /Producer " + PdfTextString(info.producer);
  }
  if (info.hasCreationDate) {
    entries += " /CreationDate " + PdfTextString(PdfDate(info.creationDate, info.utcOffsetMinutes));
  }
  if (!BeginObject(kInfoObject) || !Put("<<" + entries + " >>\nendobj\n")) {
    return false;
  }
  if (!BeginObject(kCatalogObject) ||
      !Put("<< /Type /Catalog /Pages " + std::to_string(kPagesObject) + " 0 R >>\nendobj\n")) {
    return false;
  }

  const uint64_t xrefOffset = offset_;
  // Size counts object 0, the free head of the table. Each entry is exactly 20 bytes, as the
  // format requires.
  std::string xref = "xref\n0 " + std::to_string(objectOffsets_.size() + 1) + "\n";
  xref += "0000000000 65535 f \n";
  char line[32];
  for (uint64_t objectOffset : objectOffsets_) {
    std::snprintf(line, sizeof line, "%010" PRIu64 " 00000 n \n", objectOffset);
    xref += line;
  }
  // The file identifier only has to differ between documents; a hash of what makes this one
  // distinct is enough.
  uint64_t first =
      Fnv1a(0xcbf29ce484222325ULL, objectOffsets_.data(), objectOffsets_.size() * sizeof(uint64_t));
  first = Fnv1a(first, entries.data(), entries.size());
  const std::time_t now = std::time(nullptr);
  const uint64_t second = Fnv1a(first, &now, sizeof now);
  std::vector<uint8_t> id;
  // The 16 bytes are the two hashes, high byte first; the same string fills both ID entries.
  for (uint64_t part : {first, second}) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      id.push_back(static_cast<uint8_t>(part >> shift));
    }
  }
  const std::string idText = "<" + Hex(id) + ">";
  xref += "trailer\n<< /Size " + std::to_string(objectOffsets_.size() + 1) + " /Root " +
          std::to_string(kCatalogObject) + " 0 R /Info " + std::to_string(kInfoObject) +
          " 0 R /ID [" + idText + " " + idText + "] >>\nstartxref\n" + std::to_string(xrefOffset) +
          "\n%%EOF\n";
  // The sink is not closed here; the trailer is the last thing written.
  return Put(xref);
}

}  // namespace vlm::pdf
