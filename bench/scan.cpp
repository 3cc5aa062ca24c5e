// The whole per-page work of the transfer handler on an A4 page at 300 dpi (the scanner's bytes
// turned into a packed bitmap, taken into the work image, judged blank or not, cropped and
// written as an LZW TIFF page file, through the very calls the scan session makes) side by side
// with libtiff merely writing the same page as LZW. Colour, grey and line art; the ratios of
// processor time (the machine may be busy with other work) are printed at the end of the run.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "platform/scanner/page_builder.h"
#include "scan/page_transfer.h"

namespace {

using namespace vlm;

constexpr int kWidth = 2480;
constexpr int kHeight = 3508;
constexpr int kDpi = 300;

enum Kind { kColour, kGrey, kLineArt };

// What the scanner sends: SANE lines, top first, of white paper with a little noise and lines of
// text.
struct ScannerPage {
  SANE_Parameters parameters{};
  std::vector<uint8_t> bytes;
};

const ScannerPage& Scan(Kind kind) {
  static std::map<Kind, ScannerPage> pages;
  auto found = pages.find(kind);
  if (found != pages.end()) {
    return found->second;
  }
  ScannerPage& page = pages[kind];
  SANE_Parameters& p = page.parameters;
  p.format = kind == kColour ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
  p.depth = kind == kLineArt ? 1 : 8;
  p.last_frame = SANE_TRUE;
  p.pixels_per_line = kWidth;
  p.lines = kHeight;
  const int channels = kind == kColour ? 3 : 1;
  p.bytes_per_line = kind == kLineArt ? (kWidth + 7) / 8 : kWidth * channels;
  page.bytes.assign(size_t(p.bytes_per_line) * kHeight, 0);
  uint32_t seed = 12345;
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* line = page.bytes.data() + size_t(y) * p.bytes_per_line;
    for (int x = 0; x < kWidth; ++x) {
      seed = seed * 1103515245 + 12345;
      int noise = int((seed >> 16) & 7) - 3;
      bool text = y > 300 && y < 3100 && (y / 12) % 5 < 2 && x > 250 && x < 2230 &&
                  ((x * 7 + y / 60 * 13) / 9) % 6 < 4;
      int value = text ? 30 + noise : 245 + noise;
      if (kind == kLineArt) {
        if (value < 128) {
          line[x / 8] |= uint8_t(0x80 >> (x % 8));  // SANE: a set bit is black
        }
      } else {
        for (int c = 0; c < channels; ++c) {
          line[x * channels + c] = uint8_t(value - 4 * c);
        }
      }
    }
  }
  return page;
}

std::string PagePath(const char* what) {
  static std::string folder = [] {
    char pattern[] = "/tmp/vlm-bench-scan-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) {
      std::abort();
    }
    return std::string(made);
  }();
  return folder + "/" + what + ".tif";
}

void OurPage(benchmark::State& state, Kind kind) {
  const ScannerPage& scan = Scan(kind);
  std::string path = PagePath("ours");
  // A duplex run that drops blank pages and crops: every judgement runs on every page.
  ProfileRecord profile;
  profile.Duplex = 1;
  profile.DropBlankPages = 1;
  profile.AutoCrop = 1;
  imaging::ImageDescriptor work{};
  for (auto _ : state) {
    // The control's reading thread: the scanner's reads of at most 64 KiB into the page.
    scanner::PageBuilder builder(kDpi);
    builder.BeginFrame(scan.parameters);
    for (size_t at = 0; at < scan.bytes.size(); at += 65536) {
      builder.Append(scan.bytes.data() + at, std::min<size_t>(65536, scan.bytes.size() - at));
    }
    scanner::PackedDib dib = builder.Finish();
    // The transfer handler; the work image keeps the page until the next one comes.
    if (PreparePage(std::move(dib), profile, &work) != PageVerdict::kKeep) {
      state.SkipWithError("page not kept");
      break;
    }
    if (StorePage(path, &work, kDpi) != 0) {
      state.SkipWithError("save failed");
    }
  }
  imaging::FreeImage(&work);
}

// libtiff writing the same bytes as an LZW page, nothing else.
void LibtiffPage(benchmark::State& state, Kind kind) {
  const ScannerPage& scan = Scan(kind);
  std::string path = PagePath("libtiff");
  TIFFSetWarningHandler(nullptr);
  for (auto _ : state) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, kind == kLineArt ? 1 : 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, kind == kColour ? 3 : 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 kind == kColour    ? PHOTOMETRIC_RGB
                 : kind == kLineArt ? PHOTOMETRIC_MINISWHITE
                                    : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, float(kDpi));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, float(kDpi));
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    for (int y = 0; y < kHeight; ++y) {
      TIFFWriteScanline(
          tiff,
          const_cast<uint8_t*>(scan.bytes.data()) + size_t(y) * scan.parameters.bytes_per_line,
          uint32_t(y), 0);
    }
    TIFFClose(tiff);
  }
}

BENCHMARK_CAPTURE(OurPage, colour, kColour)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LibtiffPage, colour, kColour)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OurPage, grey, kGrey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LibtiffPage, grey, kGrey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OurPage, line_art, kLineArt)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LibtiffPage, line_art, kLineArt)->Unit(benchmark::kMillisecond);

// Keeps the times of the run so that the ratios can be printed after it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // With repetitions the ratio is taken between the medians; otherwise between the single runs.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        continue;
      }
      // The median comes after the repetitions it sums up.
      if (run.run_type == Run::RT_Iteration ||
          (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
        times[run.run_name.str()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* kind : {"colour", "grey", "line_art"}) {
    auto ours = reporter.times.find(std::string("OurPage/") + kind);
    auto theirs = reporter.times.find(std::string("LibtiffPage/") + kind);
    if (ours != reporter.times.end() && theirs != reporter.times.end()) {
      std::printf("%-8s whole page work / libtiff LZW write alone: %.2f\n", kind,
                  ours->second / theirs->second);
    }
  }
  std::remove(PagePath("ours").c_str());
  std::remove(PagePath("libtiff").c_str());
  rmdir(PagePath("x").substr(0, PagePath("x").size() - 6).c_str());
  benchmark::Shutdown();
  return 0;
}
