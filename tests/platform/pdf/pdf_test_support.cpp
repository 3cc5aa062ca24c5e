/*
 * Support for the PDF tests: scratch folders, seeded synthetic pixels, image files built from
 * those pixels, and the text output of command-line PDF tools parsed into plain structs. MakeJpeg
 * and MakeTiff write their input into a TempFolder and hand it to cjpeg or tiffcp through Run,
 * then adjust or keep the result. Render, PdfPageSize, ListImages, QpdfProblems and PdfInfoField
 * each run one tool over a finished PDF and read back only the fields the tests compare.
 * Intermediate files are removed once used; the folder itself goes with the TempFolder.
 */
#include "tests/platform/pdf/pdf_test_support.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vlm::pdf::testing {

TempFolder::TempFolder() {
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern string itself becomes the
  // folder's path.
  std::string pattern = std::string(VLM_BINARY_DIR) + "/pdf-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // Setting VLM_KEEP_TEST_FILES leaves the folder and everything in it on disk.
  if (std::getenv("VLM_KEEP_TEST_FILES") != nullptr) {
    return;  // for looking at what a failing test wrote
  }
  // The error_code overload of remove_all reports failure instead of throwing, so a destructor
  // never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempFolder::Names() const {
  std::vector<std::string> names;
  // directory_iterator gives no particular order, so callers should not rely on the order of the
  // names.
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

Pixels NoisyPixels(uint32_t width, uint32_t height, int channels, uint32_t seed) {
  Pixels p{width, height, channels, {}};
  // A fixed seed gives the same pixels on every run; each sample is the low byte of one 32-bit
  // draw.
  std::mt19937 random(seed);
  p.samples.resize(size_t{width} * height * channels);
  for (auto& s : p.samples) {
    s = static_cast<uint8_t>(random());
  }
  return p;
}

Pixels BilevelPixels(uint32_t width, uint32_t height, uint32_t seed) {
  // Every pixel starts white (1); the runs below paint over it.
  Pixels p{width, height, 1, std::vector<uint8_t>(size_t{width} * height, 1)};
  std::mt19937 random(seed);
  // Short black strokes on white, like letters: long runs with frequent changes.
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width;) {
      // Runs are 1 to 9 pixels long, and about one run in three is black; the last run is cut at
      // the row's end.
      const uint32_t run = 1 + random() % 9;
      const bool black = random() % 3 == 0;
      for (uint32_t k = 0; k < run && x < width; ++k, ++x) {
        p.samples[size_t{y} * width + x] = black ? 0 : 1;
      }
    }
  }
  return p;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector, with no error reported.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

namespace {

// Binary PGM or PPM with a maxval of 255, the input cjpeg reads; samples follow the header
// unchanged.
std::vector<uint8_t> Pnm(const Pixels& pixels) {
  const std::string header = std::string(pixels.channels == 3 ? "P6" : "P5") + "\n" +
                             std::to_string(pixels.width) + " " + std::to_string(pixels.height) +
                             "\n255\n";
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), pixels.samples.begin(), pixels.samples.end());
  return out;
}

// Little-endian, as the "II" TIFF header below requires.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

std::string MakeJpeg(const TempFolder& folder, const std::string& name, const Pixels& pixels,
                     int units, int xDensity, int yDensity, const std::string& options) {
  const std::string source = folder.File(name + ".pnm");
  const std::string path = folder.File(name);
  WriteBytes(source, Pnm(pixels));
  const CommandResult r =
      Run("cjpeg " + options + " -outfile " + Quote(path) + " " + Quote(source));
  // A cjpeg failure throws with its output, so the test stops instead of reading a stale or
  // missing file.
  if (r.exitCode != 0) {
    throw std::runtime_error("cjpeg failed: " + r.output);
  }
  std::vector<uint8_t> jpeg = ReadBytes(path);
  // cjpeg puts the JFIF segment first: units at 13, densities at 14 and 16, big-endian.
  if (jpeg.size() < 18 || jpeg[2] != 0xFF || jpeg[3] != 0xE0) {
    throw std::runtime_error("cjpeg wrote no JFIF segment");
  }
  jpeg[13] = static_cast<uint8_t>(units);
  jpeg[14] = static_cast<uint8_t>(xDensity >> 8);
  jpeg[15] = static_cast<uint8_t>(xDensity);
  jpeg[16] = static_cast<uint8_t>(yDensity >> 8);
  jpeg[17] = static_cast<uint8_t>(yDensity);
  WriteBytes(path, jpeg);
  // Only the JPEG stays in the folder; the PNM source is deleted.
  std::filesystem::remove(source);
  return path;
}

std::string MakeTiff(const TempFolder& folder, const std::string& name, const Pixels& pixels,
                     const std::string& tiffcpOptions, int photometric, double dpi,
                     const std::vector<uint8_t>& palette) {
  // Pixels count as bilevel only with one channel, one sample per pixel, photometric other than 3,
  // no palette, and every sample 0 or 1. A grey image whose samples happen to be only 0 and 1 is
  // therefore written as bilevel too.
  const bool bilevel =
      pixels.channels == 1 && pixels.samples.size() == size_t{pixels.width} * pixels.height &&
      photometric != 3 && palette.empty() &&
      std::all_of(pixels.samples.begin(), pixels.samples.end(), [](uint8_t s) { return s <= 1; });
  std::vector<uint8_t> strip;
  if (bilevel) {
    // Rows are packed most significant bit first and padded to whole bytes: width 45 needs 6
    // bytes.
    const size_t rowBytes = (pixels.width + 7) / 8;
    strip.assign(rowBytes * pixels.height, 0);
    for (uint32_t y = 0; y < pixels.height; ++y) {
      for (uint32_t x = 0; x < pixels.width; ++x) {
        // With photometric 1 (black is zero) the white sample 1 is stored as bit 1; with
        // photometric 0 (white is zero) the sample is flipped, so white is stored as 0.
        const int bit = photometric == 0 ? 1 - pixels.samples[size_t{y} * pixels.width + x]
                                         : pixels.samples[size_t{y} * pixels.width + x];
        if (bit) {
          strip[y * rowBytes + x / 8] |= 0x80 >> (x % 8);
        }
      }
    }
  } else {
    strip = pixels.samples;
  }
  const int spp = pixels.channels;
  const int bps = bilevel ? 1 : 8;
  // Bilevel keeps the caller's photometric; otherwise 3 channels give RGB (2), and one channel
  // gives grey (1) or, with a palette, palette colour (3).
  const int photo = bilevel ? photometric : spp == 3 ? 2 : palette.empty() ? 1 : 3;

  // One IFD entry: TIFF tag, field type (3 short, 4 long, 5 rational), value count and the value's
  // bytes.
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint8_t> value;  // little-endian bytes
  };
  std::vector<Entry> entries;
  const auto shorts = [](std::vector<uint32_t> values) {
    std::vector<uint8_t> b;
    for (uint32_t v : values) {
      Put16(b, v);
    }
    return b;
  };
  const auto longs = [](uint32_t v) {
    std::vector<uint8_t> b;
    Put32(b, v);
    return b;
  };
  // Entries are pushed in ascending tag order, which TIFF requires within an IFD.
  entries.push_back({256, 4, 1, longs(pixels.width)});
  entries.push_back({257, 4, 1, longs(pixels.height)});
  entries.push_back({258, 3, static_cast<uint32_t>(spp), shorts(std::vector<uint32_t>(spp, bps))});
  entries.push_back({259, 3, 1, shorts({1})});
  entries.push_back({262, 3, 1, shorts({static_cast<uint32_t>(photo)})});
  entries.push_back({273, 4, 1, longs(0)});  // patched below
  entries.push_back({277, 3, 1, shorts({static_cast<uint32_t>(spp)})});
  // Rows per strip equals the height, so the whole image is one uncompressed strip, and its byte
  // count is the strip's full size.
  entries.push_back({278, 4, 1, longs(pixels.height)});
  entries.push_back({279, 4, 1, longs(static_cast<uint32_t>(strip.size()))});
  if (dpi > 0) {
    std::vector<uint8_t> rational;
    // The resolution is stored as dpi * 100 over 100: 300 dpi becomes 30000/100, and any fraction
    // beyond two decimals is truncated.
    Put32(rational, static_cast<uint32_t>(dpi * 100));
    Put32(rational, 100);
    entries.push_back({282, 5, 1, rational});
    entries.push_back({283, 5, 1, rational});
  }
  if (spp == 3) {
    entries.push_back({284, 3, 1, shorts({1})});
  }
  if (dpi > 0) {
    // Resolution unit 2 is inches, matching the dpi given.
    entries.push_back({296, 3, 1, shorts({2})});
  }
  if (!palette.empty()) {
    const size_t n = palette.size() / 3;
    // The colour map always has 256 entries per channel, all reds, then all greens, then all
    // blues; entries past the palette stay 0. Scaling by 257 widens 8 bits to 16: 255 becomes
    // 65535.
    std::vector<uint32_t> map(256 * 3, 0);
    for (size_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) {
        map[c * 256 + i] = palette[i * 3 + c] * 257u;
      }
    }
    entries.push_back({320, 3, 256 * 3, shorts(map)});
  }

  // "II" marks little-endian, 42 is the TIFF magic, and the only IFD starts right after this
  // 8-byte header.
  std::vector<uint8_t> file = {'I', 'I', 42, 0};
  Put32(file, 8);
  // An IFD is a 2-byte count, 12 bytes per entry and a 4-byte next-IFD offset, so values too long
  // for an entry start at 8 + ifdSize. With 9 entries that is 2 + 108 + 4 = 114, so at offset 122.
  const size_t ifdSize = 2 + entries.size() * 12 + 4;
  size_t extra = 8 + ifdSize;
  std::vector<uint8_t> outOfLine;
  Put16(file, static_cast<uint32_t>(entries.size()));
  std::vector<size_t> stripOffsetAt;
  for (const Entry& e : entries) {
    Put16(file, e.tag);
    Put16(file, e.type);
    Put32(file, e.count);
    // Values of up to four bytes are stored in the entry, padded with zeros; longer ones, such as
    // three bits-per-sample shorts, a rational or the colour map, are appended after the IFD and
    // referenced by offset.
    if (e.value.size() <= 4) {
      // The strip offset is not known until the out-of-line data is placed, so its slot is
      // remembered and patched afterwards.
      if (e.tag == 273) {
        stripOffsetAt.push_back(file.size());
      }
      std::vector<uint8_t> v = e.value;
      v.resize(4, 0);
      file.insert(file.end(), v.begin(), v.end());
    } else {
      Put32(file, static_cast<uint32_t>(extra + outOfLine.size()));
      outOfLine.insert(outOfLine.end(), e.value.begin(), e.value.end());
    }
  }
  // A next-IFD offset of 0 ends the file after a single image.
  Put32(file, 0);
  file.insert(file.end(), outOfLine.begin(), outOfLine.end());
  // The strip follows the out-of-line values; its offset is written little-endian into each
  // remembered slot.
  const uint32_t stripOffset = static_cast<uint32_t>(file.size());
  for (size_t at : stripOffsetAt) {
    file[at] = stripOffset & 0xFF;
    file[at + 1] = (stripOffset >> 8) & 0xFF;
    file[at + 2] = (stripOffset >> 16) & 0xFF;
    file[at + 3] = stripOffset >> 24;
  }
  file.insert(file.end(), strip.begin(), strip.end());

  const std::string path = folder.File(name);
  // With no tiffcp options the uncompressed file is the result.
  if (tiffcpOptions.empty()) {
    WriteBytes(path, file);
    return path;
  }
  // tiffcp recodes the uncompressed file into `path`; the intermediate file is removed only once
  // tiffcp succeeds.
  const std::string source = folder.File(name + ".raw.tif");
  WriteBytes(source, file);
  const CommandResult r = Run("tiffcp " + tiffcpOptions + " " + Quote(source) + " " + Quote(path));
  if (r.exitCode != 0) {
    throw std::runtime_error("tiffcp failed: " + r.output);
  }
  std::filesystem::remove(source);
  return path;
}

Pixels Render(const std::string& pdf, int page, double dpi, int channels, bool mono) {
  // With -singlefile, pdftoppm writes `root` plus an extension chosen by the mode, with no page
  // number added.
  const std::string root = pdf + ".render";
  const std::string mode = mono ? "-mono" : channels == 1 ? "-gray" : "";
  // Poppler draws an image one device pixel wider, interpolated, when its edge falls exactly on
  // a pixel boundary; a hair less than the page's resolution keeps the drawing one to one.
  char resolution[32];
  // At 96 dpi this passes "95.999040".
  std::snprintf(resolution, sizeof resolution, "%.6f", dpi * (1 - 1e-5));
  const CommandResult r =
      Run(std::string("pdftoppm -r ") + resolution + " -f " + std::to_string(page) + " -l " +
          std::to_string(page) + " " + mode + " -singlefile " + Quote(pdf) + " " + Quote(root));
  if (r.exitCode != 0) {
    throw std::runtime_error("pdftoppm failed: " + r.output);
  }
  const std::string file = root + (mono ? ".pbm" : channels == 1 ? ".pgm" : ".ppm");
  const std::vector<uint8_t> bytes = ReadBytes(file);
  std::filesystem::remove(file);
  // Header: magic, width, height, (maxval), one whitespace byte; no comments from pdftoppm.
  std::string text(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
  std::istringstream header(text);
  std::string magic;
  Pixels p;
  header >> magic >> p.width >> p.height;
  int maxval = 1;
  if (magic != "P4") {
    header >> maxval;
  }
  // tellg points just after the last header number; the +1 skips the single whitespace byte before
  // the samples.
  const size_t start = static_cast<size_t>(header.tellg()) + 1;
  p.channels = magic == "P6" ? 3 : 1;
  if (magic == "P4") {
    const size_t rowBytes = (p.width + 7) / 8;
    for (uint32_t y = 0; y < p.height; ++y) {
      for (uint32_t x = 0; x < p.width; ++x) {
        const uint8_t byte = bytes.at(start + y * rowBytes + x / 8);
        // The bit is flipped so the result uses the Pixels convention of 0 black, 1 white, as
        // BilevelPixels does.
        p.samples.push_back((byte >> (7 - x % 8)) & 1 ? 0 : 1);  // PBM: 1 is black
      }
    }
  } else {
    // Grey and colour samples are taken as they follow the header, one byte each.
    p.samples.assign(bytes.begin() + start, bytes.end());
  }
  return p;
}

PageSize PdfPageSize(const std::string& pdf, int page) {
  const CommandResult r =
      Run("pdfinfo -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + Quote(pdf));
  // pdfinfo right-aligns the page number in four columns: page 1 gives "Page    1 size:", page 12
  // gives "Page   12 size:".
  const std::string key = "Page " +
                          std::string(4 - std::min<size_t>(4, std::to_string(page).size()), ' ') +
                          std::to_string(page) + " size:";
  // When the line is missing or unreadable, the size stays 0 by 0.
  PageSize size;
  const size_t at = r.output.find(key);
  if (at != std::string::npos) {
    std::sscanf(r.output.c_str() + at + key.size(), " %lf x %lf", &size.width, &size.height);
  }
  return size;
}

std::vector<ListedImage> ListImages(const std::string& pdf) {
  const CommandResult r = Run("pdfimages -list " + Quote(pdf));
  std::vector<ListedImage> images;
  std::istringstream lines(r.output);
  std::string line;
  int lineNumber = 0;
  while (std::getline(lines, line)) {
    // Every line after those two is read as one image.
    if (++lineNumber <= 2) {
      continue;  // the heading and its rule
    }
    std::istringstream fields(line);
    ListedImage image;
    std::string number, type, comp, interp;
    // Columns are split on whitespace in the order pdfimages prints them; the number, type,
    // component count and interpolation columns are read and dropped.
    fields >> image.page >> number >> type >> image.width >> image.height >> image.color >> comp >>
        image.bitsPerComponent >> image.encoding >> interp >> image.object;
    images.push_back(image);
  }
  return images;
}

std::string QpdfProblems(const std::string& pdf) {
  const CommandResult r = Run("qpdf --check " + Quote(pdf));
  // Passing needs both a zero exit code and no "WARNING" in the output; otherwise the exit code
  // and the full output are returned.
  if (r.exitCode == 0 && r.output.find("WARNING") == std::string::npos) {
    return "";
  }
  return "exit " + std::to_string(r.exitCode) + ": " + r.output;
}

std::string PdfInfoField(const std::string& pdf, const std::string& field) {
  const CommandResult r = Run("pdfinfo -isodates -enc UTF-8 " + Quote(pdf));
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind at position 0 tests for a prefix, so "Title:" matches only at the start of a line. The
    // spaces after the colon are skipped: "Title:   Foo" gives "Foo". A missing field gives an
    // empty string.
    if (line.rfind(field + ":", 0) == 0) {
      const size_t value = line.find_first_not_of(' ', field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

}  // namespace vlm::pdf::testing
