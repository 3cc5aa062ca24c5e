// SaveTiff and LoadTiff of scanner-like A4 300 dpi pages side by side with libtiff doing the
// same job on the same page: same row conversion (blue-green-red to red-green-blue and back),
// same file system; strips of about 16 KiB, fax pages in libtiff's one strip. Prints the time
// ratios and file sizes at the end.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/support/scan_pages.h"
#include "bench/support/scratch.h"
#include "imaging/imaging.h"

namespace {

using namespace vlm::imaging;
using vlm::bench::Content;
using vlm::bench::PageKind;
using vlm::bench::ScratchPath;

// One benchmarked case: the page it uses, the code passed to SaveTiff, and libtiff's compression
// tag for the same scheme. The name becomes part of the benchmark names and of the scratch file
// names.
struct Job {
  const char* name;
  PageKind kind;
  Content content;
  int compression;  // ours
  uint16_t libtiffCode;
};

// Each entry is registered four times in main (Save and Load, ours and libtiff), and the ratio
// table walks the same array in the same order. Adding an entry therefore adds both its benchmarks
// and its ratio lines.
const Job kJobs[] = {
    {"lzw24", PageKind::kColour, Content::kDocument, kTiffLzw, COMPRESSION_LZW},
    {"lzw24-blank", PageKind::kColour, Content::kBlank, kTiffLzw, COMPRESSION_LZW},
    {"lzw8", PageKind::kGrey, Content::kDocument, kTiffLzw, COMPRESSION_LZW},
    {"lzw1", PageKind::kLineArt, Content::kDocument, kTiffLzw, COMPRESSION_LZW},
    {"packbits8", PageKind::kGrey, Content::kDocument, kTiffPackBits, COMPRESSION_PACKBITS},
    {"packbits1", PageKind::kLineArt, Content::kDocument, kTiffPackBits, COMPRESSION_PACKBITS},
    {"g4", PageKind::kLineArt, Content::kDocument, kTiffGroup4, COMPRESSION_CCITTFAX4},
    {"g4-blank", PageKind::kLineArt, Content::kBlank, kTiffGroup4, COMPRESSION_CCITTFAX4},
    {"g3", PageKind::kLineArt, Content::kDocument, kTiffGroup3, COMPRESSION_CCITTFAX3},
    {"mh", PageKind::kLineArt, Content::kDocument, kTiffCcittHuffman, COMPRESSION_CCITTRLE},
};

// Draws each (kind, content) page once and keeps it until the program ends, so only the first
// benchmark using a page pays for drawing it. lzw1, packbits1, g3 and mh share one page. A null
// buffer marks a slot that operator[] has just default-constructed. The returned reference stays
// valid because std::map never moves its elements.
ImageDescriptor& Page(const Job& job) {
  static std::map<std::pair<PageKind, Content>, vlm::bench::ScanPage> pages;
  auto& page = pages[{job.kind, job.content}];
  if (page.image.buffer == nullptr) {
    page = vlm::bench::MakeScanPage(job.kind, job.content);
  }
  return page.image;
}

// Bits per pixel of the job's page, matching the three ScanPage formats.
int Bits(const Job& job) {
  return job.kind == PageKind::kColour ? 24 : job.kind == PageKind::kGrey ? 8 : 1;
}

std::string OurPath(const Job& job) {
  return ScratchPath(std::string("ours-") + job.name + ".tif");
}
std::string LibtiffPath(const Job& job) {
  return ScratchPath(std::string("libtiff-") + job.name + ".tif");
}

// Row bytes without the 4-byte padding, rounded up to whole bytes: a 2480-pixel line-art row takes
// (2480 + 7) / 8 = 310 bytes, and a colour row takes 7440.
uint32_t RowBytes(const ImageDescriptor& image) {
  return (image.bitmapInfo->biWidth * image.bitmapInfo->biBitCount + 7) / 8;
}

// True for the three CCITT codes, which get one strip and min-is-white on save.
bool Fax(const Job& job) {
  return job.libtiffCode == COMPRESSION_CCITTFAX4 || job.libtiffCode == COMPRESSION_CCITTFAX3 ||
         job.libtiffCode == COMPRESSION_CCITTRLE;
}

// Fax pages go in one strip, libtiff's usual choice for them; the rest in strips of about 16 KiB
// as ours.
bool SaveWithLibtiff(const std::string& path, const ImageDescriptor& image, const Job& job) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) {
    return false;
  }
  const int bits = Bits(job);
  const uint32_t width = image.bitmapInfo->biWidth;
  const uint32_t height = image.bitmapInfo->biHeight;
  const uint32_t rowBytes = RowBytes(image);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  // Colour is written as three 8-bit samples; grey and line art as one sample of 8 or 1 bit.
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits == 24 ? 8 : bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, bits == 24 ? 3 : 1);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, job.libtiffCode);
  const bool fax = Fax(job);
  // Fax pages are stored min-is-white, so their bytes are inverted below; other grey and line-art
  // pages are min-is-black and copied unchanged.
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
               bits == 24 ? PHOTOMETRIC_RGB
               : fax      ? PHOTOMETRIC_MINISWHITE
                          : PHOTOMETRIC_MINISBLACK);
  // Rows per strip are 16384 / rowBytes, at least 1: 2 rows for a 7440-byte colour row, 6 for a
  // 2480-byte grey row, 52 for a 310-byte line-art row. Fax pages take the whole height in one
  // strip.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, fax ? height : std::max<uint32_t>(1, 16384 / rowBytes));
  std::vector<uint8_t> row(rowBytes);
  bool ok = true;
  for (uint32_t y = 0; y < height && ok; ++y) {
    // TIFF rows run top-down and the buffer bottom-up, so TIFF row y comes from buffer row
    // height-1-y. bytesPerRow includes the padding; rowBytes does not.
    const uint8_t* source = image.buffer + size_t{height - 1 - y} * image.bytesPerRow;
    if (bits == 24) {
      for (uint32_t x = 0; x < width; ++x) {
        // The buffer holds blue, green, red, and TIFF RGB wants red, green, blue, so the outer
        // bytes swap.
        row[3 * x] = source[3 * x + 2];
        row[3 * x + 1] = source[3 * x + 1];
        row[3 * x + 2] = source[3 * x];
      }
    } else if (fax) {
      for (uint32_t i = 0; i < rowBytes; ++i) {
        row[i] = static_cast<uint8_t>(~source[i]);
      }
    } else {
      std::memcpy(row.data(), source, rowBytes);
    }
    // A negative return ends the loop at the first failed row; TIFFClose still runs.
    ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
  }
  TIFFClose(tif);
  return ok;
}

// Fills an image already allocated at the page's size and depth; width and height come from that
// image, not from the file's tags.
bool LoadWithLibtiff(const std::string& path, ImageDescriptor& image, const Job& job) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) {
    return false;
  }
  uint16_t photometric = 0;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  const uint32_t width = image.bitmapInfo->biWidth;
  const uint32_t height = image.bitmapInfo->biHeight;
  const uint32_t rowBytes = RowBytes(image);
  // One buffer the size of a full strip, reused for every strip.
  std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif)));
  uint32_t rowsPerStrip = 0;
  TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  bool ok = true;
  for (uint32_t s = 0; s < TIFFNumberOfStrips(tif) && ok; ++s) {
    const tmsize_t n =
        TIFFReadEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size()));
    ok = n >= 0;
    // Counts the rows actually decoded; the last strip may hold fewer, as 3508 grey rows in strips
    // of 6 leave 4. A failed read makes n negative and ok false, which also skips the row loop.
    const uint32_t rows = static_cast<uint32_t>(n / rowBytes);
    for (uint32_t r = 0; r < rows && ok; ++r) {
      // Strip s starts at top-down row s * rowsPerStrip, mapped into the bottom-up buffer as in
      // the save.
      const uint32_t y = s * rowsPerStrip + r;
      uint8_t* target = image.buffer + size_t{height - 1 - y} * image.bytesPerRow;
      const uint8_t* source = strip.data() + size_t{r} * rowBytes;
      if (Bits(job) == 24) {
        for (uint32_t x = 0; x < width; ++x) {
          target[3 * x] = source[3 * x + 2];
          target[3 * x + 1] = source[3 * x + 1];
          target[3 * x + 2] = source[3 * x];
        }
      } else if (photometric == PHOTOMETRIC_MINISWHITE) {
        for (uint32_t i = 0; i < rowBytes; ++i) {
          target[i] = static_cast<uint8_t>(~source[i]);
        }
      } else {
        std::memcpy(target, source, rowBytes);
      }
    }
  }
  TIFFClose(tif);
  return ok;
}

using vlm::bench::FileSize;

// Each timed iteration first deletes the last output, so every save makes a new file and the
// unlink is part of the measured time. The size counter reads the file from the last iteration.
void SaveOurs(benchmark::State& state, const Job& job) {
  ImageDescriptor& page = Page(job);
  for (auto _ : state) {
    unlink(OurPath(job).c_str());
    if (SaveTiff(OurPath(job).c_str(), &page, job.compression) != IMG_OK) {
      state.SkipWithError("SaveTiff failed");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(FileSize(OurPath(job)));
}

// The libtiff counterpart, with the same unlink inside the timed loop and the same size counter.
void SaveLibtiff(benchmark::State& state, const Job& job) {
  ImageDescriptor& page = Page(job);
  for (auto _ : state) {
    unlink(LibtiffPath(job).c_str());
    if (!SaveWithLibtiff(LibtiffPath(job), page, job)) {
      state.SkipWithError("libtiff failed");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(FileSize(LibtiffPath(job)));
}

// The file is written once before timing, without checking the result. Then it is loaded
// repeatedly into one image allocated outside the loop, so allocation is not timed.
void LoadOurs(benchmark::State& state, const Job& job) {
  SaveTiff(OurPath(job).c_str(), &Page(job), job.compression);
  ImageDescriptor image{};
  AllocImage(&image, vlm::bench::PageWidth(), vlm::bench::PageHeight(), Bits(job));
  for (auto _ : state) {
    if (LoadTiff(OurPath(job).c_str(), &image) != IMG_OK) {
      state.SkipWithError("LoadTiff failed");
      break;
    }
  }
  FreeImage(&image);
}

// The file is both written and read by libtiff, with the page converted the same way as in the
// save.
void LoadLibtiff(benchmark::State& state, const Job& job) {
  SaveWithLibtiff(LibtiffPath(job), Page(job), job);
  ImageDescriptor image{};
  AllocImage(&image, vlm::bench::PageWidth(), vlm::bench::PageHeight(), Bits(job));
  for (auto _ : state) {
    if (!LoadWithLibtiff(LibtiffPath(job), image, job)) {
      state.SkipWithError("libtiff failed");
      break;
    }
  }
  FreeImage(&image);
}

}  // namespace

int main(int argc, char** argv) {
  // A null handler silences libtiff's warnings so they do not mix with the benchmark output.
  TIFFSetWarningHandler(nullptr);
  for (const Job& job : kJobs) {
    for (const char* op : {"Save", "Load"}) {
      // Names such as "Save/ours/lzw24" must match the names PrintRatio looks up below.
      const bool save = op[0] == 'S';
      benchmark::RegisterBenchmark((std::string(op) + "/ours/" + job.name).c_str(),
                                   save ? SaveOurs : LoadOurs, job)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((std::string(op) + "/libtiff/" + job.name).c_str(),
                                   save ? SaveLibtiff : LoadLibtiff, job)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  // Collects the results during the run so the ratios can be printed afterwards.
  vlm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nSpeed-up over libtiff (libtiff time / our time; above 1 we are faster), bytes "
      "libtiff / ours:\n");
  for (const Job& job : kJobs) {
    for (const char* op : {"Save", "Load"}) {
      const std::string label = std::string(op) + " " + job.name;
      // libtiff comes first and ours second, as the printed header says: above 1, ours is faster.
      reporter.PrintRatio(label.c_str(), std::string(op) + "/libtiff/" + job.name,
                          std::string(op) + "/ours/" + job.name);
    }
  }
  benchmark::Shutdown();
  // The exit status comes from the reporter.
  return reporter.ExitCode();
}
