// SavePng against libpng at the same zlib level, strategy and filter choice, and SaveGif
// against giflib, on scanner-like A4 pages at 300 dpi. Each benchmark reports the file size as
// the counter "bytes"; compare ours and theirs of the same page within one run.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "bench/ratio_reporter.h"
#include "bench/support/scan_pages.h"
#include "bench/support/scratch.h"
#include "imaging/imaging.h"

namespace {

using namespace vlm::imaging;

// Scanner-like pages: colour, grey and line art.
ImageDescriptor* PageFor(int kind) {
  // The three pages are made on the first call and kept for the whole run.
  static vlm::bench::ScanPage pages[3] = {
      vlm::bench::MakeScanPage(vlm::bench::PageKind::kColour, vlm::bench::Content::kDocument),
      vlm::bench::MakeScanPage(vlm::bench::PageKind::kGrey, vlm::bench::Content::kDocument),
      vlm::bench::MakeScanPage(vlm::bench::PageKind::kLineArt, vlm::bench::Content::kDocument)};
  // The argument is a bit depth: 24 picks colour, 8 grey, and anything else line art, so Arg(1)
  // gives the line-art page.
  return pages[kind == 24 ? 0 : kind == 8 ? 1 : 2].get();
}

uint32_t Width(const ImageDescriptor& image) {
  // The buffer is read bottom-up elsewhere (row Height - 1 - y is the top row y), which assumes a
  // positive height.
  return static_cast<uint32_t>(image.bitmapInfo->biWidth);
}
uint32_t Height(const ImageDescriptor& image) {
  return static_cast<uint32_t>(image.bitmapInfo->biHeight);
}

std::string OutPath(const char* name) {
  return vlm::bench::ScratchPath(name);
}

void ReportSize(benchmark::State& state, const std::string& path) {
  // The file is removed after its size is read, so the next benchmark starts without it.
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  std::filesystem::remove(path);
}

void BM_SavePng(benchmark::State& state) {
  ImageDescriptor* image = PageFor(static_cast<int>(state.range(0)));
  const std::string path = OutPath("ours.png");
  for (auto _ : state) {
    if (SavePng(path.c_str(), image, 0) != IMG_OK)
      state.SkipWithError("SavePng failed");
  }
  ReportSize(state, path);
}

// libpng with the same choices: level 6, window 15, memory level 8, all five filters chosen
// per row with the filtered strategy for grey and colour, filter None with the default
// strategy for palette images; BGR rows taken as they are, 8192-byte IDAT chunks.
int LibpngSave(const char* path, const ImageDescriptor& image) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr)
    return -1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng errors jump back here. The write structures are freed, the file closed, and -1
  // returned.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return -1;
  }
  png_init_io(png, file);
  const int bits = image.bitmapInfo->biBitCount;
  const int colourType = bits == 24  ? PNG_COLOR_TYPE_RGB
                         : bits == 8 ? PNG_COLOR_TYPE_GRAY
                                     : PNG_COLOR_TYPE_PALETTE;
  // Line art is written as a 1-bit palette image, and grey and colour as 8 bits per sample.
  png_set_IHDR(png, info, Width(image), Height(image), bits == 1 ? 1 : 8, colourType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (bits == 1) {
    // Index 0 is black and index 1 white.
    png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
    png_set_PLTE(png, info, palette, 2);
    // The second argument of png_set_filter is the filter method, which must be 0.
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  } else {
    png_set_filter(png, 0, PNG_ALL_FILTERS);
    png_set_compression_strategy(png, Z_FILTERED);
  }
  png_set_compression_level(png, 6);
  png_set_compression_window_bits(png, 15);
  png_set_compression_mem_level(png, 8);
  // 11812 pixels per metre × 0.0254 is about 300.02 dpi.
  png_set_pHYs(png, info, 11812, 11812, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  // The page rows are blue, green, red, and png_set_bgr makes libpng swap them to RGB as it
  // writes. It must come after png_write_info.
  if (bits == 24)
    png_set_bgr(png);
  for (uint32_t y = 0; y < Height(image); ++y) {
    png_write_row(png,
                  image.buffer + static_cast<size_t>(Height(image) - 1 - y) * image.bytesPerRow);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  // fclose's result is returned, so 0 means the whole file was flushed.
  return std::fclose(file);
}

void BM_Libpng(benchmark::State& state) {
  ImageDescriptor* image = PageFor(static_cast<int>(state.range(0)));
  const std::string path = OutPath("libpng.png");
  for (auto _ : state) {
    if (LibpngSave(path.c_str(), *image) != 0)
      state.SkipWithError("libpng failed");
  }
  ReportSize(state, path);
}

void BM_SaveGif(benchmark::State& state) {
  ImageDescriptor* image = PageFor(static_cast<int>(state.range(0)));
  const std::string path = OutPath("ours.gif");
  for (auto _ : state) {
    if (SaveGif(path.c_str(), image) != IMG_OK)
      state.SkipWithError("SaveGif failed");
  }
  ReportSize(state, path);
}

// Writes an 8-bit or 1-bit palette page as a single-image GIF. It returns 0 only if every step and
// the close succeeded, and -1 otherwise.
int GiflibSave(const char* path, const ImageDescriptor& image) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path, false, &error);
  if (gif == nullptr)
    return -1;
  const int bits = image.bitmapInfo->biBitCount;
  GifColorType colours[256];
  // The palette holds 4 bytes per entry in blue, green, red order: 256 entries for 8 bits, 2 for 1
  // bit, and the 256-slot array holds either.
  for (int i = 0; i < (1 << bits); ++i) {
    const uint8_t* e = image.palette + 4 * i;
    colours[i] = GifColorType{e[2], e[1], e[0]};
  }
  ColorMapObject* map = GifMakeMapObject(1 << bits, colours);
  // The bit depth is given as the colour resolution, and 0 is the background index.
  int rc = EGifPutScreenDesc(gif, Width(image), Height(image), bits, 0, map);
  // Each step runs only if the previous one returned GIF_OK, so rc keeps the first failure.
  rc = rc == GIF_OK ? EGifPutImageDesc(gif, 0, 0, Width(image), Height(image), false, nullptr) : rc;
  std::vector<GifPixelType> line(Width(image));
  for (uint32_t y = 0; rc == GIF_OK && y < Height(image); ++y) {
    const uint8_t* row =
        image.buffer + static_cast<size_t>(Height(image) - 1 - y) * image.bytesPerRow;
    // 8-bit rows already hold one palette index per byte and go out as they are.
    if (bits == 8) {
      rc = EGifPutLine(gif, const_cast<GifPixelType*>(row), Width(image));
    } else {
      for (uint32_t x = 0; x < Width(image); ++x)
        line[x] = (row[x / 8] >> (7 - x % 8)) & 1;
      rc = EGifPutLine(gif, line.data(), Width(image));
    }
  }
  // The map is freed whether or not the writes succeeded, before the file is closed.
  GifFreeMapObject(map);
  const int closed = EGifCloseFile(gif, &error);
  return rc == GIF_OK && closed == GIF_OK ? 0 : -1;
}

void BM_Giflib(benchmark::State& state) {
  ImageDescriptor* image = PageFor(static_cast<int>(state.range(0)));
  const std::string path = OutPath("giflib.gif");
  for (auto _ : state) {
    if (GiflibSave(path.c_str(), *image) != 0)
      state.SkipWithError("giflib failed");
  }
  ReportSize(state, path);
}

// n iterations, one in the short mode.
int Repeat(int n) {
  // The fixed counts make ours and the reference of one page do the same number of runs.
  return vlm::bench::ShortMode() ? 1 : n;
}

// Ours and the reference alternate page by page so that load on the machine hits both alike.
BENCHMARK(BM_SavePng)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(Repeat(3));
BENCHMARK(BM_Libpng)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(Repeat(3));
// Larger pages get fewer runs: 3 for colour, 5 for grey, 10 for line art.
BENCHMARK(BM_SavePng)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(Repeat(5));
BENCHMARK(BM_Libpng)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(Repeat(5));
BENCHMARK(BM_SavePng)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(Repeat(10));
BENCHMARK(BM_Libpng)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(Repeat(10));
BENCHMARK(BM_SaveGif)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(Repeat(5));
BENCHMARK(BM_Giflib)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(Repeat(5));
BENCHMARK(BM_SaveGif)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(Repeat(5));
BENCHMARK(BM_Giflib)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(Repeat(5));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vlm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nSpeed-up (their time / ours; above 1 we are faster), bytes theirs / ours:\n");
  // The names carry the Arg suffix, as in BM_Libpng/24, and the first name of each pair is the
  // numerator.
  for (const char* bits : {"24", "8", "1"}) {
    reporter.PrintRatio((std::string("PNG ") + bits + " bits").c_str(),
                        std::string("BM_Libpng/") + bits, std::string("BM_SavePng/") + bits);
  }
  // Only 8 and 1 bits are compared, because neither GIF writer is registered for 24 bits.
  for (const char* bits : {"8", "1"}) {
    reporter.PrintRatio((std::string("GIF ") + bits + " bits").c_str(),
                        std::string("BM_Giflib/") + bits, std::string("BM_SaveGif/") + bits);
  }
  benchmark::Shutdown();
  return reporter.ExitCode();
}
