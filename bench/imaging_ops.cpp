// Page operations on a scanner-like A4 page at 300 dpi, each beside a plain memcpy of the same
// page in the same run; the summary gives every operation as a multiple of that copy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/support/row_choice.h"
#include "bench/support/scan_pages.h"
#include "imaging/imaging.h"
#include "imaging/row_kernels.h"

using namespace vlm::imaging;

namespace {

using vlm::bench::Content;
using vlm::bench::PageKind;

// 24 maps to colour, 8 to grey, and anything else, here 1, to line art.
PageKind KindOf(int bits) {
  return bits == 24 ? PageKind::kColour : bits == 8 ? PageKind::kGrey : PageKind::kLineArt;
}

struct Page {
  ImageDescriptor d{};
  Page(uint32_t width, uint32_t height, int bits) {
    // A page that cannot be allocated ends the program rather than giving a timing on nothing.
    if (AllocImage(&d, width, height, bits) != IMG_OK) {
      std::abort();
    }
  }
  // The scanner-like page of that depth.
  explicit Page(int bits) {
    vlm::bench::ScanPage page = vlm::bench::MakeScanPage(KindOf(bits), Content::kDocument);
    // The scan page's descriptor is zeroed after its contents are taken, so the image is held by d
    // alone and freed once, by ~Page.
    d = page.image;
    ZeroDescriptor(&page.image);
  }
  ~Page() { FreeImage(&d); }
  uint32_t width() const { return d.bitmapInfo->biWidth; }
  uint32_t height() const { return d.bitmapInfo->biHeight; }
  // Whole buffer size including any row padding, bytesPerRow times height; the size memcpy copies.
  size_t bytes() const { return size_t{d.bytesPerRow} * d.bitmapInfo->biHeight; }
};

// The baseline: a destination of the same size and depth, with ClobberMemory so the copy cannot be
// dropped as unused.
void Memcpy(benchmark::State& state) {
  Page source(static_cast<int>(state.range(0)));
  Page destination(source.width(), source.height(), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::memcpy(destination.d.buffer, source.d.buffer, source.bytes());
    benchmark::ClobberMemory();
  }
}

// The destination has the page's size times `scale`, turned when `turn`.
template <typename Operation>
void Run(benchmark::State& state, double scale, bool turn, Operation operation) {
  const int bits = static_cast<int>(state.range(0));
  Page source(bits);
  // Each side is scaled and truncated, with at least 1 pixel; for example a scale of 2/3 on 3000
  // pixels gives 2000.
  const auto width = std::max<uint32_t>(1, static_cast<uint32_t>(source.width() * scale));
  const auto height = std::max<uint32_t>(1, static_cast<uint32_t>(source.height() * scale));
  // A turned destination swaps width and height, as a 90-degree rotation needs.
  Page destination(turn ? height : width, turn ? width : height, bits);
  for (auto _ : state) {
    if (operation(&source.d, &destination.d) != IMG_OK) {
      state.SkipWithError("operation failed");
      // Stops the loop on the first failure; both pages are freed as the function returns.
      break;
    }
    benchmark::ClobberMemory();
  }
}

void Copy(benchmark::State& state) {
  Run(state, 1.0, false, CopyImage);
}
// Grey always writes an 8-bit destination, whatever the source depth, so it cannot go through Run.
void Grey(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  Page source(bits);
  Page destination(source.width(), source.height(), 8);
  for (auto _ : state) {
    if (ConvertToGrey(&source.d, &destination.d) != IMG_OK) {
      state.SkipWithError("operation failed");
      break;
    }
    benchmark::ClobberMemory();
  }
}
void Threshold(benchmark::State& state) {
  // 192 is passed as the threshold for both depths.
  Run(state, 1.0, false,
      [](ImageDescriptor* s, ImageDescriptor* d) { return ThresholdImage(192, s, d); });
}
void Invert(benchmark::State& state) {
  Run(state, 1.0, false, InvertImage);
}
void Rotate90(benchmark::State& state) {
  Run(state, 1.0, true,
      [](ImageDescriptor* s, ImageDescriptor* d) { return RotateImage(90, s, d); });
}
void Rotate180(benchmark::State& state) {
  Run(state, 1.0, false,
      [](ImageDescriptor* s, ImageDescriptor* d) { return RotateImage(180, s, d); });
}
// A whole page from 300 to 200 dpi, and back up from 200 to 300 dpi.
void ResizeDown(benchmark::State& state) {
  Run(state, 2.0 / 3.0, false, ResizeImage);
}
void ResizeUp(benchmark::State& state) {
  Run(state, 1.5, false, ResizeImage);
}
// The blank-page probe: the page scaled to about 100 pixels across.
void ProbeResize(benchmark::State& state) {
  // Scaling by 100 over the page width makes a page of that width come out about 100 pixels
  // across, the height following in proportion.
  Run(state, 100.0 / vlm::bench::PageWidth(), false, ResizeImage);
}

// The argument is the bit depth; Grey and Threshold run only on 8 and 24 bits.
BENCHMARK(Memcpy)->Arg(1)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(Copy)->Arg(1)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(Grey)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(Threshold)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(Invert)->Arg(1)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(Rotate90)->Arg(1)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(Rotate180)->Arg(1)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(ResizeDown)->Arg(1)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(ResizeUp)->Arg(1)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(ProbeResize)->Arg(1)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Exits with 2, before any benchmark, when the row code choice in the arguments is refused.
  if (!vlm::bench::ChooseRowCode(argc, argv, "Row loops")) {
    return 2;
  }
  vlm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatio to memcpy of the same page (1.0 = as fast as memcpy):\n");
  // Each result name has the form Operation/bits; every one except Memcpy's is set against Memcpy
  // at the same depth, so Rotate90/24 is divided by Memcpy/24.
  for (const auto& [name, time] : reporter.times) {
    const auto slash = name.find('/');
    if (slash != std::string::npos && name.compare(0, slash, "Memcpy") != 0) {
      reporter.PrintRatio(name.c_str(), name, "Memcpy/" + name.substr(slash + 1));
    }
  }
  benchmark::Shutdown();
  return reporter.ExitCode();
}
