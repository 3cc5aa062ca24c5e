// Our JPEG writer and reader side by side with libjpeg-turbo on the scanner-like A4 300 dpi
// pages (bench/support/scan_pages.h), colour and grey, quality 75, same tables and sampling. Both
// work from and to memory. Prints libjpeg-turbo time / ours (the median with
// --benchmark_repetitions) with the sizes of the files made; both readers read the same file,
// made by libjpeg-turbo.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/ratio_reporter.h"
#include "bench/support/row_choice.h"
#include "bench/support/scan_pages.h"
#include "imaging/imaging.h"
#include "imaging/row_kernels.h"

using namespace vlm::imaging;
using vlm::bench::PageKind;

namespace {

// Used by both encoders and printed in the summary.
constexpr int kQuality = 75;

// Two pages kept for the whole run, grey in slot 0 and colour in slot 1; each is made on its first
// request, when its buffer is still null, and every later call returns the same image.
ImageDescriptor& Page(int bits) {
  static vlm::bench::ScanPage pages[2];
  vlm::bench::ScanPage& page = pages[bits == 8 ? 0 : 1];
  if (page.image.buffer == nullptr) {
    page = vlm::bench::MakeScanPage(bits == 8 ? PageKind::kGrey : PageKind::kColour,
                                    vlm::bench::Content::kDocument);
  }
  return page.image;
}

uint32_t Width(const ImageDescriptor& page) {
  return page.bitmapInfo->biWidth;
}
uint32_t Height(const ImageDescriptor& page) {
  return page.bitmapInfo->biHeight;
}

// EncodeJpeg's output callback: context is the vector, and each chunk is appended to it; it never
// reports failure.
bool Append(void* context, const uint8_t* data, uint32_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), data, data + size);
  return true;
}

std::vector<uint8_t> OurEncode(ImageDescriptor& page) {
  std::vector<uint8_t> out;
  // Reserving 8 MB up front keeps the timed encode from regrowing the vector.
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
  // libjpeg allocates the output buffer and sets buffer and size; it is copied into the vector and
  // released with free.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  const uint32_t height = Height(page);
  cinfo.image_width = Width(page);
  cinfo.image_height = height;
  cinfo.input_components = bits / 8;
  // One component for grey, three in blue-green-red byte order for colour, the libjpeg-turbo
  // extension that matches the page's layout.
  cinfo.in_color_space = bits == 8 ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // Rows are fed from the end of the buffer upward, since the page is stored bottom-up: with a
  // height of 10, scanline 0 is taken from buffer row 9.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row =
        page.buffer + static_cast<size_t>(height - 1 - cinfo.next_scanline) * page.bytesPerRow;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Decodes into an already allocated page of the same size and depth, writing rows bottom-up in the
// same way as TurboEncode reads them.
void TurboDecode(const std::vector<uint8_t>& file, ImageDescriptor& page, int bits) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), file.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = bits == 8 ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_start_decompress(&cinfo);
  const uint32_t height = Height(page);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row =
        page.buffer + static_cast<size_t>(height - 1 - cinfo.output_scanline) * page.bytesPerRow;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
}

// A new vector is made and freed each iteration, so allocation is part of the timing; the size
// recorded is that of the last encode.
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
  // The file is made by libjpeg-turbo before timing, so both readers decode the same bytes.
  const std::vector<uint8_t> file = TurboEncode(Page(bits), bits);
  ImageDescriptor out{};
  // The output is allocated once, at the page's size and depth, and reused by every decode.
  AllocImage(&out, Width(Page(bits)), Height(Page(bits)), bits);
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
  AllocImage(&out, Width(Page(bits)), Height(Page(bits)), bits);
  for (auto _ : state) {
    TurboDecode(file, out, bits);
  }
  state.counters["bytes"] = static_cast<double>(file.size());
  FreeImage(&out);
}

// Pairs a job name with our function and libjpeg-turbo's; main registers and compares them by
// name.
struct Job {
  const char* name;
  void (*ours)(benchmark::State&, int);
  void (*theirs)(benchmark::State&, int);
};
const Job kJobs[] = {{"Save", SaveOurs, SaveTurbo}, {"Load", LoadOurs, LoadTurbo}};

}  // namespace

int main(int argc, char** argv) {
  for (const Job& job : kJobs) {
    // Registered as Job/ours/kind and Job/turbo/kind, for example Save/ours/colour, the names the
    // summary later looks up.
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
  // Exits with 2, before any benchmark, when the codec loop choice in the arguments is refused.
  if (!vlm::bench::ChooseRowCode(argc, argv, "Codec loops")) {
    return 2;
  }
  vlm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nSpeed-up over libjpeg-turbo at quality %d (its time / ours; above 1 we are faster), "
      "bytes libjpeg-turbo / ours:\n",
      kQuality);
  for (const Job& job : kJobs) {
    for (const char* kind : {"colour", "grey"}) {
      const std::string label = std::string(job.name) + " " + kind;
      // Libjpeg-turbo's time over ours, so above 1 means ours is faster.
      reporter.PrintRatio(label.c_str(), std::string(job.name) + "/turbo/" + kind,
                          std::string(job.name) + "/ours/" + kind);
    }
  }
  benchmark::Shutdown();
  return reporter.ExitCode();
}
