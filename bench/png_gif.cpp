// SavePng against libpng at the same zlib level, strategy and filter choice, and SaveGif
// against giflib, on synthetic A4 pages at 300 dpi. Each benchmark reports the file size as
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

#include "imaging/imaging.h"

namespace {

using namespace vlm::imaging;

constexpr uint32_t kWidth = 2480, kHeight = 3508;

// A scanned page: paper with sensor noise, lines of dark "text" strokes and a photo block.
struct Pages {
  ImageDescriptor colour{}, grey{}, bw{};
  Pages() {
    AllocImage(&colour, kWidth, kHeight, 24);
    AllocImage(&grey, kWidth, kHeight, 8);
    AllocImage(&bw, kWidth, kHeight, 1);
    std::mt19937 random(1);
    for (uint32_t y = 0; y < kHeight; ++y) {
      uint8_t* c = colour.buffer + static_cast<size_t>(kHeight - 1 - y) * colour.bytesPerRow;
      uint8_t* g = grey.buffer + static_cast<size_t>(kHeight - 1 - y) * grey.bytesPerRow;
      uint8_t* b = bw.buffer + static_cast<size_t>(kHeight - 1 - y) * bw.bytesPerRow;
      const bool textLine = (y / 40) % 2 == 0 && y > 300 && y < 2000;
      for (uint32_t x = 0; x < kWidth; ++x) {
        const int noise = static_cast<int>(random() % 7) - 3;
        int r = 245 + noise, gr = 243 + noise, bl = 238 + noise;
        if (textLine && x > 200 && x < 2280 && ((x * 7 + y * 3) / 11) % 5 == 0) {
          r = gr = bl = 30 + noise;
        }
        if (y > 2200 && y < 3300 && x > 300 && x < 2100) {
          r = static_cast<int>((x * 255) / kWidth) + noise * 4;
          gr = static_cast<int>((y * 255) / kHeight) + noise * 4;
          bl = static_cast<int>(((x + y) * 127) / kWidth) + noise * 4;
        }
        auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
        c[3 * x] = clamp(bl);
        c[3 * x + 1] = clamp(gr);
        c[3 * x + 2] = clamp(r);
        const uint8_t luma = clamp((r * 77 + gr * 150 + bl * 29) >> 8);
        g[x] = luma;
        if (luma >= 128)
          b[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    }
  }
};

Pages& ThePages() {
  static Pages pages;
  return pages;
}

std::string OutPath(const char* name) {
  const char* dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/vlm-bench-" + std::to_string(getpid()) + "-" + name;
}

ImageDescriptor* PageFor(int kind) {
  Pages& p = ThePages();
  return kind == 24 ? &p.colour : kind == 8 ? &p.grey : &p.bw;
}

void ReportSize(benchmark::State& state, const std::string& path) {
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
  png_set_IHDR(png, info, kWidth, kHeight, bits == 1 ? 1 : 8, colourType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (bits == 1) {
    png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
    png_set_PLTE(png, info, palette, 2);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  } else {
    png_set_filter(png, 0, PNG_ALL_FILTERS);
    png_set_compression_strategy(png, Z_FILTERED);
  }
  png_set_compression_level(png, 6);
  png_set_compression_window_bits(png, 15);
  png_set_compression_mem_level(png, 8);
  png_set_pHYs(png, info, 11812, 11812, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  if (bits == 24)
    png_set_bgr(png);
  for (uint32_t y = 0; y < kHeight; ++y) {
    png_write_row(png, image.buffer + static_cast<size_t>(kHeight - 1 - y) * image.bytesPerRow);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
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

int GiflibSave(const char* path, const ImageDescriptor& image) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path, false, &error);
  if (gif == nullptr)
    return -1;
  const int bits = image.bitmapInfo->biBitCount;
  GifColorType colours[256];
  for (int i = 0; i < (1 << bits); ++i) {
    const uint8_t* e = image.palette + 4 * i;
    colours[i] = GifColorType{e[2], e[1], e[0]};
  }
  ColorMapObject* map = GifMakeMapObject(1 << bits, colours);
  int rc = EGifPutScreenDesc(gif, kWidth, kHeight, bits, 0, map);
  rc = rc == GIF_OK ? EGifPutImageDesc(gif, 0, 0, kWidth, kHeight, false, nullptr) : rc;
  std::vector<GifPixelType> line(kWidth);
  for (uint32_t y = 0; rc == GIF_OK && y < kHeight; ++y) {
    const uint8_t* row = image.buffer + static_cast<size_t>(kHeight - 1 - y) * image.bytesPerRow;
    if (bits == 8) {
      rc = EGifPutLine(gif, const_cast<GifPixelType*>(row), kWidth);
    } else {
      for (uint32_t x = 0; x < kWidth; ++x)
        line[x] = (row[x / 8] >> (7 - x % 8)) & 1;
      rc = EGifPutLine(gif, line.data(), kWidth);
    }
  }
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

// Ours and the reference alternate page by page so that load on the machine hits both alike.
BENCHMARK(BM_SavePng)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Libpng)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SavePng)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Libpng)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SavePng)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Libpng)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SaveGif)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Giflib)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveGif)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Giflib)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
