// The whole per-page work of the transfer handler on a scanner-like A4 page at 300 dpi (the
// scanner's bytes turned into a packed bitmap, taken into the work image, judged blank or not and
// written as an LZW TIFF page file, through the very calls the scan session makes) side by side
// with libtiff merely writing the same page as LZW. Cropping is off, so both sides write the
// whole page. Colour, grey and line art; the ratios of processor time (the machine may be busy
// with other work) and the file sizes are printed at the end of the run.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/support/scan_pages.h"
#include "bench/support/scratch.h"
#include "imaging/imaging.h"
#include "platform/scanner/page_builder.h"
#include "scan/page_transfer.h"

namespace {

using namespace vlm;

constexpr int kDpi = 300;

enum Kind { kColour, kGrey, kLineArt };

// What the scanner sends: SANE lines, top first.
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
  const bench::ScanPage scan = bench::MakeScanPage(kind == kColour ? bench::PageKind::kColour
                                                   : kind == kGrey ? bench::PageKind::kGrey
                                                                   : bench::PageKind::kLineArt,
                                                   bench::Content::kDocument);
  ScannerPage& page = pages[kind];
  SANE_Parameters& p = page.parameters;
  p.format = kind == kColour ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
  p.depth = kind == kLineArt ? 1 : 8;
  p.last_frame = SANE_TRUE;
  p.pixels_per_line = static_cast<SANE_Int>(scan.width());
  p.lines = static_cast<SANE_Int>(scan.height());
  p.bytes_per_line = static_cast<SANE_Int>(scan.rowBytes());
  page.bytes = scan.TopDownRows(/*oneIsBlack=*/true);  // SANE: a set bit is black
  return page;
}

std::string PagePath(const char* what) {
  return bench::ScratchPath(std::string(what) + ".tif");
}

void OurPage(benchmark::State& state, Kind kind) {
  const ScannerPage& scan = Scan(kind);
  std::string path = PagePath("ours");
  // A duplex run that drops blank pages: the blank-page judgement runs on every page. No
  // cropping, so that the page written is the one libtiff writes.
  ProfileRecord profile;
  profile.Duplex = 1;
  profile.DropBlankPages = 1;
  profile.AutoCrop = 0;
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
  state.counters["bytes"] = static_cast<double>(bench::FileSize(path));
}

// libtiff writing the same bytes as an LZW page, nothing else.
void LibtiffPage(benchmark::State& state, Kind kind) {
  const ScannerPage& scan = Scan(kind);
  std::string path = PagePath("libtiff");
  TIFFSetWarningHandler(nullptr);
  for (auto _ : state) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, scan.parameters.pixels_per_line);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, scan.parameters.lines);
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
    for (int y = 0; y < scan.parameters.lines; ++y) {
      TIFFWriteScanline(
          tiff,
          const_cast<uint8_t*>(scan.bytes.data()) + size_t(y) * scan.parameters.bytes_per_line,
          uint32_t(y), 0);
    }
    TIFFClose(tiff);
  }
  state.counters["bytes"] = static_cast<double>(bench::FileSize(path));
}

BENCHMARK_CAPTURE(OurPage, colour, kColour)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LibtiffPage, colour, kColour)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OurPage, grey, kGrey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LibtiffPage, grey, kGrey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OurPage, line_art, kLineArt)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LibtiffPage, line_art, kLineArt)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nWhole page work / libtiff LZW write alone, bytes ours / libtiff:\n");
  for (const char* kind : {"colour", "grey", "line_art"}) {
    reporter.PrintRatio(kind, std::string("OurPage/") + kind, std::string("LibtiffPage/") + kind);
  }
  benchmark::Shutdown();
  return reporter.ExitCode();
}
