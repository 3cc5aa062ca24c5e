// SaveTiff and LoadTiff of A4 300 dpi pages (2480 x 3508) side by side with libtiff doing the
// same job on the same page: same strips, same row conversion (blue-green-red to red-green-blue
// and back), same file system. Prints the time ratios and file sizes at the end.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "tests/imaging/tiff_test_support.h"

namespace {

using namespace vlm::imaging;

constexpr uint32_t kWidth = 2480;
constexpr uint32_t kHeight = 3508;

struct Job {
  const char* name;
  int bits;
  int compression;  // ours
  uint16_t libtiffCode;
};

const Job kJobs[] = {
    {"lzw24", 24, kTiffLzw, COMPRESSION_LZW},
    {"lzw8", 8, kTiffLzw, COMPRESSION_LZW},
    {"lzw1", 1, kTiffLzw, COMPRESSION_LZW},
    {"g4", 1, kTiffGroup4, COMPRESSION_CCITTFAX4},
    {"g3", 1, kTiffGroup3, COMPRESSION_CCITTFAX3},
    {"mh", 1, kTiffCcittHuffman, COMPRESSION_CCITTRLE},
    {"packbits1", 1, kTiffPackBits, COMPRESSION_PACKBITS},
};

std::string Directory() {
  static const std::string dir = [] {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/vlm-bench-tiff-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    return std::string(mkdtemp(name.data()));
  }();
  return dir;
}

ImageDescriptor& Page(int bits) {
  static std::map<int, ImageDescriptor> pages;
  auto it = pages.find(bits);
  if (it == pages.end()) {
    ImageDescriptor image{};
    AllocImage(&image, kWidth, kHeight, bits);
    testing::FillScanLikePage(image, 17);
    it = pages.emplace(bits, image).first;
  }
  return it->second;
}

std::string OurPath(const Job& job) {
  return Directory() + "/ours-" + job.name + ".tif";
}
std::string LibtiffPath(const Job& job) {
  return Directory() + "/libtiff-" + job.name + ".tif";
}

uint32_t RowBytes(int bits) {
  return bits == 1 ? (kWidth + 7) / 8 : kWidth * bits / 8;
}

bool SaveWithLibtiff(const std::string& path, const ImageDescriptor& image, const Job& job) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) {
    return false;
  }
  const uint32_t rowBytes = RowBytes(job.bits);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, job.bits == 24 ? 8 : job.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, job.bits == 24 ? 3 : 1);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, job.libtiffCode);
  const bool fax = job.bits == 1 && job.libtiffCode != COMPRESSION_PACKBITS &&
                   job.libtiffCode != COMPRESSION_LZW;
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
               job.bits == 24 ? PHOTOMETRIC_RGB
               : fax          ? PHOTOMETRIC_MINISWHITE
                              : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16384 / rowBytes);
  std::vector<uint8_t> row(rowBytes);
  bool ok = true;
  for (uint32_t y = 0; y < kHeight && ok; ++y) {
    const uint8_t* source = image.buffer + size_t{kHeight - 1 - y} * image.bytesPerRow;
    if (job.bits == 24) {
      for (uint32_t x = 0; x < kWidth; ++x) {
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
    ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
  }
  TIFFClose(tif);
  return ok;
}

bool LoadWithLibtiff(const std::string& path, ImageDescriptor& image, const Job& job) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) {
    return false;
  }
  uint16_t photometric = 0;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  const uint32_t rowBytes = RowBytes(job.bits);
  std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(tif)));
  uint32_t rowsPerStrip = 0;
  TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  bool ok = true;
  for (uint32_t s = 0; s < TIFFNumberOfStrips(tif) && ok; ++s) {
    const tmsize_t n =
        TIFFReadEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size()));
    ok = n >= 0;
    const uint32_t rows = static_cast<uint32_t>(n / rowBytes);
    for (uint32_t r = 0; r < rows && ok; ++r) {
      const uint32_t y = s * rowsPerStrip + r;
      uint8_t* target = image.buffer + size_t{kHeight - 1 - y} * image.bytesPerRow;
      const uint8_t* source = strip.data() + size_t{r} * rowBytes;
      if (job.bits == 24) {
        for (uint32_t x = 0; x < kWidth; ++x) {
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

uint64_t FileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

void SaveOurs(benchmark::State& state, const Job& job) {
  ImageDescriptor& page = Page(job.bits);
  for (auto _ : state) {
    unlink(OurPath(job).c_str());
    if (SaveTiff(OurPath(job).c_str(), &page, job.compression) != IMG_OK) {
      state.SkipWithError("SaveTiff failed");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(FileSize(OurPath(job)));
}

void SaveLibtiff(benchmark::State& state, const Job& job) {
  ImageDescriptor& page = Page(job.bits);
  for (auto _ : state) {
    unlink(LibtiffPath(job).c_str());
    if (!SaveWithLibtiff(LibtiffPath(job), page, job)) {
      state.SkipWithError("libtiff failed");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(FileSize(LibtiffPath(job)));
}

void LoadOurs(benchmark::State& state, const Job& job) {
  SaveTiff(OurPath(job).c_str(), &Page(job.bits), job.compression);
  ImageDescriptor image{};
  AllocImage(&image, kWidth, kHeight, job.bits);
  for (auto _ : state) {
    if (LoadTiff(OurPath(job).c_str(), &image) != IMG_OK) {
      state.SkipWithError("LoadTiff failed");
      break;
    }
  }
  FreeImage(&image);
}

void LoadLibtiff(benchmark::State& state, const Job& job) {
  SaveWithLibtiff(LibtiffPath(job), Page(job.bits), job);
  ImageDescriptor image{};
  AllocImage(&image, kWidth, kHeight, job.bits);
  for (auto _ : state) {
    if (!LoadWithLibtiff(LibtiffPath(job), image, job)) {
      state.SkipWithError("libtiff failed");
      break;
    }
  }
  FreeImage(&image);
}

// Remembers each run's time so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the median stands for the benchmark.
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") {
        continue;
      }
      const std::string name = run.run_name.str();
      times[name] = run.GetAdjustedCPUTime();
      auto bytes = run.counters.find("bytes");
      if (bytes != run.counters.end()) {
        sizes[name] = bytes->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> sizes;
};

}  // namespace

int main(int argc, char** argv) {
  TIFFSetWarningHandler(nullptr);
  for (const Job& job : kJobs) {
    benchmark::RegisterBenchmark((std::string("Save/ours/") + job.name).c_str(), SaveOurs, job)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Save/libtiff/") + job.name).c_str(), SaveLibtiff,
                                 job)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Load/ours/") + job.name).c_str(), LoadOurs, job)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Load/libtiff/") + job.name).c_str(), LoadLibtiff,
                                 job)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // CPU time: on a shared machine the wall clock mostly measures the neighbours.
  std::printf("\nspeed-up over libtiff (libtiff CPU time / our CPU time), file sizes in bytes\n");
  for (const Job& job : kJobs) {
    for (const char* op : {"Save", "Load"}) {
      const std::string ours = std::string(op) + "/ours/" + job.name;
      const std::string theirs = std::string(op) + "/libtiff/" + job.name;
      if (reporter.times.count(ours) && reporter.times.count(theirs) && reporter.times[ours] > 0) {
        std::printf("%-4s %-10s %6.2fx", op, job.name,
                    reporter.times[theirs] / reporter.times[ours]);
        if (reporter.sizes.count(ours)) {
          std::printf("   ours %9.0f  libtiff %9.0f", reporter.sizes[ours], reporter.sizes[theirs]);
        }
        std::printf("\n");
      }
    }
  }
  std::filesystem::remove_all(Directory());
  benchmark::Shutdown();
  return 0;
}
