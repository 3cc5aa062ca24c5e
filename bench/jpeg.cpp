// Our JPEG writer and reader side by side with libjpeg-turbo on A4 pages at 300 dpi, colour
// and grey, quality 75, same tables and sampling. Both work from and to memory. The pages look
// like a scanner's (paper texture, lamp fall-off, sensor noise, text, a photo), since a flat
// white page codes mostly empty blocks and flatters whichever coder skips them fastest.
// Prints libjpeg-turbo time / ours (the median with --benchmark_repetitions) and file sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "imaging/imaging.h"

using namespace vlm::imaging;

namespace {

constexpr uint32_t kWidth = 2480;
constexpr uint32_t kHeight = 3508;
constexpr int kQuality = 75;

uint32_t Next(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Roughly normal, standard deviation about 1.
float Gauss(uint32_t& state) {
  const uint32_t r = Next(state);
  return (static_cast<float>((r & 0xFF) + ((r >> 8) & 0xFF) + ((r >> 16) & 0xFF) + (r >> 24)) -
          510.0f) /
         147.8f;
}

// A scanned page in blue, green, red: paper with a fibre texture and the lamp's fall-off towards
// the edges, noise in every channel, lines of soft-edged text and a photograph.
std::vector<float> ScanLikePage() {
  std::vector<float> page(size_t{kWidth} * kHeight * 3);
  uint32_t state = 0x9E3779B9u;
  // Paper texture: noise on a coarse grid, interpolated.
  constexpr int kCell = 6;
  const int gw = kWidth / kCell + 2, gh = kHeight / kCell + 2;
  std::vector<float> grain(static_cast<size_t>(gw) * gh);
  for (float& g : grain) {
    g = 2.5f * Gauss(state);
  }
  // Text: glyphs of random strokes in cells along lines, blurred a little as optics do.
  std::vector<uint8_t> ink(size_t{kWidth} * kHeight, 0);
  for (uint32_t line = 0; line < 38; ++line) {
    const uint32_t top = 260 + line * 52;
    uint32_t x = 240;
    while (x < kWidth - 260) {
      const uint32_t letters = 2 + Next(state) % 8;
      for (uint32_t l = 0; l < letters && x < kWidth - 260; ++l, x += 22) {
        const uint32_t shape = Next(state);
        for (int stroke = 0; stroke < 4; ++stroke) {
          if (((shape >> stroke) & 1) == 0) {
            continue;
          }
          for (uint32_t yy = 0; yy < 30; ++yy) {
            for (uint32_t xx = 0; xx < 18; ++xx) {
              const bool on = stroke == 0   ? xx < 4
                              : stroke == 1 ? xx >= 14
                              : stroke == 2 ? yy < 4
                                            : (yy >= 13 && yy < 17);
              if (on) {
                ink[size_t{top + yy} * kWidth + x + xx] = 255;
              }
            }
          }
        }
      }
      x += 20;
    }
  }
  for (uint32_t y = 0; y < kHeight; ++y) {
    const float dy = (static_cast<float>(y) - kHeight / 2.0f) / (kHeight / 2.0f);
    for (uint32_t x = 0; x < kWidth; ++x) {
      const float dx = (static_cast<float>(x) - kWidth / 2.0f) / (kWidth / 2.0f);
      const float lamp = 1.0f - 0.07f * dx * dx - 0.02f * dy * dy;
      const float gx = static_cast<float>(x) / kCell, gy = static_cast<float>(y) / kCell;
      const int ix = static_cast<int>(gx), iy = static_cast<int>(gy);
      const float fx = gx - ix, fy = gy - iy;
      const float* g = grain.data() + static_cast<size_t>(iy) * gw + ix;
      const float texture =
          (g[0] * (1 - fx) + g[1] * fx) * (1 - fy) + (g[gw] * (1 - fx) + g[gw + 1] * fx) * fy;
      float v[3] = {232.0f, 236.0f, 240.0f};  // slightly warm paper
      const bool photo = y >= 2300 && y < 3200 && x >= 300 && x < 2180;
      if (photo) {
        const float px = x / 95.0f, py = y / 80.0f;
        const float detail = 18.0f * std::sin(x * 0.31f + std::sin(y * 0.05f) * 4.0f) *
                             std::sin(y * 0.23f + std::cos(x * 0.021f) * 3.0f);
        v[0] = 90 + 60 * std::sin(px * 0.8f - py * 0.3f) + detail;
        v[1] = 120 + 70 * std::cos(px * 0.5f + py * 0.7f) + detail;
        v[2] = 140 + 80 * std::sin(px * 0.3f + py * 0.2f + 1.0f) + detail;
      } else {
        // Three-by-three box of the ink mask: soft stroke edges.
        int sum = 0;
        if (y > 0 && y + 1 < kHeight && x > 0 && x + 1 < kWidth) {
          for (int a = -1; a <= 1; ++a) {
            const uint8_t* m = ink.data() + size_t{y + a} * kWidth + x;
            sum += m[-1] + m[0] + m[1];
          }
        }
        const float cover = sum / (9.0f * 255.0f);
        for (float& c : v) {
          c = c * (1 - cover) + 28.0f * cover;
        }
      }
      float* out = page.data() + (size_t{y} * kWidth + x) * 3;
      for (int c = 0; c < 3; ++c) {
        out[c] = v[c] * lamp + texture + 1.8f * Gauss(state);
      }
    }
  }
  return page;
}

ImageDescriptor& Page(int bits) {
  static ImageDescriptor pages[2] = {};
  ImageDescriptor& page = pages[bits == 8 ? 0 : 1];
  if (page.buffer != nullptr) {
    return page;
  }
  static const std::vector<float> source = ScanLikePage();
  if (AllocImage(&page, kWidth, kHeight, bits) != IMG_OK) {
    std::abort();
  }
  auto clamp = [](float v) { return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); };
  for (uint32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = page.buffer + static_cast<size_t>(kHeight - 1 - y) * page.bytesPerRow;
    const float* in = source.data() + size_t{y} * kWidth * 3;
    for (uint32_t x = 0; x < kWidth; ++x) {
      if (bits == 8) {
        row[x] = clamp(0.114f * in[3 * x] + 0.587f * in[3 * x + 1] + 0.299f * in[3 * x + 2]);
      } else {
        for (int c = 0; c < 3; ++c) {
          row[3 * x + c] = clamp(in[3 * x + c]);
        }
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
  out.reserve(8 << 20);
  if (EncodeJpeg(&page, kQuality, Append, &out) != IMG_OK) {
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
  jpeg_set_quality(&cinfo, kQuality, TRUE);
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

void SaveOurs(benchmark::State& state, int bits) {
  ImageDescriptor& page = Page(bits);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = OurEncode(page).size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void SaveTurbo(benchmark::State& state, int bits) {
  ImageDescriptor& page = Page(bits);
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = TurboEncode(page, bits).size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Both readers decode the same file, made by libjpeg-turbo.
void LoadOurs(benchmark::State& state, int bits) {
  const std::vector<uint8_t> file = TurboEncode(Page(bits), bits);
  ImageDescriptor out{};
  AllocImage(&out, kWidth, kHeight, bits);
  for (auto _ : state) {
    if (LoadJpegFromMemory(file.data(), static_cast<uint32_t>(file.size()), &out) != IMG_OK) {
      state.SkipWithError("decode failed");
    }
  }
  state.counters["bytes"] = static_cast<double>(file.size());
  FreeImage(&out);
}

void LoadTurbo(benchmark::State& state, int bits) {
  const std::vector<uint8_t> file = TurboEncode(Page(bits), bits);
  ImageDescriptor out{};
  AllocImage(&out, kWidth, kHeight, bits);
  for (auto _ : state) {
    TurboDecode(file, out, bits);
  }
  state.counters["bytes"] = static_cast<double>(file.size());
  FreeImage(&out);
}

// Keeps each benchmark's time (the median of repetitions when there are any) and file size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred ||
          (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) {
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

struct Job {
  const char* name;
  void (*ours)(benchmark::State&, int);
  void (*theirs)(benchmark::State&, int);
};
const Job kJobs[] = {{"Save", SaveOurs, SaveTurbo}, {"Load", LoadOurs, LoadTurbo}};

}  // namespace

int main(int argc, char** argv) {
  for (const Job& job : kJobs) {
    for (int bits : {24, 8}) {
      const std::string suffix = bits == 8 ? "/grey" : "/colour";
      benchmark::RegisterBenchmark((std::string(job.name) + "/ours" + suffix).c_str(), job.ours,
                                   bits)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((std::string(job.name) + "/turbo" + suffix).c_str(), job.theirs,
                                   bits)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // CPU time: on a shared machine the wall clock mostly measures the neighbours.
  std::printf("\nlibjpeg-turbo CPU time / ours, quality %d, file sizes in bytes\n", kQuality);
  for (const Job& job : kJobs) {
    for (const char* kind : {"colour", "grey"}) {
      const std::string ours = std::string(job.name) + "/ours/" + kind;
      const std::string theirs = std::string(job.name) + "/turbo/" + kind;
      if (reporter.times.count(ours) && reporter.times.count(theirs) && reporter.times[ours] > 0) {
        std::printf("%-4s %-6s %6.2f", job.name, kind,
                    reporter.times[theirs] / reporter.times[ours]);
        if (reporter.sizes.count(ours) && reporter.sizes.count(theirs)) {
          std::printf("   ours %9.0f  libjpeg-turbo %9.0f", reporter.sizes[ours],
                      reporter.sizes[theirs]);
        }
        std::printf("\n");
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
