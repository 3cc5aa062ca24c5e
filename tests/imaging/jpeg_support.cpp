/*
 * Gives the JPEG tests a scoped temporary folder, a shell runner that captures standard error,
 * binary PNM input and output, error measures between rasters, and a page-like synthetic picture.
 * It also copies rasters into and out of descriptors and walks JPEG marker segments. Rasters are
 * top-down RGB or grey, while descriptors are bottom-up blue, green, red, so PutRaster and
 * GetRaster flip the rows and reorder the channels.
 */
#include "tests/imaging/jpeg_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vlm::imaging::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vlm-jpeg-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so the string's own buffer is passed and kept only on
  // success.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps remove_all from throwing out of the destructor; failures are
  // ignored.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

CommandResult Run(const std::string& command) {
  CommandResult result;
  char errorsPath[] = "/tmp/vlm-jpeg-stderr-XXXXXX";
  const int fd = mkstemp(errorsPath);
  if (fd < 0) {
    return result;
  }
  close(fd);
  const int status = std::system((command + " 2>" + errorsPath).c_str());
  // Gives the exit code for a normal exit and -1 otherwise.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(errorsPath);
  result.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  unlink(errorsPath);
  return result;
}

namespace {
int ReadNumber(std::istream& in) {
  int c = in.get();
  // Skips whitespace and # comments up to the end of their line.
  while (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '#') {
    if (c == '#') {
      while (c != '\n' && c != EOF) {
        c = in.get();
      }
    }
    c = in.get();
  }
  int value = 0;
  while (c >= '0' && c <= '9') {
    value = value * 10 + (c - '0');
    // The character that ends the number is consumed, so after the maxval the single whitespace
    // byte is eaten and the stream sits on the first sample.
    c = in.get();
  }
  // Returns 0 when no digit follows, which callers see as a zero size or a wrong maxval.
  return value;
}
}  // namespace

bool ReadPnm(const std::string& path, Raster& raster) {
  std::ifstream in(path, std::ios::binary);
  char magic[2];
  if (!in.read(magic, 2) || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) {
    return false;
  }
  raster.channels = magic[1] == '5' ? 1 : 3;
  raster.width = ReadNumber(in);
  raster.height = ReadNumber(in);
  if (ReadNumber(in) != 255) {
    return false;
  }
  raster.samples.resize(static_cast<size_t>(raster.width) * raster.height * raster.channels);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(raster.samples.data()),
                                   static_cast<std::streamsize>(raster.samples.size())));
}

void WritePnm(const std::string& path, const Raster& raster) {
  std::ofstream out(path, std::ios::binary);
  out << (raster.channels == 1 ? "P5" : "P6") << "\n"
      << raster.width << " " << raster.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(raster.samples.data()),
            static_cast<std::streamsize>(raster.samples.size()));
}

double Psnr(const Raster& a, const Raster& b) {
  if (a.samples.size() != b.samples.size() || a.samples.empty()) {
    return 0.0;
  }
  double sum = 0.0;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    const double d = static_cast<double>(a.samples[i]) - b.samples[i];
    sum += d * d;
  }
  if (sum == 0.0) {
    return 99.0;
  }
  // Computes 10 * log10(255² / mean squared error), so a mean squared error of 1 gives about 48.1
  // dB; identical rasters give 99 above instead of infinity.
  return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.samples.size())));
}

int MaxDifference(const Raster& a, const Raster& b) {
  if (a.samples.size() != b.samples.size()) {
    // 256 exceeds any real difference of 8-bit samples, so mismatched sizes fail any tolerance.
    return 256;
  }
  int worst = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    worst = std::max(worst, std::abs(static_cast<int>(a.samples[i]) - b.samples[i]));
  }
  return worst;
}

Raster MakePicture(int width, int height, int channels) {
  Raster r{width, height, channels, {}};
  r.samples.resize(static_cast<size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double fx = static_cast<double>(x) / width;
      const double fy = static_cast<double>(y) / height;
      // Red ramps from 40 left to right, green from 60 top to bottom, and blue follows a sine
      // around 128.
      int base[3] = {static_cast<int>(40 + 180 * fx), static_cast<int>(60 + 150 * fy),
                     static_cast<int>(128 + 100 * std::sin(6.0 * (fx + fy)))};
      // Dark strokes every few rows, like lines of text on a page.
      if ((y / 6) % 4 == 1 && (x / 3) % 5 != 0 && x > width / 8 && x < width * 7 / 8) {
        // This covers rows 6-11, 30-35 and so on, with a gap every fifth 3-pixel column and the
        // outer eighths left clear.
        base[0] = 20, base[1] = 25, base[2] = 30;
      }
      // A flat white margin.
      if (y < height / 10) {
        base[0] = base[1] = base[2] = 250;
      }
      uint8_t* px = &r.samples[(static_cast<size_t>(y) * width + x) * channels];
      if (channels == 1) {
        px[0] = static_cast<uint8_t>((base[0] + base[1] + base[2]) / 3);
      } else {
        for (int c = 0; c < 3; ++c) {
          px[c] = static_cast<uint8_t>(std::clamp(base[c], 0, 255));
        }
      }
    }
  }
  return r;
}

void PutRaster(const Raster& raster, ImageDescriptor& image) {
  const int bits = image.bitmapInfo->biBitCount;
  for (int y = 0; y < raster.height; ++y) {
    // The raster goes in at (startX, startY), counted from the top, flipped into the bottom-up
    // buffer.
    uint8_t* row = image.buffer + static_cast<size_t>(image.bitmapInfo->biHeight - 1 -
                                                      static_cast<int>(image.startY) - y) *
                                      image.bytesPerRow;
    for (int x = 0; x < raster.width; ++x) {
      const uint8_t* s =
          &raster.samples[(static_cast<size_t>(y) * raster.width + x) * raster.channels];
      if (bits == 8) {
        // At 8 bits the first sample is stored as the byte itself, so an RGB raster keeps only its
        // red.
        row[image.startX + x] = s[0];
      } else {
        uint8_t* d = row + 3 * (image.startX + x);
        // Written as blue, green, red; a grey sample is copied to all three.
        d[0] = s[raster.channels == 3 ? 2 : 0];
        d[1] = s[raster.channels == 3 ? 1 : 0];
        d[2] = s[0];
      }
    }
  }
}

Raster GetRaster(const ImageDescriptor& image, int channels) {
  Raster r;
  // The region is inclusive at both ends.
  r.width = static_cast<int>(image.endX - image.startX + 1);
  r.height = static_cast<int>(image.endY - image.startY + 1);
  r.channels = channels;
  r.samples.resize(static_cast<size_t>(r.width) * r.height * channels);
  const int bits = image.bitmapInfo->biBitCount;
  for (int y = 0; y < r.height; ++y) {
    const uint8_t* row = image.buffer + static_cast<size_t>(image.bitmapInfo->biHeight - 1 -
                                                            static_cast<int>(image.startY) - y) *
                                            image.bytesPerRow;
    for (int x = 0; x < r.width; ++x) {
      uint8_t rgb[3];
      if (bits == 8) {
        // At 8 bits the byte indexes four-byte blue, green, red palette entries.
        const uint8_t* entry = image.palette + 4 * row[image.startX + x];
        rgb[0] = entry[2], rgb[1] = entry[1], rgb[2] = entry[0];
      } else {
        const uint8_t* s = row + 3 * (image.startX + x);
        rgb[0] = s[2], rgb[1] = s[1], rgb[2] = s[0];
      }
      uint8_t* d = &r.samples[(static_cast<size_t>(y) * r.width + x) * channels];
      if (channels == 1) {
        // A one-channel raster takes red alone, not an average.
        d[0] = rgb[0];
      } else {
        d[0] = rgb[0], d[1] = rgb[1], d[2] = rgb[2];
      }
    }
  }
  return r;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  return std::filesystem::exists(path);
}

std::vector<Segment> Segments(const std::vector<uint8_t>& file) {
  std::vector<Segment> out;
  size_t pos = 0;
  while (pos + 1 < file.size()) {
    if (file[pos] != 0xFF) {
      break;
    }
    const int marker = file[pos + 1];
    pos += 2;
    Segment s;
    s.marker = marker;
    // The start (D8) and end (D9) markers carry no length. The big-endian length counts its own
    // two bytes, so a length of 67 gives a 65-byte payload.
    if (marker != 0xD8 && marker != 0xD9 && pos + 2 <= file.size()) {
      const size_t length = (static_cast<size_t>(file[pos]) << 8) | file[pos + 1];
      // A length that is too small or runs past the file ends the walk without this segment.
      if (length < 2 || pos + length > file.size()) {
        break;
      }
      s.payload.assign(file.begin() + static_cast<long>(pos) + 2,
                       file.begin() + static_cast<long>(pos + length));
      pos += length;
    }
    out.push_back(s);
    if (marker == 0xDA) {
      // Entropy-coded data follows the start of scan, so nothing after it is parsed.
      break;
    }
  }
  return out;
}

std::vector<QuantTable> QuantTables(const std::vector<Segment>& segments) {
  static const int kNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  std::vector<QuantTable> out;
  for (const Segment& s : segments) {
    if (s.marker != 0xDB) {
      continue;
    }
    size_t p = 0;
    while (p < s.payload.size()) {
      QuantTable t;
      // A high nibble of 0 means 8-bit entries; otherwise each entry is two big-endian bytes. The
      // low nibble is the table id.
      t.precision = s.payload[p] >> 4;
      t.id = s.payload[p] & 15;
      ++p;
      t.values.assign(64, 0);
      // A segment may hold several tables, and a short one leaves its last entries at 0.
      for (int z = 0; z < 64 && p < s.payload.size(); ++z) {
        int v = s.payload[p++];
        if (t.precision) {
          v = (v << 8) | s.payload[p++];
        }
        // Entries arrive in zigzag order; the third lands at index 8, row 1 column 0.
        t.values[kNatural[z]] = v;
      }
      out.push_back(t);
    }
  }
  return out;
}

std::vector<std::vector<uint8_t>> HuffmanTables(const std::vector<Segment>& segments) {
  std::vector<std::vector<uint8_t>> out;
  for (const Segment& s : segments) {
    if (s.marker != 0xC4) {
      continue;
    }
    size_t p = 0;
    // Each table is a class/id byte, then 16 per-length code counts, then as many symbols as the
    // counts add up to.
    while (p + 17 <= s.payload.size()) {
      size_t total = 0;
      for (int i = 0; i < 16; ++i) {
        total += s.payload[p + 1 + i];
      }
      // Each table is kept whole, header included, and cut at the payload's end if the counts
      // claim more.
      out.emplace_back(
          s.payload.begin() + static_cast<long>(p),
          s.payload.begin() + static_cast<long>(std::min(p + 17 + total, s.payload.size())));
      p += 17 + total;
    }
  }
  return out;
}

}  // namespace vlm::imaging::testing
