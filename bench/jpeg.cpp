// Our JPEG writer and reader side by side with libjpeg-turbo on an A4 page at 300 dpi, colour
// and grey, quality 75, same tables and sampling. Both work from and to memory; compare the
// times of each pair in one run. The counter "bytes" is the size of the file made.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "imaging/imaging.h"

using namespace vlm::imaging;

namespace {

constexpr uint32_t kWidth = 2480;
constexpr uint32_t kHeight = 3508;

// A scanned page: white paper with a little noise, lines of text and a photograph.
ImageDescriptor& Page(int bits) {
  static ImageDescriptor pages[2] = {};
  ImageDescriptor& page = pages[bits == 8 ? 0 : 1];
  if (page.buffer != nullptr) {
    return page;
  }
  if (AllocImage(&page, kWidth, kHeight, bits) != IMG_OK) {
    std::abort();
  }
  uint32_t seed = 12345;
  const int channels = bits / 8;
  for (uint32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = page.buffer + static_cast<size_t>(kHeight - 1 - y) * page.bytesPerRow;
    for (uint32_t x = 0; x < kWidth; ++x) {
      seed = seed * 1103515245 + 12345;
      const int noise = static_cast<int>((seed >> 16) & 7) - 3;
      int v[3] = {245 + noise, 243 + noise, 238 + noise};
      const bool photo = y > 2200 && y < 3100 && x > 300 && x < 2180;
      if (photo) {
        const double fx = x / 180.0, fy = y / 140.0;
        v[0] = static_cast<int>(128 + 90 * std::sin(fx) * std::cos(fy)) + noise;
        v[1] = static_cast<int>(110 + 80 * std::cos(fx * 0.7 + fy)) + noise;
        v[2] = static_cast<int>(100 + 70 * std::sin(fx * 1.3 - fy * 0.5)) + noise;
      } else if (y > 300 && y < 2100 && (y / 12) % 5 < 2 && x > 250 && x < 2230 &&
                 ((x * 7 + y / 60 * 13) / 9) % 6 < 4) {
        v[0] = v[1] = v[2] = 30 + noise;  // text strokes
      }
      for (int c = 0; c < channels; ++c) {
        const int value = v[channels == 1 ? 0 : 2 - c];
        row[x * channels + c] = static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
      }
    }
  }
  return page;
}

bool Append(void* context, const uint8_t* data, uint32_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), data, data + size);
  return true;
}

std::vector<uint8_t> OurEncode(ImageDescriptor& page) {
  std::vector<uint8_t> out;
  out.reserve(4 << 20);
  if (EncodeJpeg(&page, 75, Append, &out) != IMG_OK) {
    std::abort();
  }
  return out;
}

std::vector<uint8_t> TurboEncode(ImageDescriptor& page, int bits) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = kWidth;
  cinfo.image_height = kHeight;
  cinfo.input_components = bits / 8;
  cinfo.in_color_space = bits == 8 ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row =
        page.buffer + static_cast<size_t>(kHeight - 1 - cinfo.next_scanline) * page.bytesPerRow;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

void TurboDecode(const std::vector<uint8_t>& file, ImageDescriptor& page, int bits) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), file.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = bits == 8 ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_start_decompress(&cinfo);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row =
        page.buffer + static_cast<size_t>(kHeight - 1 - cinfo.output_scanline) * page.bytesPerRow;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
}

void BM_SaveOurs(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  ImageDescriptor& page = Page(bits);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = OurEncode(page).size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_SaveTurbo(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  ImageDescriptor& page = Page(bits);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = TurboEncode(page, bits).size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Both readers decode the same file, made by libjpeg-turbo.
void BM_LoadOurs(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const std::vector<uint8_t> file = TurboEncode(Page(bits), bits);
  ImageDescriptor out{};
  AllocImage(&out, kWidth, kHeight, bits);
  for (auto _ : state) {
    if (LoadJpegFromMemory(file.data(), static_cast<uint32_t>(file.size()), &out) != IMG_OK) {
      state.SkipWithError("decode failed");
    }
  }
  FreeImage(&out);
}

void BM_LoadTurbo(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const std::vector<uint8_t> file = TurboEncode(Page(bits), bits);
  ImageDescriptor out{};
  AllocImage(&out, kWidth, kHeight, bits);
  for (auto _ : state) {
    TurboDecode(file, out, bits);
  }
  FreeImage(&out);
}

}  // namespace

BENCHMARK(BM_SaveOurs)->Arg(24)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveTurbo)->Arg(24)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadOurs)->Arg(24)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTurbo)->Arg(24)->Arg(8)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
