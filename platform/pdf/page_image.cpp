/*
 * Reads the headers of JPEG and TIFF files into facts, decides how a TIFF can be embedded, and
 * builds PageImage values for the PDF writer. JPEG data is embedded unchanged under the DCT
 * filter. A TIFF becomes either its single Group 4 strip, its LZW strips joined into one stream,
 * or a page marked for decoding, as PlanTiff decides from the facts ReadTiffFacts gives.
 * PageFromPixels Flate-compresses rows that a callback supplies. JoinLzwStrips walks each strip's
 * codes without decoding them, writes them into one stream that starts over at each strip, and
 * checks each strip's decoded length.
 */
#include "platform/pdf/page_image.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vlm::pdf {
namespace {

uint16_t Big16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Entry i must be (i, i, i) for every i, so that index values equal grey levels; an empty palette
// also counts as a ramp.
bool IsGreyRamp(const std::vector<uint8_t>& palette) {
  for (size_t i = 0; i < palette.size() / 3; ++i) {
    if (palette[i * 3] != i || palette[i * 3 + 1] != i || palette[i * 3 + 2] != i) {
      return false;
    }
  }
  return true;
}

// Reader of one TIFF directory's values in the file's byte order, every access bounds-checked.
class TiffBytes {
 public:
  TiffBytes(std::span<const uint8_t> bytes, bool bigEndian) : bytes_(bytes), big_(bigEndian) {}

  // The check is written as offset <= size and size <= size - offset so that offset + size cannot
  // overflow.
  bool Has(uint64_t offset, uint64_t size) const {
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  // U16 and U32 read without a check of their own: each caller checks the range first with Has or,
  // for the header, with the 8-byte minimum size.
  uint32_t U16(uint64_t offset) const {
    const uint8_t* p = bytes_.data() + offset;
    return big_ ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
  }
  uint32_t U32(uint64_t offset) const {
    const uint8_t* p = bytes_.data() + offset;
    return big_ ? (uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3])
                : (uint32_t{p[3]} << 24 | p[2] << 16 | p[1] << 8 | p[0]);
  }

 private:
  std::span<const uint8_t> bytes_;
  bool big_;
};

}  // namespace

// Walks the markers after the start of image up to the first frame header and takes its size,
// component count and precision. It also records a JFIF density and an Adobe segment met on the
// way. Scan data or the end of the image stops the search, since a frame header must come before
// them.
bool ReadJpegFacts(std::span<const uint8_t> bytes, JpegFacts& facts, std::string& error) {
  facts = JpegFacts{};
  const size_t size = bytes.size();
  const uint8_t* p = bytes.data();
  if (size < 4 || p[0] != 0xFF || p[1] != 0xD8) {
    error = "The file is not a JPEG image";
    return false;
  }
  size_t pos = 2;
  for (;;) {
    while (pos < size && p[pos] != 0xFF) {
      ++pos;  // stray bytes between segments are tolerated, as decoders do
    }
    while (pos < size && p[pos] == 0xFF) {
      ++pos;  // fill bytes
    }
    if (pos >= size) {
      break;
    }
    const uint8_t marker = p[pos++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      continue;  // markers without a segment
    }
    if (marker == 0xD9 || marker == 0xDA) {
      break;  // image data or its end before any frame header
    }
    // A truncated segment ends the search with no frame header; for a prefix read by AddImage,
    // that failure leads to a retry with the whole file.
    if (pos + 2 > size) {
      break;
    }
    // The length counts its own two bytes, so it is at least 2 and the segment body is length - 2
    // bytes.
    const size_t length = Big16(p + pos);
    if (length < 2 || pos + length > size) {
      break;
    }
    const uint8_t* segment = p + pos + 2;
    const size_t segmentSize = length - 2;
    // A units byte of 1 means per inch and 2 means per centimetre, converted with 2.54; 0, an
    // aspect ratio only, gives scale 0 and thus no resolution. For example, 118 per centimetre
    // gives 299.72 dpi.
    if (marker == 0xE0 && segmentSize >= 12 && std::memcmp(segment, "JFIF\0", 5) == 0) {
      const int units = segment[7];
      const double scale = units == 1 ? 1.0 : units == 2 ? 2.54 : 0.0;
      facts.xResolution = Big16(segment + 8) * scale;
      facts.yResolution = Big16(segment + 10) * scale;
    } else if (marker == 0xEE && segmentSize >= 5 && std::memcmp(segment, "Adobe", 5) == 0) {
      facts.adobe = true;
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
               marker != 0xCC) {
      if (marker > 0xC2) {
        error = "The JPEG image uses a coding that PDF readers do not support";
        return false;
      }
      if (segmentSize < 6) {
        break;
      }
      // The body holds the precision byte, then height and width as big-endian 16-bit values, then
      // the component count.
      facts.height = Big16(segment + 1);
      facts.width = Big16(segment + 3);
      facts.components = segment[5];
      if (segment[0] != 8) {
        error = "The JPEG image does not have 8 bits per sample";
        return false;
      }
      if (facts.components != 1 && facts.components != 3 && facts.components != 4) {
        error = "The JPEG image has an unsupported number of colour components";
        return false;
      }
      if (facts.width == 0 || facts.height == 0) {
        error = "The JPEG image has no size in its frame header";
        return false;
      }
      return true;
    }
    // Adding length from the length field lands on the next marker.
    pos += length;
  }
  error = "The JPEG image has no frame header";
  return false;
}

// The JPEG is taken by value so that a caller can move its buffer into page.data without a copy.
bool PageFromJpeg(std::vector<uint8_t> jpeg, PageImage& page, std::string& error) {
  JpegFacts facts;
  if (!ReadJpegFacts(jpeg, facts, error)) {
    return false;
  }
  page = PageImage{};
  page.width = facts.width;
  page.height = facts.height;
  page.filter = ImageFilter::Dct;
  page.colorSpace = facts.components == 1   ? ColorSpace::Gray
                    : facts.components == 3 ? ColorSpace::Rgb
                                            : ColorSpace::Cmyk;
  page.invert = facts.components == 4 && facts.adobe;
  page.bitsPerComponent = 8;
  // Only a density in real units is a resolution; an aspect ratio alone is not.
  const bool recorded = facts.xResolution > 0 && facts.yResolution > 0;
  page.xResolution = recorded ? facts.xResolution : kDefaultResolution;
  page.yResolution = recorded ? facts.yResolution : kDefaultResolution;
  page.data = std::move(jpeg);
  return true;
}

PageImage PageFromGroup4(std::vector<uint8_t> coded, uint32_t width, uint32_t height, bool blackIs1,
                         double xResolution, double yResolution) {
  PageImage page;
  page.width = width;
  page.height = height;
  page.xResolution = xResolution;
  page.yResolution = yResolution;
  page.filter = ImageFilter::CcittFax;
  page.colorSpace = ColorSpace::Gray;
  page.bitsPerComponent = 1;
  page.blackIs1 = blackIs1;
  page.data = std::move(coded);
  return page;
}

// Rows round up to whole bytes; for example, width 10 at 1 bit gives 2 bytes and at 24 bits gives
// 30.
size_t RowBytes(uint32_t width, int bitsPerPixel) {
  return (static_cast<size_t>(width) * bitsPerPixel + 7) / 8;
}

bool PageFromPixels(const PixelRows& rows, int level, PageImage& page, std::string& error) {
  if (rows.width == 0 || rows.height == 0 || !rows.row) {
    error = "The page has no pixels";
    return false;
  }
  if (rows.bitsPerPixel != 1 && rows.bitsPerPixel != 8 && rows.bitsPerPixel != 24) {
    error = "The page has an unsupported bit depth";
    return false;
  }
  page = PageImage{};
  page.width = rows.width;
  page.height = rows.height;
  page.xResolution = rows.xResolution;
  page.yResolution = rows.yResolution;
  page.filter = ImageFilter::Flate;
  page.bitsPerComponent = rows.bitsPerPixel == 1 ? 1 : 8;
  if (rows.bitsPerPixel == 24) {
    page.colorSpace = ColorSpace::Rgb;
  } else if (rows.palette.empty()) {
    page.colorSpace = ColorSpace::Gray;
  } else if (rows.palette.size() % 3 != 0 ||
             rows.palette.size() / 3 > (rows.bitsPerPixel == 1 ? 2u : 256u)) {
    error = "The page has an unusable colour table";
    return false;
  } else if (rows.bitsPerPixel == 1 && rows.palette.size() == 6 &&
             rows.palette == std::vector<uint8_t>{0, 0, 0, 255, 255, 255}) {
    page.colorSpace = ColorSpace::Gray;
  } else if (rows.bitsPerPixel == 1 && rows.palette.size() == 6 &&
             rows.palette == std::vector<uint8_t>{255, 255, 255, 0, 0, 0}) {
    page.colorSpace = ColorSpace::Gray;
    page.invert = true;
  } else if (rows.bitsPerPixel == 8 && IsGreyRamp(rows.palette)) {
    page.colorSpace = ColorSpace::Gray;
  } else {
    page.colorSpace = ColorSpace::Indexed;
    page.palette = rows.palette;
  }

  const size_t rowBytes = RowBytes(rows.width, rows.bitsPerPixel);
  z_stream z{};
  // The level is clamped into zlib's range 0 to 9.
  if (deflateInit(&z, std::clamp(level, 0, 9)) != Z_OK) {
    error = "Out of memory while compressing the page";
    return false;
  }
  std::vector<uint8_t> row(rowBytes);
  std::vector<uint8_t>& out = page.data;
  // Output starts at 16 rows' worth or 64 KiB, whichever is larger, and doubles each time deflate
  // fills it.
  out.resize(std::max<size_t>(rowBytes * 16, 65536));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // It grows only when avail_out is 0; resize may move the data, so next_out is rebuilt from the
  // new base at the old size.
  const auto makeRoom = [&] {
    if (z.avail_out == 0) {
      const size_t used = out.size();
      out.resize(used * 2);
      z.next_out = out.data() + used;
      z.avail_out = static_cast<uInt>(out.size() - used);
    }
  };
  int result = Z_OK;
  // The same row buffer is refilled for every row, so each row is fed to deflate until avail_in is
  // 0 before the callback runs again.
  for (uint32_t y = 0; y < rows.height && result == Z_OK; ++y) {
    rows.row(y, row.data());
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(rowBytes);
    while (z.avail_in != 0 && result == Z_OK) {
      makeRoom();
      result = deflate(&z, Z_NO_FLUSH);
    }
  }
  // Z_OK under Z_FINISH means more room is needed; the loop repeats until Z_STREAM_END, and any
  // other code stops it and fails below.
  while (result == Z_OK) {
    makeRoom();
    result = deflate(&z, Z_FINISH);
  }
  // total_out is the compressed length, and the vector is cut to it on both paths; deflateEnd then
  // frees zlib's state.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (result != Z_STREAM_END) {
    error = "The page could not be compressed";
    return false;
  }
  return true;
}

// Only the first image directory is read. error is preset before each stage, so every early false
// carries the matching text, and it is cleared on success.
bool ReadTiffFacts(std::span<const uint8_t> bytes, TiffFacts& facts, std::string& error) {
  facts = TiffFacts{};
  error = "The file is not a TIFF image";
  if (bytes.size() < 8) {
    return false;
  }
  bool big = false;
  // II means little-endian and MM big-endian; the value 42 must follow in that byte order.
  if (bytes[0] == 'M' && bytes[1] == 'M') {
    big = true;
  } else if (bytes[0] != 'I' || bytes[1] != 'I') {
    return false;
  }
  const TiffBytes file(bytes, big);
  if (file.U16(2) != 42) {
    return false;
  }
  error = "The TIFF file's first image directory is damaged";
  // The directory offset comes from the header, and Has(ifd, 2) keeps its entry count inside the
  // buffer.
  const uint64_t ifd = file.U32(4);
  if (!file.Has(ifd, 2)) {
    return false;
  }
  const uint32_t count = file.U16(ifd);
  // Each entry is 12 bytes: tag, type, count, then the value itself or an offset to it.
  if (!file.Has(ifd + 2, uint64_t{count} * 12)) {
    return false;
  }
  bool haveResolution[2] = {false, false};
  double resolution[2] = {0, 0};
  int unit = 2;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = ifd + 2 + uint64_t{i} * 12;
    const uint32_t tag = file.U16(entry);
    const uint32_t type = file.U16(entry + 2);
    const uint64_t n = file.U32(entry + 4);
    // Types 1, 3, 4 and 5 take 1, 2, 4 and 8 bytes per value; entries of any other type are
    // skipped.
    const uint64_t unitSize = type == 3 ? 2 : type == 4 ? 4 : type == 5 ? 8 : type == 1 ? 1 : 0;
    if (unitSize == 0 || n == 0) {
      continue;  // types and tags this page never needs
    }
    // Bounding n by the file size also keeps unitSize * n, with unitSize at most 8, from
    // overflowing.
    if (n > bytes.size()) {
      return false;  // more values than the file has bytes
    }
    const uint64_t total = unitSize * n;
    // Values that fit in four bytes sit in the entry at entry + 8; longer ones lie at the offset
    // stored there.
    const uint64_t at = total <= 4 ? entry + 8 : file.U32(entry + 8);
    if (!file.Has(at, total)) {
      return false;
    }
    // For type 5 the default branch reads the numerator of the k-th 8-byte pair.
    const auto value = [&](uint64_t k) -> uint64_t {
      switch (type) {
        case 1:
          return bytes[at + k];
        case 3:
          return file.U16(at + k * 2);
        default:
          return file.U32(at + k * unitSize);
      }
    };
    switch (tag) {
      case 256:
        facts.width = static_cast<uint32_t>(value(0));
        break;
      case 257:
        facts.height = static_cast<uint32_t>(value(0));
        break;
      case 258:
        // Only the first sample size is kept, so every other sample size must equal it.
        facts.bitsPerSample = static_cast<int>(value(0));
        for (uint64_t k = 1; k < n; ++k) {
          if (value(k) != value(0)) {
            error = "The TIFF image has samples of different sizes";
            return false;
          }
        }
        break;
      case 259:
        facts.compression = static_cast<int>(value(0));
        break;
      case 262:
        facts.photometric = static_cast<int>(value(0));
        break;
      case 266:
        facts.fillOrder = static_cast<int>(value(0));
        break;
      case 273:
      case 279: {
        // Offsets and byte counts become lists; their lengths are compared after the loop.
        auto& list = tag == 273 ? facts.stripOffsets : facts.stripByteCounts;
        list.resize(n);
        for (uint64_t k = 0; k < n; ++k) {
          list[k] = value(k);
        }
        break;
      }
      case 277:
        facts.samplesPerPixel = static_cast<int>(value(0));
        break;
      case 278:
        facts.rowsPerStrip = static_cast<uint32_t>(value(0));
        break;
      case 282:
      case 283:
        // Resolutions are taken only as numerator/denominator pairs; a zero in either leaves that
        // axis unset. For example, 600/1 gives 600.
        if (type == 5) {
          const uint32_t numerator = file.U32(at);
          const uint32_t denominator = file.U32(at + 4);
          const int axis = tag - 282;
          haveResolution[axis] = denominator != 0 && numerator != 0;
          resolution[axis] = haveResolution[axis] ? double(numerator) / denominator : 0;
        }
        break;
      case 284:
        facts.planarConfiguration = static_cast<int>(value(0));
        break;
      case 296:
        unit = static_cast<int>(value(0));
        break;
      case 317:
        facts.predictor = static_cast<int>(value(0));
        break;
      case 320: {
        // All reds, then all greens, then all blues, 16 bits each.
        const uint64_t entries = n / 3;
        if (type != 3 || entries == 0 || entries > 256) {
          return false;
        }
        facts.colorMap.resize(entries * 3);
        for (uint64_t k = 0; k < entries; ++k) {
          for (uint64_t c = 0; c < 3; ++c) {
            facts.colorMap[k * 3 + c] = static_cast<uint8_t>(value(c * entries + k) >> 8);
          }
        }
        break;
      }
      default:
        break;
    }
  }
  // Width, height and at least one strip are required, and the offsets and byte counts must pair
  // up.
  if (facts.width == 0 || facts.height == 0 || facts.stripOffsets.empty() ||
      facts.stripOffsets.size() != facts.stripByteCounts.size()) {
    return false;
  }
  if (facts.bitsPerSample == 0) {
    facts.bitsPerSample = 1;  // the TIFF default
  }
  // Without a unit the numbers are only an aspect ratio, not a resolution.
  if (haveResolution[0] && haveResolution[1] && (unit == 2 || unit == 3)) {
    const double scale = unit == 3 ? 2.54 : 1.0;
    facts.xResolution = resolution[0] * scale;
    facts.yResolution = resolution[1] * scale;
  }
  error.clear();
  return true;
}

namespace {

// The image kinds whose samples mean the same in TIFF and PDF, so that their coded strips can be
// embedded as they are. Black-and-white pages are left out: they are worth coding as Group 4.
bool PlainSamples(const TiffFacts& f) {
  // A planar layout other than 1 is accepted only with one sample per pixel. The kinds accepted
  // are 8-bit grey with photometric 0 or 1, 8-bit palette with a colour map, and 8-bit
  // three-sample RGB.
  if (f.planarConfiguration != 1 && f.samplesPerPixel != 1) {
    return false;
  }
  if (f.bitsPerSample == 8 && f.samplesPerPixel == 1) {
    return f.photometric == 0 || f.photometric == 1 || (f.photometric == 3 && !f.colorMap.empty());
  }
  return f.bitsPerSample == 8 && f.samplesPerPixel == 3 && f.photometric == 2;
}

}  // namespace

bool PageFromTiff(std::span<const uint8_t> bytes, PageImage& page, std::string& error) {
  TiffFacts facts;
  if (!ReadTiffFacts(bytes, facts, error)) {
    return false;
  }
  const bool recorded = facts.xResolution > 0 && facts.yResolution > 0;
  const double xResolution = recorded ? facts.xResolution : kDefaultResolution;
  const double yResolution = recorded ? facts.yResolution : kDefaultResolution;
  switch (PlanTiff(facts)) {
    case TiffPlan::Group4Strip: {
      const uint64_t offset = facts.stripOffsets[0];
      const uint64_t count = facts.stripByteCounts[0];
      // The range is tested as offset > size or count > size - offset, so that no sum can
      // overflow.
      if (offset > bytes.size() || count > bytes.size() - offset) {
        error = "The TIFF image's strip lies outside the file";
        return false;
      }
      // TIFF's WhiteIsZero is the fax convention; with BlackIsZero the coded 1 bits are black.
      page = PageFromGroup4(
          std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + count), facts.width,
          facts.height, facts.photometric == 1, xResolution, yResolution);
      return true;
    }
    case TiffPlan::LzwStrips: {
      // A rowsPerStrip of 0 or one above the height means a single strip of all rows. For example,
      // height 1000 with 256 rows per strip gives 4 strips, the last holding 232 rows.
      const uint32_t rowsPerStrip =
          facts.rowsPerStrip == 0 ? facts.height : std::min(facts.rowsPerStrip, facts.height);
      const size_t strips = (facts.height + rowsPerStrip - 1) / rowsPerStrip;
      const int bitsPerPixel = facts.bitsPerSample * facts.samplesPerPixel;
      if (strips != facts.stripOffsets.size()) {
        error = "The TIFF image's strips do not cover its rows";
        return false;
      }
      std::vector<uint64_t> stripBytes(strips);
      for (size_t s = 0; s < strips; ++s) {
        const uint64_t rows = std::min<uint64_t>(rowsPerStrip, facts.height - s * rowsPerStrip);
        // This is the decoded size each strip must have, which JoinLzwStrips checks. For example,
        // width 100 at 8 bits with 256 rows gives 25600 bytes.
        stripBytes[s] = rows * RowBytes(facts.width, bitsPerPixel);
      }
      page = PageImage{};
      if (!JoinLzwStrips(bytes, facts.stripOffsets, facts.stripByteCounts, stripBytes, page.data)) {
        error = "The TIFF image's LZW data is damaged";
        return false;
      }
      page.width = facts.width;
      page.height = facts.height;
      page.xResolution = xResolution;
      page.yResolution = yResolution;
      page.filter = ImageFilter::Lzw;
      // The TIFF predictor is passed on as it is; PlanTiff allows only 1 or 2 for LZW strips.
      page.predictor = facts.predictor;
      page.bitsPerComponent = facts.bitsPerSample;
      if (facts.samplesPerPixel == 3) {
        page.colorSpace = ColorSpace::Rgb;
      } else if (facts.photometric == 3) {
        page.colorSpace = ColorSpace::Indexed;
        page.palette = facts.colorMap;
      } else {
        page.colorSpace = ColorSpace::Gray;
        page.invert = facts.photometric == 0;
      }
      return true;
    }
    // Decode plans are served by PageFromDecodedTiff, so this function reports them as an error.
    case TiffPlan::Decode:
      error = "The TIFF image has to be decoded before it can be embedded";
      return false;
    case TiffPlan::Unsupported:
      break;
  }
  error = "The TIFF image uses a form this writer cannot embed";
  return false;
}

TiffPlan PlanTiff(const TiffFacts& f) {
  // The single strip of 1-bit, one-sample data with fill order 1 and photometric 0 or 1 is
  // embedded byte for byte.
  if (f.compression == 4 && f.stripOffsets.size() == 1 && f.bitsPerSample == 1 &&
      f.samplesPerPixel == 1 && f.fillOrder == 1 && (f.photometric == 0 || f.photometric == 1)) {
    return TiffPlan::Group4Strip;
  }
  // TIFF's horizontal predictor is PDF's predictor 2, but it differences colour-map indexes.
  if (f.compression == 5 && PlainSamples(f) &&
      (f.predictor == 1 || (f.predictor == 2 && f.photometric != 3))) {
    return TiffPlan::LzwStrips;
  }
  // What the imaging library's TIFF reader reads.
  const int64_t bits = int64_t{f.bitsPerSample} * f.samplesPerPixel;
  const bool codec = f.compression == 1 || f.compression == 2 || f.compression == 3 ||
                     f.compression == 4 || f.compression == 5 || f.compression == 32773;
  // Any predictor other than 1 ends in Unsupported here. For example, an 8-bit palette LZW TIFF
  // with predictor 2 is neither LzwStrips nor Decode, and a 4-bit grey TIFF fails the bit test.
  if ((bits == 1 || bits == 8 || bits == 24) && codec && f.predictor == 1 &&
      (f.samplesPerPixel == 1 || f.planarConfiguration == 1)) {
    return TiffPlan::Decode;
  }
  return TiffPlan::Unsupported;
}

bool IsJpeg(std::span<const uint8_t> b) {
  return b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8;
}

bool IsTiff(std::span<const uint8_t> b) {
  return b.size() >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42));
}

bool PageFromBytes(std::vector<uint8_t> bytes, PageImage& page, std::string& error) {
  if (IsJpeg(bytes)) {
    return PageFromJpeg(std::move(bytes), page, error);
  }
  if (IsTiff(bytes)) {
    // A Group 4 strip is taken out of the file's own buffer, without a copy of its data.
    TiffFacts facts;
    if (ReadTiffFacts(bytes, facts, error) && PlanTiff(facts) == TiffPlan::Group4Strip) {
      const uint64_t offset = facts.stripOffsets[0];
      const uint64_t count = facts.stripByteCounts[0];
      if (offset > bytes.size() || count > bytes.size() - offset) {
        error = "The TIFF image's strip lies outside the file";
        return false;
      }
      const bool recorded = facts.xResolution > 0 && facts.yResolution > 0;
      // Erasing the leading bytes and then resizing keeps the same allocation, so the strip moves
      // into the page without a second buffer the size of the file.
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(offset));
      bytes.resize(count);
      page = PageFromGroup4(std::move(bytes), facts.width, facts.height, facts.photometric == 1,
                            recorded ? facts.xResolution : kDefaultResolution,
                            recorded ? facts.yResolution : kDefaultResolution);
      return true;
    }
    // Every other TIFF plan goes to PageFromTiff, which reads the facts again and either builds
    // the page or gives the error.
    return PageFromTiff(bytes, page, error);
  }
  error = "The file is neither a JPEG nor a TIFF image";
  return false;
}

namespace {

// The clear and end codes follow the 256 single-byte codes, so the first free table entry is 258.
constexpr uint32_t kLzwClear = 256;
constexpr uint32_t kLzwEnd = 257;
constexpr uint32_t kLzwFirstFree = 258;

// The code width the decoder reads next, given the next free table entry: it grows one code
// before the table needs it.
int LzwWidth(uint32_t nextFree) {
  // For example, next free entry 510 still reads 9 bits, while 511 reads 10, one entry before 512
  // would need them.
  return nextFree + 1 < 512 ? 9 : nextFree + 1 < 1024 ? 10 : nextFree + 1 < 2048 ? 11 : 12;
}

// Packs codes most significant bit first into a buffer sized by the caller, growing it only if
// that estimate was short.
class BitWriter {
 public:
  // The buffer is sized up front to expected + 16 bytes; size_ counts the bytes written, and
  // Finish cuts the vector to it.
  BitWriter(std::vector<uint8_t>& out, size_t expected) : out_(out) { out_.resize(expected + 16); }
  void Put(uint32_t code, int width) {
    // Only the low bits_ bits of buffer_ are pending; bits shifted above them have already been
    // written out.
    buffer_ = (buffer_ << width) | code;
    bits_ += width;
    while (bits_ >= 8) {
      bits_ -= 8;
      if (size_ == out_.size()) {
        out_.resize(out_.size() * 2);
      }
      out_[size_++] = static_cast<uint8_t>(buffer_ >> bits_);
    }
  }
  void Finish() {
    if (bits_ > 0) {
      // The last byte is padded with zero bits.
      Put(0, 8 - bits_);
    }
    out_.resize(size_);
  }

 private:
  std::vector<uint8_t>& out_;
  size_t size_ = 0;
  uint64_t buffer_ = 0;
  int bits_ = 0;
};

}  // namespace

bool JoinLzwStrips(std::span<const uint8_t> file, const std::vector<uint64_t>& offsets,
                   const std::vector<uint64_t>& byteCounts, const std::vector<uint64_t>& stripBytes,
                   std::vector<uint8_t>& joined) {
  if (offsets.size() != byteCounts.size() || offsets.size() != stripBytes.size()) {
    return false;
  }
  joined.clear();
  uint64_t total = 0;
  for (size_t s = 0; s < offsets.size(); ++s) {
    if (offsets[s] > file.size() || byteCounts[s] > file.size() - offsets[s]) {
      return false;
    }
    total += byteCounts[s];
  }
  // Strips may overlap in a damaged file: never reserve more than the file could give.
  // Each strip gains at most one reset code and loses its end code.
  total = std::min<uint64_t>(total, file.size());
  BitWriter out(joined, total + 2 * offsets.size());
  // The joined stream's decoder state: it sees the codes we emit, so it is tracked apart from
  // each strip's own state.
  uint32_t outFree = kLzwFirstFree;
  bool outFirst = true;
  bool anyEmitted = false;
  // emit follows a decoder of the output: the width comes from outFree, a clear resets it, the
  // first code after a clear adds no entry, and each later code adds one, up to 4096.
  const auto emit = [&](uint32_t code) {
    if (code == kLzwClear && outFirst && anyEmitted) {
      return;  // the table is empty already
    }
    anyEmitted = true;
    out.Put(code, LzwWidth(outFree));
    if (code == kLzwClear) {
      outFree = kLzwFirstFree;
      outFirst = true;
    } else if (outFirst) {
      outFirst = false;
    } else if (outFree < 4096) {
      ++outFree;
    }
  };
  // Decoded length of every table entry, to check each strip's size without decoding it.
  std::vector<uint32_t> length(4096, 1);
  for (size_t s = 0; s < offsets.size(); ++s) {
    const uint8_t* data = file.data() + offsets[s];
    const uint64_t size = byteCounts[s];
    if (size >= 2 && data[0] == 0 && (data[1] & 1)) {
      return false;  // the old least-significant-bit-first coding
    }
    uint64_t pos = 0;
    uint64_t bits = 0;  // unread bits, at the bottom
    int bitCount = 0;
    uint32_t free = kLzwFirstFree;
    bool first = true;
    uint32_t previous = 0;
    uint64_t decoded = 0;
    bool ended = false;
    emit(kLzwClear);  // each strip was coded from an empty table
    while (!ended) {
      // The output restarts with a clear at each strip and carries every code except the end code,
      // so its widths follow the strip's own table.
      const int width = LzwWidth(free);
      while (bitCount < width) {
        if (pos == size) {
          return false;  // no end code
        }
        bits = (bits << 8) | data[pos++];
        bitCount += 8;
      }
      bitCount -= width;
      // Bits are read most significant first, topping up one byte at a time.
      const uint32_t code = static_cast<uint32_t>(bits >> bitCount) & ((1u << width) - 1);
      if (code == kLzwEnd) {
        ended = true;
      } else if (code == kLzwClear) {
        free = kLzwFirstFree;
        first = true;
        emit(code);
      } else {
        if (first) {
          if (code > 255) {
            return false;
          }
          first = false;
        } else {
          // A code equal to free names the entry being made; a larger code, or a code once the
          // table is full, rejects the strip.
          if (code > free || free >= 4096) {
            return false;
          }
          // The new entry is the previous string plus one byte.
          length[free] = (previous < kLzwFirstFree ? 1 : length[previous]) + 1;
          ++free;
        }
        // For a code equal to free, that entry was made just above, so its length is known. For
        // example, previous 65 then code 258 sets length[258] to 2 and adds 2.
        decoded += code < kLzwFirstFree ? 1 : length[code];
        previous = code;
        emit(code);
      }
    }
    // A strip that decodes to more or fewer bytes than its rows need is rejected.
    if (decoded != stripBytes[s]) {
      return false;
    }
  }
  // A single end code closes the joined stream at the output's current width.
  out.Put(kLzwEnd, LzwWidth(outFree));
  out.Finish();
  return true;
}

}  // namespace vlm::pdf
