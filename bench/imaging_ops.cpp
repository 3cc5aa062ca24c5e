// Page operations on an A4 page at 300 dpi, each beside a plain memcpy of the same page in the
// same run; the summary gives every operation as a multiple of that copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/row_kernels.h"

using namespace vlm::imaging;

namespace {

constexpr uint32_t kWidth = 2480;
constexpr uint32_t kHeight = 3508;

struct Page {
  ImageDescriptor d{};
  Page(uint32_t width, uint32_t height, int bits) {
    if (AllocImage(&d, width, height, bits) != IMG_OK) {
      std::abort();
    }
  }
  ~Page() { FreeImage(&d); }
  size_t bytes() const { return size_t{d.bytesPerRow} * d.bitmapInfo->biHeight; }
};

// Something like a scanned page: mostly light with darker text-like strokes.
void FillPage(Page& page) {
  uint32_t seed = 12345;
  for (size_t i = 0; i < page.bytes(); ++i) {
    seed = seed * 1103515245 + 12345;
    page.d.buffer[i] = (seed >> 16) % 13 == 0 ? static_cast<uint8_t>(seed >> 8) : 0xF0;
  }
}

void Memcpy(benchmark::State& state) {
  Page source(kWidth, kHeight, static_cast<int>(state.range(0)));
  Page destination(kWidth, kHeight, static_cast<int>(state.range(0)));
  FillPage(source);
  for (auto _ : state) {
    std::memcpy(destination.d.buffer, source.d.buffer, source.bytes());
    benchmark::ClobberMemory();
  }
}

template <typename Operation>
void Run(benchmark::State& state, uint32_t width, uint32_t height, Operation operation) {
  const int bits = static_cast<int>(state.range(0));
  Page source(kWidth, kHeight, bits);
  Page destination(width, height, bits);
  FillPage(source);
  for (auto _ : state) {
    if (operation(&source.d, &destination.d) != IMG_OK) {
      state.SkipWithError("operation failed");
      break;
    }
    benchmark::ClobberMemory();
  }
}

void Copy(benchmark::State& state) {
  Run(state, kWidth, kHeight, CopyImage);
}
void Grey(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  Page source(kWidth, kHeight, bits);
  Page destination(kWidth, kHeight, 8);
  FillPage(source);
  for (auto _ : state) {
    if (ConvertToGrey(&source.d, &destination.d) != IMG_OK) {
      state.SkipWithError("operation failed");
      break;
    }
    benchmark::ClobberMemory();
  }
}
void Threshold(benchmark::State& state) {
  Run(state, kWidth, kHeight,
      [](ImageDescriptor* s, ImageDescriptor* d) { return ThresholdImage(192, s, d); });
}
void Invert(benchmark::State& state) {
  Run(state, kWidth, kHeight, InvertImage);
}
void Rotate90(benchmark::State& state) {
  Run(state, kHeight, kWidth,
      [](ImageDescriptor* s, ImageDescriptor* d) { return RotateImage(90, s, d); });
}
void Rotate180(benchmark::State& state) {
  Run(state, kWidth, kHeight,
      [](ImageDescriptor* s, ImageDescriptor* d) { return RotateImage(180, s, d); });
}
// The blank-page probe: the page scaled to about 100 pixels across.
void ProbeResize(benchmark::State& state) {
  Run(state, 100, kHeight * 100 / kWidth, ResizeImage);
}

BENCHMARK(Memcpy)->Arg(1)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(Copy)->Arg(1)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(Grey)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(Threshold)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(Invert)->Arg(1)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(Rotate90)->Arg(1)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(Rotate180)->Arg(1)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(ProbeResize)->Arg(1)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);

// Keeps each result's CPU time per iteration (steadier than wall time on a shared machine) so the
// ratios can be printed at the end; with --benchmark_repetitions the median of the repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        continue;
      }
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times[name] = run.GetAdjustedCPUTime();
        medians.insert(name);
      } else if (run.run_type == Run::RT_Iteration && medians.count(name) == 0) {
        times[name] = run.GetAdjustedCPUTime();
      }
    }
  }
  std::map<std::string, double> times;
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // --rows=plain|ssse3|avx2: a narrower build of the row loops than the processor's widest.
  using vlm::imaging::detail::RowCode;
  const std::map<std::string, RowCode> codes = {
      {"plain", RowCode::kPlain}, {"ssse3", RowCode::kSsse3}, {"avx2", RowCode::kAvx2}};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto code =
        argument.rfind("--rows=", 0) == 0 ? codes.find(argument.substr(7)) : codes.end();
    if (code == codes.end() || !vlm::imaging::detail::UseRowCode(code->second)) {
      std::fprintf(stderr, "unknown or unavailable: %s\n", argv[i]);
      return 2;
    }
  }
  for (const auto& [name, code] : codes) {
    if (code == vlm::imaging::detail::ActiveRowCode()) {
      std::printf("Row loops: %s build\n", name.c_str());
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatio to memcpy of the same page (1.0 = as fast as memcpy):\n");
  for (const auto& [name, time] : reporter.times) {
    const auto slash = name.find('/');
    if (slash == std::string::npos || name.compare(0, slash, "Memcpy") == 0) {
      continue;
    }
    const std::string bits = name.substr(slash + 1);
    const auto reference = reporter.times.find("Memcpy/" + bits);
    if (reference != reporter.times.end() && reference->second > 0) {
      std::printf("  %-18s %6.2f\n", name.c_str(), time / reference->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
